// Ctrl-C (SIGINT) and SIGTERM ask a running acquisition to stop; it then stops the device and
// completes the file. A second signal ends the process at once, as it would without the tool.
// A closed pipe and the file size limit (ulimit -f) show up as failed writes, not as signals.
#pragma once

namespace orvex::tool {

void InstallStopHandlers();
bool StopRequested();
// "Ctrl-C" or "SIGTERM": what asked for the stop.
const char* StopSignalName();

}  // namespace orvex::tool
