#include "command_line.h"

#include <charconv>

namespace orvex_panel {

const char* const kUsage =
    "usage: OrvexPanel [--simulate[=N]] [--check-display]\n"
    "  --simulate[=N]   N virtual devices (default 1) instead of the USB bus; channel k of each\n"
    "                   carries 0.5 + 0.5 k V DC with a 0.2 V sine at 10 (k + 1) Hz\n"
    "  --check-display  exit 0 when the window system can be reached, else 1 with the reason,\n"
    "                   and do nothing else\n";

ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  ParsedCommandLine parsed;
  const std::string simulate = "--simulate";
  for (const std::string& argument : arguments) {
    if (argument == "--help" || argument == "-h") {
      parsed.options.help = true;
    } else if (argument == "--check-display") {
      parsed.options.checkDisplay = true;
    } else if (argument == simulate) {
      parsed.options.simulatedDevices = 1;
    } else if (argument.rfind(simulate + "=", 0) == 0) {
      const std::string value = argument.substr(simulate.size() + 1);
      int count = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
      if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
        parsed.error = "--simulate takes a whole number of devices, not \"" + value + "\"";
        return parsed;
      }
      parsed.options.simulatedDevices = count;
    } else {
      parsed.error = "unknown argument \"" + argument + "\"";
      return parsed;
    }
  }
  return parsed;
}

}  // namespace orvex_panel
