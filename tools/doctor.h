// `orvex doctor`: the checks a user makes when a device does not open, in the order they would
// make them, one line each, with the fix for each that fails.
#pragma once

#include <string>
#include <vector>

#include "doctor_probe.h"

namespace orvex::tool {

// kNote: nothing is wrong, but something could be better, and the fix says how.
enum class Verdict { kPass, kNote, kFail, kSkip };

struct CheckResult {
  Verdict verdict;
  std::string finding;  // what was found
  std::string fix;      // what to do, for a failed check or a note
};

// The checks on a view of the system: the library, libusb, usbfs, the attached devices, each
// device's node, whether this user opens it, the udev rule, each device's interface driver, the
// virtual device's stream, and whether a stream's reader runs real-time. A check that cannot be made because an earlier one failed is
// skipped, saying why.
std::vector<CheckResult> JudgeSystem(const SystemView& view);

// One line: "ok    finding", "note  finding; fix: ...", "FAIL  finding; fix: ...", "skip  finding".
std::string CheckLine(const CheckResult& result);

// Probes this system, prints one line per check and a summary. Exit status 0 when no check
// failed, 1 otherwise.
int RunDoctor();

}  // namespace orvex::tool
