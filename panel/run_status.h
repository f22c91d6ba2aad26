// The status line under the controls. Start and Stop go through their calls whatever the library
// answers, but for a failed SetSampleRate, which ends a Start; the status line says which call of
// the last Start or Stop failed first, why a Start ended early, whether its inputs are grounded,
// and while running the sample sets lost so far: on the host and by the device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvex_panel {

struct CallFailure {
  std::string call;     // "OpenDevice"
  std::int32_t code;    // -1
  std::string meaning;  // the library's text for the code
  std::string reason{};  // why, as GetOrvexLastFailure tells it; empty when it does not
};

// True for the results whose reason the library keeps (GetOrvexLastFailure): a failed open, a
// command transfer that failed, a reader thread the system did not start.
bool failureHasAReason(std::int32_t code);

// Collects the first failure among the calls of one Start or Stop.
class ActionOutcome {
 public:
  explicit ActionOutcome(std::string action = {}) : action_(std::move(action)) {}

  // True when this call is the first to fail, so the caller fetches the meaning only then.
  bool isFirstFailure(std::int32_t result) const { return result < 0 && !failure_; }
  void recordFailure(CallFailure failure) { failure_ = std::move(failure); }
  // The Start ended at SetSampleRate, which answered `code` and set no rate.
  void recordNoRate(std::int32_t code) { noRateCode_ = code; }
  // The Start left the inputs grounded.
  void recordGroundedInputs() { grounded_ = true; }

  const std::string& action() const { return action_; }
  const std::optional<CallFailure>& failure() const { return failure_; }
  const std::optional<std::int32_t>& noRateCode() const { return noRateCode_; }
  bool groundedInputs() const { return grounded_; }

 private:
  std::string action_;
  std::optional<CallFailure> failure_;
  std::optional<std::int32_t> noRateCode_;
  bool grounded_ = false;
};

// What the running stream has lost, as the library counts it.
struct RunLosses {
  std::int64_t overwritten = 0;     // GetAiOverwritten: sets lost on the host, to full rings
  std::int64_t transferErrors = 0;  // GetAiTransferErrors: transfers lost on the host
  // GetAiDeviceDropped: sets the device dropped (an estimate); empty with a library without it.
  std::optional<std::int64_t> deviceDropped;
};

// "Start: OpenDevice: -1, no device attached", "Stop: every call succeeded"; a failure with a
// reason names it ("Start: OpenDevice: -3, ... (libusb_open of bus 001 device 004:
// LIBUSB_ERROR_ACCESS (-3))"); a calibration that could not measure says so. A Start that ended at SetSampleRate adds "; not started: no sample
// rate was set" ("; not started: SetSampleRate (-4) set no rate" when an earlier call failed
// first); one on grounded inputs "; inputs grounded: choose DC Coupled to see the signals". While
// running (when the library answered the counts)
// "; 12 sets lost on the host, 0 dropped by the device" follows, with "(2 transfers failed)"
// after "host" when transfers failed; with a library that does not estimate the device's drops,
// "; 12 sample sets overwritten". Before any Start: "Idle".
std::string statusText(const ActionOutcome& outcome, const std::optional<RunLosses>& losses);

}  // namespace orvex_panel
