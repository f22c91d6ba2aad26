// The panel's command line: OrvexPanel [--simulate[=N]] [--check-display] [--help].
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvex_panel {

struct PanelOptions {
  std::optional<int> simulatedDevices;  // --simulate gives 1, --simulate=N gives N
  bool checkDisplay = false;            // only see whether the window system can be reached
  bool help = false;
};

struct ParsedCommandLine {
  PanelOptions options;
  std::string error;  // empty when the arguments were understood
};

// The arguments after the program name, once Qt has taken its own (-platform, ...).
ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments);

extern const char* const kUsage;

}  // namespace orvex_panel
