// Where the sets of one stream lie: the tables that map a set's ring sequence (its place among the
// sets written into the rings, ring_exchange.h) to its set number in the stream and to the
// instant it was sampled. The stream's reader is the only writer and takes no lock for it;
// GetAiStamped's claim on any thread reads them (under the ring lock, which keeps claims apart,
// not the writer): every field is an atomic, appended entries are published by their count, and
// the line is published under a sequence counter.
//
// Three steps take a ring sequence s to its instant:
// 1. Host-side losses in failed transfers: set number n = s + the sets lost before s. (Sets lost
//    in the rings, overwritten or cleared, kept their ring sequence: they need no entry.)
// 2. Device-side losses (its FIFO overflowed), as the stamp line estimates them: device set
//    number k = n + the sets the device dropped before n.
// 3. The time line in device set numbers, on the monotonic clock. The device's clock runs
//    without jumps, so one line serves the whole stream: a drop moves the set numbers, not it.
// 4. The real-time clock's offset against the monotonic one (stamp_clocks.h), in force from a
//    monotonic instant on: the instant plus that offset is the stamp on CLOCK_REALTIME. A row
//    per step of the system clock.
//
// Claims also keep the report of the steps the stamps handed out have taken on, for any thread
// to read (GetAiClockSteps): claims write it under the ring lock, which keeps them apart, and
// publish it under a sequence counter.
//
// Each table keeps its newest entries; a set older than the oldest kept entry takes that entry's
// value (the rings hold 2,000,000 sets, far fewer than the tables reach back in any stream that
// is not failing on almost every transfer).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace orvex {

// A line t = timeNs + (k - set) x periodNs through the device set numbers k.
struct TimeLine {
  double set = 0.0;
  std::int64_t timeNs = 0;
  double periodNs = 0.0;

  double TimeAt(double k) const { return static_cast<double>(timeNs) + (k - set) * periodNs; }
};

// An append-only table of rows with rising keys, one writer, any number of readers without a
// lock. Only the newest kCapacity - 1 rows are read (the oldest slot may be in the writer's hands).
template <typename Key, std::size_t kCapacity>
class PublishedRows {
 public:
  struct Row {
    Key key{};
    std::int64_t value = 0;
  };
  // What a lookup found: the last row whose key is at most the one asked for (or the oldest kept
  // row, when every kept row lies after it).
  struct Found {
    bool any = false;     // false before the first row
    bool before = false;  // the key lies before every kept row: `at` is the oldest kept
    bool dropped = false; // older rows were let go (so `before` may be wrong about them)
    Row at;
    std::uint64_t position = 0;  // of `at`: the rows appended before it
  };

  // The writer's: a new row, whose key is not below the last one's (with the same key, the last
  // row takes the new value instead).
  void Append(Key key, std::int64_t value);
  // The writer's: changes the value of the last row (there is one).
  void ReviseLast(std::int64_t value);
  // No rows. While no one reads: the readers are kept out by the caller.
  void Clear();
  Found Find(Key key) const;
  // The value in force at `key`: the last row's at or before it; 0 before the first row ever
  // (before every kept row, when older ones were let go: the oldest kept row's).
  std::int64_t ValueAt(Key key) const;

 private:
  struct Slot {
    std::atomic<Key> key{};
    std::atomic<std::int64_t> value{0};
  };
  Row Read(std::uint64_t at) const;

  std::array<Slot, kCapacity> slots_{};
  std::atomic<std::uint64_t> count_{0};    // rows published
  std::atomic<std::uint64_t> writing_{0};  // rows published or being written
};

class StampLog {
 public:
  static constexpr std::size_t kLossRows = 4096;
  static constexpr std::size_t kDropRows = 1024;
  static constexpr std::size_t kOffsetRows = 64;

  // --- The stream's start, while no reader runs and no claim reads (ring_exchange.h) ------

  // The log of a stream that starts now: no losses, drops, line or steps, and CLOCK_REALTIME
  // `realtimeOffsetNs` ahead of CLOCK_MONOTONIC from the start.
  void Restart(std::int64_t realtimeOffsetNs);

  // --- The reader's (the only writer) ----------------------------------------------------

  // From ring sequence `ringSet` on, `lostTotal` sets in all were lost in failed transfers.
  void NoteHostLoss(std::int64_t ringSet, std::int64_t lostTotal);
  // From set number `set` on, the device has dropped `droppedTotal` sets in all.
  void NoteDeviceDrop(std::int64_t set, std::int64_t droppedTotal);
  // The newest device drop's total, revised.
  void ReviseDeviceDrop(std::int64_t droppedTotal);
  // The line as it stands now.
  void PublishLine(const TimeLine& line);
  // From monotonic instant `fromNs` on, CLOCK_REALTIME stands `offsetNs` ahead of CLOCK_MONOTONIC.
  // The first one (from the stream's start) is noted before any claim.
  void NoteRealtimeOffset(std::int64_t fromNs, std::int64_t offsetNs);

  // --- Any thread -----------------------------------------------------------------------

  struct Stamp {
    std::int64_t set = 0;      // the set number in the stream
    std::int64_t timeNs = 0;   // its sampling instant on CLOCK_REALTIME; 0 before any line
    std::int64_t clockSteps = 0;  // steps of the real-time clock in force at that instant
    std::int64_t realtimeOffsetNs = 0;  // CLOCK_REALTIME - CLOCK_MONOTONIC in force then
  };
  Stamp StampOf(std::int64_t ringSet) const;

  // The sets the device has dropped so far, as the stamp line estimates them.
  std::int64_t DeviceDropped() const { return deviceDropped_.load(std::memory_order_relaxed); }

  // What the stamps handed out have taken on of the real-time clock's steps.
  struct ClockSteps {
    std::int64_t steps = 0;    // how many
    std::int64_t lastStepNs = 0;  // how far the stamps moved at the last of them (0: none)
    std::int64_t lastStepSet = -1;  // the first set stamped after it (-1: none)
  };
  ClockSteps StepsHandedOut() const;

  // --- The claims' (under the ring lock) ------------------------------------------------

  // StampOf for a block that is handed out: a step it is the first to take on is reported.
  Stamp ClaimStamp(std::int64_t ringSet);

 private:
  TimeLine LiveLine() const;

  PublishedRows<std::int64_t, kLossRows> hostLosses_;  // ring sequence -> sets lost before it
  PublishedRows<std::int64_t, kDropRows> deviceDrops_;  // set number -> sets dropped before it
  // monotonic instant -> CLOCK_REALTIME - CLOCK_MONOTONIC from then on
  PublishedRows<std::int64_t, kOffsetRows> realtimeOffsets_;
  std::atomic<std::int64_t> deviceDropped_{0};  // the last device drop's total

  // The live line under a sequence counter: odd while the writer changes it.
  std::atomic<std::uint64_t> lineVersion_{0};
  std::atomic<double> lineSet_{0.0};
  std::atomic<std::int64_t> lineTimeNs_{0};
  std::atomic<double> linePeriodNs_{0.0};

  // The steps handed out, under a sequence counter (odd while a claim changes them), and the
  // offset the last one moved the stamps to.
  std::atomic<std::uint64_t> stepsVersion_{0};
  std::atomic<std::int64_t> stepsTold_{0};
  std::atomic<std::int64_t> lastStepNs_{0};
  std::atomic<std::int64_t> lastStepSet_{-1};
  std::int64_t offsetTold_ = 0;  // the claims' own
};

}  // namespace orvex
