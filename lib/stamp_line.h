// The stamp line of one stream: from the instants its transfers arrive, where in time each set
// was sampled, and which sets the device dropped on its own. The reader thread alone feeds it;
// what it finds goes to the stream's stamp log (stamp_log.h), read by any thread.
//
// A transfer arrives no earlier than its last set was sampled (plus one period, the set's time to
// reach the FIFO): completion latency is never negative. So the instants lie on a line
// t = t0 + k x period through the device set numbers k below every arrival, and the line that
// best fits is the one that runs as high as it can under them all:
// - Arrivals are gathered in buckets of 100 ms, each keeping its earliest (the lowest against
//   the nominal line); the buckets of the last 25.6 s form a lower convex hull.
// - The line is the hull's edge over the buckets' mean set number (the line under every point
//   with the least mean distance to them). Its slope is the device's true period, a few hundred
//   ppm off the nominal one at most (held within 1000 ppm); late arrivals (a busy host) never
//   move it, an early one lowers it at once.
// - A drop (the device's FIFO overflowed) shows as arrivals that stay late: every arrival for
//   20 ms at least 1 ms behind the line (a silence, no arrival for longer than twice its
//   transfer's time plus 10 ms, starts the count again). A delayed reader catches up within
//   that time, a drop does not. The sets dropped are the least lateness of that run in periods. The run begins
//   with the FIFO's backlog (its oldest sets, kept while it overflowed), which arrives in a burst,
//   at once; the drop lies after that burst, before the sets that then come as they are sampled
//   (StampLine::DropPlace tells the cases). For 2 s after a drop an arrival earlier
//   than the line lessens the drop instead of lowering the line (the least lateness held a
//   latency).
// - A stream that starts on a device that samples on through a clear of its FIFO: set 0 was
//   sampled by the time the clear was answered, and the line starts from there. Sets the FIFO
//   dropped before the reader's first arrival are then a drop like any other (the FIFO's backlog
//   comes first, in a burst), not sets taken for later than they were.
// - A gap the stream is told of (the device's FIFO was emptied while streaming): the first
//   arrival after it re-anchors at once. Its lateness against the line, in periods, is taken for
//   the sets lost, before the sets it brings; arrivals earlier than the line within the next 2 s
//   lessen that as they lessen a drop.
#pragma once

#include <array>
#include <cstdint>

#include "stamp_log.h"

namespace orvex {

class StampLine {
 public:
  // A line for a device that samples at `nominalRate` sets per second (0 or less: no stamps).
  StampLine(StampLog& log, double nominalRate) noexcept;

  // The line of a stream that starts now, at `nominalRate`, into the same log.
  void Restart(double nominalRate) noexcept { *this = StampLine(*log_, nominalRate); }

  // A transfer arrived at `arrivalNs` on the monotonic clock, and with it the stream holds
  // `setsThrough` sets (in set numbers: host-side losses included), the last of them maybe
  // begun only. Nothing is allocated and no lock is taken.
  void NoteArrival(std::int64_t setsThrough, std::int64_t arrivalNs);

  // Before the first arrival: the stream's set 0 was sampled no later than `sampledByNs` (the
  // device sampled on through a clear of its FIFO that was answered then). The line starts there,
  // so that sets the FIFO dropped before the first arrival (the reader came later than the FIFO
  // could hold out) show as arrivals that stay late, as any drop does.
  void NoteStartBound(std::int64_t sampledByNs);

  // The sets that arrive from now on were sampled after an unknown number of sets was lost (the
  // device's FIFO was emptied): the next arrival that brings sets re-anchors the line.
  void NoteGap() { gapPending_ = true; }

  // Sets the device dropped so far, as estimated (the log tells any thread).
  std::int64_t DeviceDropped() const { return deviceDropped_; }

  static constexpr int kBuckets = 256;
  static constexpr int kMaxDrops = 256;

 private:
  struct Arrival {
    std::int64_t sets = 0;  // host set count through the transfer
    double at = 0.0;        // ns since the first arrival
  };
  struct Drop {
    std::int64_t set = 0;    // the first host set number after it
    std::int64_t total = 0;  // sets dropped before that set, this drop included
  };
  // A run of arrivals that are late against the line: how late each was, and where the sets of
  // each begin.
  struct Late {
    std::int64_t from = 0;     // the host set count before the transfer
    std::int64_t through = 0;  // and after it
    double at = 0.0;           // when it arrived
    double lateness = 0.0;
  };
  static constexpr int kRunHistory = 512;
  struct LateRun {
    double startAt = 0.0;
    int arrivals = 0;  // 0: no run
    double leastLateness = 0.0;
    std::array<Late, kRunHistory> history{};
  };

  std::int64_t DroppedBefore(std::int64_t set) const;
  double Residual(const Arrival& arrival) const;  // against the nominal line, device numbers
  double LineResidual(double k) const { return intercept_ + slope_ * k; }
  bool Keep(const Arrival& arrival);
  void Refit();
  void Publish(const Arrival& latest);
  bool WatchForDrop(const Arrival& arrival, double lateness);
  std::int64_t DropPlace(int kept) const;
  void NoteDrop(std::int64_t set, std::int64_t sets);
  bool LessenRecentDrop(const Arrival& arrival, double lateness);
  bool Reanchor(const Arrival& arrival, double lateness);

  StampLog* log_;
  double periodNs_;  // nominal

  bool started_ = false;
  std::int64_t originNs_ = 0;
  Arrival previous_;
  // The line: residual(k) = intercept + slope x k, in ns against k x periodNs_ from the origin.
  double intercept_ = 0.0;
  double slope_ = 0.0;

  std::array<Arrival, kBuckets> bucketLow_{};
  std::array<std::int64_t, kBuckets> bucketId_{};  // which bucket each slot holds; -1 none
  std::int64_t currentBucket_ = -1;

  std::array<Drop, kMaxDrops> drops_{};
  int dropCount_ = 0;
  std::int64_t droppedBeforeKept_ = 0;  // the total of the drops let go of
  double lastDropAt_ = -1.0;            // arrival time the last drop was noted at; < 0 none

  LateRun run_;
  bool gapPending_ = false;
  std::int64_t deviceDropped_ = 0;
};

}  // namespace orvex
