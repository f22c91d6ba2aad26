/*
 * Detects steps of the realtime clock by comparing its offset from the monotonic clock between two
 * looks, and reports them beside the kernel's own account. The constructor takes the first offset;
 * Look compares with the stored one and then replaces it, so slow drift over many looks does not
 * add up to a step.
 */
#include "clock_watch.h"

#include <sys/timex.h>
#include <time.h>

namespace orvex::net {

namespace {

std::int64_t NowNs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The smallest offset of three tries, so that a preemption between the two reads does not look
// like a step.
std::int64_t RealtimeOffsetNs() {
  std::int64_t best = 0;
  std::int64_t bestSpan = -1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::int64_t before = NowNs(CLOCK_MONOTONIC);
    const std::int64_t real = NowNs(CLOCK_REALTIME);
    const std::int64_t after = NowNs(CLOCK_MONOTONIC);
    if (bestSpan < 0 || after - before < bestSpan) {
      bestSpan = after - before;
      // The realtime read is paired with the midpoint of its two monotonic reads: before 100,
      // after 140 and real 1120 give 1120 - 120 = 1000.
      best = real - (before + (after - before) / 2);
    }
  }
  return best;
}

}  // namespace

ClockState ReadKernelClock() {
  timex kernel{};
  kernel.modes = 0;  // read only
  const int answer = adjtimex(&kernel);
  ClockState state;
  state.timeNs = NowNs(CLOCK_REALTIME);
  state.kernelState = answer < 0 ? TIME_ERROR : static_cast<std::uint32_t>(answer);
  state.status = static_cast<std::uint32_t>(kernel.status);
  state.synchronised = answer >= 0 && answer != TIME_ERROR && (kernel.status & STA_UNSYNC) == 0;
  // The kernel counts in microseconds, so 250 becomes 250000 ns; a negative value is reported as
  // 0.
  state.estimatedErrorNs = kernel.esterror < 0 ? 0 : static_cast<std::int64_t>(kernel.esterror) * 1000;
  state.maximumErrorNs = kernel.maxerror < 0 ? 0 : static_cast<std::int64_t>(kernel.maxerror) * 1000;
  return state;
}

ClockWatch::ClockWatch() : offsetNs_(RealtimeOffsetNs()) {}

ClockState ClockWatch::Look() {
  const std::int64_t offset = RealtimeOffsetNs();
  const std::int64_t moved = offset - offsetNs_;
  if (moved > kStepThresholdNs || moved < -kStepThresholdNs) {
    ++steps_;
    lastStepNs_ = NowNs(CLOCK_REALTIME);
    lastStepSizeNs_ = moved;
  }
  // Stored even after a step, so that one jump is counted once.
  offsetNs_ = offset;
  ClockState state = ReadKernelClock();
  state.clockSteps = steps_;
  state.lastStepNs = lastStepNs_;
  state.lastStepSizeNs = lastStepSizeNs_;
  return state;
}

}  // namespace orvex::net
