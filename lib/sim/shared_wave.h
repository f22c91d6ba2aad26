// A channel's signal on shared time (SetSimSharedSignal): a function of the instant each set is
// sampled, on CLOCK_REALTIME, the same function for every device fed with it.
#pragma once

#include <cstdint>

#include "sim/firmware_model.h"

namespace orvex::sim {

// When a device's sets are sampled: set n at anchorRealtimeNs + (n - anchorSet) / rate seconds,
// `rate` the device's true sample rate (its error included).
struct SetInstants {
  std::int64_t anchorRealtimeNs = 0;
  std::int64_t anchorSet = 0;
  double rate = 0.0;
};

class SharedWave {
 public:
  // Readies the values of sets first, first + 1, ... of a device whose sets lie at `instants`.
  void Prepare(const SharedSignal& signal, const SetInstants& instants, std::int64_t first);

  // The next set's value, as a share of the signal's volts (sine: -1 to 1; pulses: 0 to 1).
  double Next();

 private:
  SharedSignal signal_;
  double phase_ = 0.0;  // of the next set, in periods since the last pulse began (0 to 1)
  double step_ = 0.0;   // periods per set
};

// hz x the span of `ns` nanoseconds plus `seconds`, in whole periods taken off (0 to 1), to within
// a few parts in 10^16 of a period for spans of centuries at up to a megahertz.
double PeriodFraction(double hz, std::int64_t ns, double seconds);

}  // namespace orvex::sim
