// The clocks a stream's stamps come from, and how the real-time clock stands against the
// monotonic one.
//
// Arrivals are measured on CLOCK_MONOTONIC, which runs without steps, and the stamp line follows
// it (stamp_line.h). Stamps are given on CLOCK_REALTIME: the monotonic instant plus the offset
// between the two clocks. That offset changes only when the system clock is stepped (set by
// hand, stepped by an NTP client, a leap second, a resume from suspend): slewing moves both
// clocks alike. So each stream measures the offset once when it is made and then watches it at
// its arrivals; a change is a step, noted in the stream's stamp log with the monotonic instant
// it was seen at, and the stamps of the sets sampled from then on take the new offset.
//
// A stream takes its clocks from its device's environment (environment.h) at every start: the
// system's, or a test's (the test seam), so that a test can step the real-time clock without
// touching the system's.
#pragma once

#include <cstdint>
#include <memory>

namespace orvex {

class StampClocks {
 public:
  virtual ~StampClocks() = default;
  // CLOCK_MONOTONIC in nanoseconds: what arrivals are measured on.
  virtual std::int64_t MonotonicNs() const = 0;
  // CLOCK_REALTIME in nanoseconds since 1970: what stamps are given on.
  virtual std::int64_t RealtimeNs() const = 0;
};

// The system's CLOCK_MONOTONIC and CLOCK_REALTIME; lives as long as the process.
const std::shared_ptr<const StampClocks>& SystemStampClocks();

// CLOCK_REALTIME minus CLOCK_MONOTONIC, as well as it can be read: the real-time reading that
// lay closest between two monotonic ones, of a few tries.
std::int64_t MeasureRealtimeOffset(const StampClocks& clocks);

class StampLog;

// Watches the offset for one stream, on its reader's thread, and notes the steps it finds in the
// stream's stamp log.
class RealtimeOffsetWatch {
 public:
  explicit RealtimeOffsetWatch(StampLog& log) noexcept : log_(&log) {}

  // At a stream's start, before its reader runs: watches `clocks` from now on, whose offset it
  // measures and returns (the offset from the stream's start, which the log is to be given).
  // `clocks` must outlive the run.
  std::int64_t Restart(const StampClocks& clocks) noexcept;

  // At an arrival at `monotonicNs` (read just now): at most once a millisecond, one reading of
  // the real-time clock; a change of the offset beyond the reading's noise is measured with
  // care and, confirmed, noted as a step from `monotonicNs` on. No lock, nothing allocated.
  void Look(std::int64_t monotonicNs) {
    if (monotonicNs - lastLookNs_ >= kLookEveryNs) LookNow(monotonicNs);
  }

  // Changes smaller than this are the reading's noise (a preemption between two readings), not
  // steps.
  static constexpr std::int64_t kLeastStepNs = 100'000;
  // A step is looked for at most this often: one real-time reading per millisecond of arrivals.
  static constexpr std::int64_t kLookEveryNs = 1'000'000;

 private:
  void LookNow(std::int64_t monotonicNs);

  const StampClocks* clocks_ = nullptr;
  StampLog* log_;
  std::int64_t offsetNs_ = 0;
  std::int64_t lastLookNs_ = 0;
};

}  // namespace orvex
