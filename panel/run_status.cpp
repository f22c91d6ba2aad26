/*
 * Builds the status line clause by clause in a fixed order: the action with its first failure or
 * its success, the notes on a Start, then the losses. statusText leads, and the helpers in the
 * unnamed namespace each return the text of one part. What it says comes from the ActionOutcome
 * and RunLosses passed in; the library is not called here.
 */
#include "run_status.h"

#include "orvex.h"

namespace orvex_panel {
namespace {

constexpr std::int32_t kCalibrationUnusable = -10;

std::string failureText(const CallFailure& failure) {
  std::string text = failure.call + ": " + std::to_string(failure.code) + ", " + failure.meaning;
  if (!failure.reason.empty()) text += " (" + failure.reason + ")";
  // -10 leaves the channels concerned uncorrected while the run goes on, which the bare
  // meaning does not say.
  if (failure.call == "CalibrateAi" && failure.code == kCalibrationUnusable) {
    text += " (the channels concerned read uncorrected)";
  }
  return text;
}

std::string lossText(const RunLosses& losses) {
  // Whether deviceDropped is present picks the wording, not its value: a count of 0 still gives
  // the longer text.
  if (!losses.deviceDropped) return std::to_string(losses.overwritten) + " sample sets overwritten";
  std::string text = std::to_string(losses.overwritten) + " sets lost on the host";
  if (losses.transferErrors > 0) {
    text += " (" + std::to_string(losses.transferErrors) +
            (losses.transferErrors == 1 ? " transfer failed)" : " transfers failed)");
  }
  return text + ", " + std::to_string(*losses.deviceDropped) + " dropped by the device";
}

// Why a Start did not run, and what it ran on.
std::string startNotes(const ActionOutcome& outcome) {
  std::string text;
  if (const auto& code = outcome.noRateCode()) {
    // When SetSampleRate was the first failure, failureText has already given its code. Otherwise
    // an earlier call holds that place, and the code is given here.
    const bool rateFailedFirst = outcome.failure() && outcome.failure()->call == "SetSampleRate";
    text += rateFailedFirst ? "; not started: no sample rate was set"
                            : "; not started: SetSampleRate (" + std::to_string(*code) + ") set no rate";
  }
  if (outcome.groundedInputs()) text += "; inputs grounded: choose DC Coupled to see the signals";
  return text;
}

}  // namespace

bool failureHasAReason(std::int32_t code) {
  switch (code) {
    case ORVEX_ERR_NO_DEVICE:
    case ORVEX_ERR_INDEX:
    case ORVEX_ERR_WRONG_PRODUCT:
    case ORVEX_ERR_TRANSFER:
    case ORVEX_ERR_NO_MEMORY:
    case ORVEX_ERR_THREAD:
      return true;
    default:
      return false;
  }
}

std::string statusText(const ActionOutcome& outcome, const std::optional<RunLosses>& losses) {
  // A default-constructed outcome has an empty action; losses are then left out as well.
  if (outcome.action().empty()) return "Idle";
  std::string text = outcome.action() + ": ";
  text += outcome.failure() ? failureText(*outcome.failure()) : "every call succeeded";
  text += startNotes(outcome);
  if (losses) text += "; " + lossText(*losses);
  return text;
}

}  // namespace orvex_panel
