// OrvexPanel: picks a device, range, rate, coupling and channels, runs a continuous acquisition
// between Start and Stop and shows each channel's mean and trace while it runs; or shows a source
// of a running `orvex serve` (--from).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>

#include "command_line.h"
#include "orvex_library.h"
#include "panel_window.h"
#include "remote_feed.h"
#include "virtual_devices.h"

namespace {

bool asksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") return true;
  }
  return false;
}

// Qt ends a program whose window system it cannot reach with a fatal message, an abort. While the
// application is made, its messages are held instead: a fatal one ends the program with status 1
// and one line that says why, and otherwise they go to Qt's own handler once it is made.
class WindowSystemGuard {
 public:
  WindowSystemGuard() { previous_ = qInstallMessageHandler(&WindowSystemGuard::hold); }
  ~WindowSystemGuard() { release(); }
  WindowSystemGuard(const WindowSystemGuard&) = delete;
  WindowSystemGuard& operator=(const WindowSystemGuard&) = delete;

  // The application is made: the held messages go on as Qt would have shown them.
  void release() {
    if (!installed_) return;
    qInstallMessageHandler(previous_);
    installed_ = false;
    for (const Held& message : held()) previous_(message.type, QMessageLogContext(), message.text);
    held().clear();
  }

 private:
  struct Held {
    QtMsgType type;
    QString text;
  };
  static std::vector<Held>& held() {
    static std::vector<Held> messages;
    return messages;
  }
  static void hold(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type != QtFatalMsg) {
      held().push_back({type, text});
      return;
    }
    // The platform plugin's first warning names the cause ("could not connect to display :1"); the
    // fatal text itself only advises reinstalling.
    QString cause = text.section(QLatin1Char('\n'), 0, 0);
    for (const Held& message : held()) {
      if (message.type == QtWarningMsg) {
        cause = message.text.trimmed();
        break;
      }
    }
    const bool noDisplayNamed = std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr;
    std::fprintf(stderr, "OrvexPanel: cannot reach the window system: %s%s\n", cause.toLocal8Bit().constData(),
                 noDisplayNamed ? " (neither DISPLAY nor WAYLAND_DISPLAY is set)" : "");
    std::fflush(stderr);
    std::_Exit(1);  // Qt is half made: nothing of it is torn down
  }

  QtMessageHandler previous_ = nullptr;
  bool installed_ = true;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace orvex_panel;
  // Help needs no window system, and creating the application would demand one.
  if (asksForHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  WindowSystemGuard windowSystemGuard;
  QApplication application(argc, argv);  // takes Qt's own arguments out of argv
  windowSystemGuard.release();
  const ParsedCommandLine commandLine = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!commandLine.error.empty()) {
    std::fprintf(stderr, "OrvexPanel: %s\n%s", commandLine.error.c_str(), kUsage);
    return 2;
  }
  if (commandLine.options.checkDisplay) return 0;

  OrvexLibrary library;  // loaded at its first call: never, for a remote source
  if (const PanelOptions& options = commandLine.options; !options.from.empty()) {
    std::string problem;
    std::optional<orvex::net::ReceiverOptions> remote =
        remoteOptions(options.from, options.keyFile, options.serverKeyFile, problem);
    if (!remote) {
      std::fprintf(stderr, "OrvexPanel: %s\n", problem.c_str());
      return 2;
    }
    PanelWindow window(library, std::make_unique<RemoteFeed>(std::move(*remote)));
    window.show();
    return application.exec();
  }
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
