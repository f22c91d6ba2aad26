#include "stop_request.h"

#include <signal.h>

#include <atomic>

namespace orvex::tool {

namespace {

std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void OnStopSignal(int) { stopRequested.store(true, std::memory_order_relaxed); }

}  // namespace

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;  // the second signal has its default effect
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed pipe shows up as a failed write, which is reported and ends the recording cleanly.
  signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() { return stopRequested.load(std::memory_order_relaxed); }

}  // namespace orvex::tool
