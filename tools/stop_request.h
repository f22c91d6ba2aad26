// Ctrl-C (SIGINT) and SIGTERM ask a running acquisition to stop; it then stops the device and
// completes the file. A second signal ends the process at once, as it would without the tool.
#pragma once

namespace orvex::tool {

void InstallStopHandlers();
bool StopRequested();

}  // namespace orvex::tool
