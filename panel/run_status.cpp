#include "run_status.h"

namespace orvex_panel {
namespace {

constexpr std::int32_t kCalibrationUnusable = -10;

std::string failureText(const CallFailure& failure) {
  std::string text = failure.call + ": " + std::to_string(failure.code) + ", " + failure.meaning;
  // -10 leaves the channels concerned uncorrected while the run goes on, which the bare
  // meaning does not say.
  if (failure.call == "CalibrateAi" && failure.code == kCalibrationUnusable) {
    text += " (the channels concerned read uncorrected)";
  }
  return text;
}

}  // namespace

std::string statusText(const ActionOutcome& outcome, std::optional<std::int64_t> overwrittenSets) {
  if (outcome.action().empty()) return "Idle";
  std::string text = outcome.action() + ": ";
  text += outcome.failure() ? failureText(*outcome.failure()) : "every call succeeded";
  if (overwrittenSets) text += "; " + std::to_string(*overwrittenSets) + " sample sets overwritten";
  return text;
}

}  // namespace orvex_panel
