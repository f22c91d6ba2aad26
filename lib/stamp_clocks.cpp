#include "stamp_clocks.h"

#include <time.h>

#include <limits>
#include <mutex>

#include "immortal.h"
#include "stamp_log.h"

namespace orvex {
namespace {

// The careful reading: the narrowest of this many monotonic brackets around a real-time one.
constexpr int kOffsetTries = 5;

std::int64_t ReadClock(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

class SystemClocks final : public StampClocks {
 public:
  std::int64_t MonotonicNs() const override { return ReadClock(CLOCK_MONOTONIC); }
  std::int64_t RealtimeNs() const override { return ReadClock(CLOCK_REALTIME); }
};

std::int64_t Distance(std::int64_t a, std::int64_t b) { return a > b ? a - b : b - a; }

}  // namespace

const std::shared_ptr<const StampClocks>& SystemStampClocks() {
  static Immortal<std::shared_ptr<const StampClocks>> clocks;
  static std::once_flag made;
  std::call_once(made, [] { clocks.value = std::make_shared<SystemClocks>(); });
  return clocks.value;
}

std::int64_t MeasureRealtimeOffset(const StampClocks& clocks) {
  std::int64_t best = 0;
  std::int64_t narrowest = std::numeric_limits<std::int64_t>::max();
  for (int attempt = 0; attempt < kOffsetTries; ++attempt) {
    const std::int64_t before = clocks.MonotonicNs();
    const std::int64_t realtime = clocks.RealtimeNs();
    const std::int64_t after = clocks.MonotonicNs();
    if (after - before < narrowest) {
      narrowest = after - before;
      best = realtime - (before + (after - before) / 2);
    }
  }
  return best;
}

std::int64_t RealtimeOffsetWatch::Restart(const StampClocks& clocks) noexcept {
  clocks_ = &clocks;
  offsetNs_ = MeasureRealtimeOffset(clocks);
  lastLookNs_ = 0;
  return offsetNs_;
}

void RealtimeOffsetWatch::LookNow(std::int64_t monotonicNs) {
  lastLookNs_ = monotonicNs;
  // The real-time clock read after the monotonic one: without a step the difference exceeds the
  // offset only by the moment between the two readings.
  if (Distance(clocks_->RealtimeNs() - monotonicNs, offsetNs_) < kLeastStepNs) return;
  const std::int64_t measured = MeasureRealtimeOffset(*clocks_);
  if (Distance(measured, offsetNs_) < kLeastStepNs) return;  // the reading was held up, no step
  offsetNs_ = measured;
  log_->NoteRealtimeOffset(monotonicNs, offsetNs_);
}

}  // namespace orvex
