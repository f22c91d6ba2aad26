// The serving host's clock: how the kernel says it stands (adjtimex, read-only, no privilege
// needed) and the steps of CLOCK_REALTIME against CLOCK_MONOTONIC seen between two looks.
#pragma once

#include <cstdint>

#include "wire.h"

namespace orvex::net {

// A jump of the realtime clock against the monotonic one larger than this is a step; a clock
// that is slewed (at most 0.5 ms a second) never moves this far between two looks a second apart.
constexpr std::int64_t kStepThresholdNs = 1'000'000;

class ClockWatch {
 public:
  ClockWatch();
  // The clock's state now, with the steps seen since this watch began.
  ClockState Look();

 private:
  std::int64_t offsetNs_;  // CLOCK_REALTIME - CLOCK_MONOTONIC at the last look
  std::uint64_t steps_ = 0;
  std::int64_t lastStepNs_ = 0;
  std::int64_t lastStepSizeNs_ = 0;
};

// adjtimex's account alone (no steps), for orvex doctor.
ClockState ReadKernelClock();

}  // namespace orvex::net
