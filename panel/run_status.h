// The status line under the controls. Start and Stop go through all their calls whatever the
// library answers; the status line says which call of the last Start or Stop failed first, and
// while running how many sample sets full rings overwrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvex_panel {

struct CallFailure {
  std::string call;     // "OpenDevice"
  std::int32_t code;    // -1
  std::string meaning;  // the library's text for the code
};

// Collects the first failure among the calls of one Start or Stop.
class ActionOutcome {
 public:
  explicit ActionOutcome(std::string action = {}) : action_(std::move(action)) {}

  // True when this call is the first to fail, so the caller fetches the meaning only then.
  bool isFirstFailure(std::int32_t result) const { return result < 0 && !failure_; }
  void recordFailure(CallFailure failure) { failure_ = std::move(failure); }

  const std::string& action() const { return action_; }
  const std::optional<CallFailure>& failure() const { return failure_; }

 private:
  std::string action_;
  std::optional<CallFailure> failure_;
};

// "Start: OpenDevice: -1, no device attached", "Stop: every call succeeded"; a calibration that
// could not measure says so. With an overwrite count (while running, when the library answered
// one) "; 12 sample sets overwritten" follows. Before any Start: "Idle".
std::string statusText(const ActionOutcome& outcome, std::optional<std::int64_t> overwrittenSets);

}  // namespace orvex_panel
