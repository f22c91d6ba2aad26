// A reference clock that virtual devices share (SetSimClockGroup): one crystal error for all its
// members, and one time line their sample clocks keep to, so that members started together
// sample a fixed offset apart and stay that far apart.
//
// The line is the group's own time, in nominal seconds: tau = tau0 + (t - t0) x (1 + ppm / 1e6)
// for an instant t on the steady clock. A member with start offset o and nominal rate r samples
// its sets at tau = o + k / r for whole k. The first member to start while none samples starts the
// line so that its own set 0 is sampled at once; every other member starting while one samples
// gets its set 0 at the first of its instants (k = 0, 1, ...) that is not before its start.
//
// Thread safety: every member function may be called from any thread. The group's lock is taken
// only while a member's model lock is held, and nothing is taken under it (lock 11 of the
// library's lock table, lib/device_table.h).
#pragma once

#include <cstdint>
#include <mutex>

#include "sim/firmware_model.h"

namespace orvex::sim {

class ClockGroup {
 public:
  // The error of the shared reference, in parts per million (0 for a new group).
  double ErrorPpm() const;
  // The reference runs `ppm` off from `now` on; the line goes on from where it stands then.
  void SetErrorPpm(double ppm, Clock::time_point now);

  struct Start {
    Clock::time_point setZero;  // when the member's set 0 is sampled: `now` or later
    double errorPpm;            // the group's error then
  };
  // A member with `offsetNs` and nominal `rate` starts sampling at `now`; it counts as sampling
  // until MemberStops.
  Start MemberStarts(Clock::time_point now, std::int64_t offsetNs, double rate);
  void MemberStops();

 private:
  double TauAt(Clock::time_point t) const;  // with mutex_ held

  mutable std::mutex mutex_;  // lock 11 of the library's lock table
  double errorPpm_ = 0.0;
  int sampling_ = 0;  // members sampling now
  Clock::time_point t0_{};
  double tau0_ = 0.0;
};

}  // namespace orvex::sim
