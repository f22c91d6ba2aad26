// Whether a stream has ended: how long it has sent nothing while this process ran. A process
// that was stopped (Ctrl-Z, SIGSTOP, a debugger) finds, once it runs again, that its wait for
// samples took far longer than it asked for; that time is the process's pause, not the device's
// silence, so each wait counts at most twice its own time-out. The stream goes on after the
// pause, and the sets lost meanwhile are gaps on its timeline.
#pragma once

#include <chrono>

namespace orvex::tool {

class StallWatch {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Silence longer than `limit` ends the stream; each wait asks for `timeout`.
  StallWatch(std::chrono::duration<double> limit, std::chrono::milliseconds timeout)
      : limit_(limit), timeout_(timeout) {}

  // A wait of `waited` that brought nothing: true once the silence has passed the limit.
  bool NothingAfter(Duration waited);
  // Samples arrived: the silence is over.
  void Arrived() { silent_ = Duration::zero(); }
  double SilentSeconds() const { return std::chrono::duration<double>(silent_).count(); }

 private:
  std::chrono::duration<double> limit_;
  std::chrono::milliseconds timeout_;
  Duration silent_ = Duration::zero();
};

}  // namespace orvex::tool
