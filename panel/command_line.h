// The panel's command line: OrvexPanel [--simulate[=N] | --from ENDPOINT [--key FILE --server-key
// FILE]] [--check-display] [--help].
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvex_panel {

struct PanelOptions {
  std::optional<int> simulatedDevices;  // --simulate gives 1, --simulate=N gives N
  std::string from;                     // --from: a remote source, tcp://HOST:PORT[/SOURCE]
  std::string keyFile;                  // --key: this client's secret key file
  std::string serverKeyFile;            // --server-key: the server's public key file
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
