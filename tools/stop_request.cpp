/*
 * Records SIGINT or SIGTERM in one atomic that the program polls through StopRequested. The
 * handler does nothing but store the number, which is allowed in a signal handler because the
 * atomic is lock-free.
 */
#include "stop_request.h"

#include <signal.h>

#include <atomic>

namespace orvex::tool {

namespace {

std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

void OnStopSignal(int signal) { stopSignal.store(signal, std::memory_order_relaxed); }

}  // namespace

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;  // the second signal has its default effect
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // With these two ignored, a closed pipe or an exceeded file size limit makes write fail with an
  // error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

bool StopRequested() { return stopSignal.load(std::memory_order_relaxed) != 0; }

// Has meaning only once StopRequested is true; before that it also gives "Ctrl-C".
const char* StopSignalName() { return stopSignal.load(std::memory_order_relaxed) == SIGTERM ? "SIGTERM" : "Ctrl-C"; }

}  // namespace orvex::tool
