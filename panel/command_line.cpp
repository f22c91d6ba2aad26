/*
 * Turns the argument list into PanelOptions in one pass from left to right, then checks which
 * options go together. optionValue() handles the options that need a value and moves the caller's
 * index when that value is a separate argument. The first problem ends the pass and comes back as
 * text in ParsedCommandLine. Nothing is printed here, so a caller has to look at the error before
 * it uses the options.
 */
#include "command_line.h"

#include <charconv>

namespace orvex_panel {

const char* const kUsage =
    "usage: OrvexPanel [--simulate[=N] | --from ENDPOINT [--key FILE --server-key FILE]] [--check-display]\n"
    "  --simulate[=N]     N virtual devices (default 1) instead of the USB bus; channel k of each\n"
    "                     carries 0.5 + 0.5 k V DC with a 0.2 V sine at 10 (k + 1) Hz\n"
    "  --from ENDPOINT    show a source of a running orvex serve instead of a device:\n"
    "                     tcp://HOST:PORT[/SOURCE] (its requests port; SOURCE may be left out when\n"
    "                     the server has only one), on its viewer feed; the device controls are\n"
    "                     disabled\n"
    "  --key FILE         with --from: this client's secret key file (orvex keygen), for a server\n"
    "                     with CURVE keys\n"
    "  --server-key FILE  with --from and --key: the server's public key file\n"
    "  --check-display    exit 0 when the window system can be reached, else 1 with the reason,\n"
    "                     and do nothing else\n";

namespace {

// "--name VALUE" or "--name=VALUE": the value, taking the next argument in the first form.
// Empty when `argument` is not this option.
std::optional<std::string> optionValue(const std::string& name, const std::vector<std::string>& arguments,
                                       std::size_t& i, std::string& error) {
  const std::string& argument = arguments[i];
  std::string value;
  // Including the "=" in the prefix keeps a longer option name that merely starts with this one
  // from matching.
  if (argument.rfind(name + "=", 0) == 0) {
    value = argument.substr(name.size() + 1);
  } else if (argument != name) {
    return std::nullopt;
  } else if (i + 1 < arguments.size()) {
    // Advancing the caller's index keeps the value from being parsed as an option of its own.
    value = arguments[++i];
  }
  // The empty value is still returned, so the caller's chain stops at this option and its error is
  // not replaced by "unknown argument".
  if (value.empty()) error = name + " needs a value";
  return value;
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  ParsedCommandLine parsed;
  PanelOptions& options = parsed.options;
  const std::string simulate = "--simulate";
  for (std::size_t i = 0; i < arguments.size() && parsed.error.empty(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      options.help = true;
    } else if (argument == "--check-display") {
      options.checkDisplay = true;
    } else if (argument == simulate) {
      options.simulatedDevices = 1;
    } else if (argument.rfind(simulate + "=", 0) == 0) {
      const std::string value = argument.substr(simulate.size() + 1);
      int count = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
      // from_chars stops at the first character that does not fit: "3x" yields 3 with the end
      // before the x, so the end must be checked too. Zero and negative numbers pass.
      if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
        parsed.error = "--simulate takes a whole number of devices, not \"" + value + "\"";
      }
      options.simulatedDevices = count;
    } else if (auto from = optionValue("--from", arguments, i, parsed.error)) {
      options.from = *from;
    } else if (auto key = optionValue("--key", arguments, i, parsed.error)) {
      options.keyFile = *key;
    } else if (auto serverKey = optionValue("--server-key", arguments, i, parsed.error)) {
      options.serverKeyFile = *serverKey;
    } else {
      parsed.error = "unknown argument \"" + argument + "\"";
    }
  }
  if (!parsed.error.empty()) return parsed;
  // This tests whether --simulate was given, not its number, so --simulate=0 is refused beside
  // --from as well.
  if (!options.from.empty() && options.simulatedDevices) {
    parsed.error = "--from shows a remote source: --simulate does not go with it";
  } else if (options.from.empty() && (!options.keyFile.empty() || !options.serverKeyFile.empty())) {
    parsed.error = "--key and --server-key: allowed only with --from";
  }
  return parsed;
}

}  // namespace orvex_panel
