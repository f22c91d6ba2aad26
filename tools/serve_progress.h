// `orvex serve`'s progress on a terminal: one line per source (sets published, its recorders and
// viewers, losses by cause) and one for the server (subscribers, refusals), redrawn in place at
// most four times a second on standard error. Nothing when standard error is not a terminal.
#pragma once

#include <chrono>
#include <string>

#include "stream_server.h"

namespace orvex::tool {

// "lab1/0  1,200,000 sets  2 recorders, 1 viewer  host: 0 lost, device: 0 dropped"
std::string SourceLine(const net::SourceFigures& source);
// "3 subscribers, 0 refused, 0 bad requests, 2 repairs answered"
std::string ServerLine(const net::ServerFigures& figures);

class ServeProgress {
 public:
  explicit ServeProgress(bool enabled) : enabled_(enabled) {}
  void Update(const net::ServerFigures& figures);
  // Leaves the last lines on the screen.
  void Finish();

 private:
  bool enabled_;
  int drawnLines_ = 0;
  std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace orvex::tool
