// OrvexPanel: picks a device, range, rate, coupling and channels, runs a continuous acquisition
// between Start and Stop and shows each channel's mean and trace while it runs.
#include <cstdio>
#include <string>
#include <vector>

#include <QApplication>

#include "command_line.h"
#include "orvex_library.h"
#include "panel_window.h"
#include "virtual_devices.h"

namespace {

bool asksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvex_panel;
  // Help needs no window system, and creating the application would demand one.
  if (asksForHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  QApplication application(argc, argv);  // takes Qt's own arguments out of argv
  const ParsedCommandLine commandLine = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!commandLine.error.empty()) {
    std::fprintf(stderr, "OrvexPanel: %s\n%s", commandLine.error.c_str(), kUsage);
    return 2;
  }
  if (commandLine.options.checkDisplay) return 0;

  OrvexLibrary library;
  if (commandLine.options.simulatedDevices) {
    const std::int32_t count = *commandLine.options.simulatedDevices;
    if (const std::int32_t result = startVirtualDevices(library, count); result < 0) {
      std::fprintf(stderr, "OrvexPanel: %d virtual devices: %d, %s\n", count, result,
                   library.GetOrvexErrorText(result));
      return 2;
    }
  }

  PanelWindow window(library);
  window.show();
  return application.exec();
}
