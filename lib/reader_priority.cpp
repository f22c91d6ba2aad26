#include "reader_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>

namespace orvex {
namespace {

bool RunFifoAt(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

}  // namespace

bool RealTimeWanted() {
  const char* setting = std::getenv("ORVEX_REALTIME");
  return setting == nullptr || std::strcmp(setting, "0") != 0;
}

void NameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

bool AskForRealTime() {
  if (RunFifoAt(kReaderRealTimePriority)) return true;
  // Without CAP_SYS_NICE the limit decides; below the reader's priority, the limit itself is
  // the most the process may have.
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) != 0) return false;
  if (limit.rlim_cur == 0 || limit.rlim_cur >= static_cast<rlim_t>(kReaderRealTimePriority)) return false;
  return RunFifoAt(static_cast<int>(limit.rlim_cur));
}

}  // namespace orvex
