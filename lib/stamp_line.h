// The stamp line of one stream: from the instants its transfers arrive, where in time each set
// was sampled, and which sets the device dropped on its own. The reader thread alone feeds it;
// what it finds goes to the stream's stamp log (stamp_log.h), read by any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "stamp_log.h"

namespace orvex {

class StampLine {
 public:
  // A line for a device that samples at `nominalRate` sets per second (0 or less: no stamps).
  StampLine(StampLog& log, double nominalRate) noexcept;

  // A transfer arrived at `arrivalNs` on the monotonic clock, and with it the stream holds
  // `setsThrough` sets (in set numbers: host-side losses included), the last of them maybe
  // begun only. Nothing is allocated and no lock is taken.
  void NoteArrival(std::int64_t setsThrough, std::int64_t arrivalNs);

  // Sets the device dropped so far, as estimated; any thread.
  std::int64_t DeviceDropped() const { return deviceDropped_.load(std::memory_order_relaxed); }

 private:
  StampLog& log_;
  const double periodNs_;
  bool anchored_ = false;
  TimeLine line_;
  std::atomic<std::int64_t> deviceDropped_{0};
};

}  // namespace orvex
