#include "stamp_line.h"

#include <algorithm>
#include <cmath>

namespace orvex {
namespace {

constexpr double kBucketNs = 100e6;
// The slope may stray this far from the nominal period: a crystal is a few hundred ppm off.
constexpr double kMostClockError = 1000e-6;
// A drop: every arrival at least this late against the line, for at least this long.
constexpr double kDropLatenessNs = 1e6;
constexpr double kDropConfirmNs = 20e6;
constexpr int kDropConfirmArrivals = 3;
constexpr double kSilenceShare = 2.0;
// Two arrivals came at once when the second came within this share of its sets' time after the
// first: the bus released them together (a backlog goes at bus speed).
constexpr double kAtOnceShare = 0.1;
// For this long after a drop, an early arrival lessens it.
constexpr double kDropRevisionNs = 2e9;

struct Point {
  double k = 0.0;
  double r = 0.0;
};

// (b - a) x (c - a): positive when a, b, c turn counter-clockwise.
double Cross(const Point& a, const Point& b, const Point& c) {
  return (b.k - a.k) * (c.r - a.r) - (b.r - a.r) * (c.k - a.k);
}

}  // namespace

StampLine::StampLine(StampLog& log, double nominalRate) noexcept
    : log_(&log), periodNs_(nominalRate > 0.0 ? 1e9 / nominalRate : 0.0) {
  bucketId_.fill(-1);
}

std::int64_t StampLine::DroppedBefore(std::int64_t set) const {
  for (int d = dropCount_ - 1; d >= 0; --d) {
    if (drops_[static_cast<std::size_t>(d)].set <= set) return drops_[static_cast<std::size_t>(d)].total;
  }
  return droppedBeforeKept_;
}

double StampLine::Residual(const Arrival& arrival) const {
  const double k = static_cast<double>(arrival.sets + DroppedBefore(arrival.sets));
  return arrival.at - k * periodNs_;
}

void StampLine::NoteArrival(std::int64_t setsThrough, std::int64_t arrivalNs) {
  if (periodNs_ <= 0.0 || setsThrough <= 0) return;
  if (!started_) {
    started_ = true;
    originNs_ = arrivalNs;
    previous_ = {0, 0.0};
  }
  const Arrival arrival{setsThrough, static_cast<double>(arrivalNs - originNs_)};
  const bool first = currentBucket_ < 0;
  const bool bucketClosed = Keep(arrival) && !first;
  bool moved = first || bucketClosed;
  if (!first) {
    const double k = static_cast<double>(arrival.sets + DroppedBefore(arrival.sets));
    const double lateness = Residual(arrival) - LineResidual(k);
    if (gapPending_ && Reanchor(arrival, lateness)) {
      moved = true;
    } else if (lateness < 0.0) {
      // Never earlier than the line: the line comes down to it at once (or a drop just taken
      // was smaller), and the next fit takes it in.
      if (LessenRecentDrop(arrival, lateness)) {
        Refit();
      } else {
        intercept_ += lateness;
      }
      run_.arrivals = 0;
      moved = true;
    } else if (WatchForDrop(arrival, lateness)) {
      moved = true;
    }
  }
  gapPending_ = false;
  if (first || bucketClosed) Refit();
  if (moved) Publish(arrival);
  previous_ = arrival;
}

void StampLine::NoteStartBound(std::int64_t sampledByNs) {
  if (periodNs_ <= 0.0 || started_) return;
  started_ = true;
  originNs_ = sampledByNs;
  previous_ = {0, 0.0};
  Keep(previous_);
  Refit();
  Publish(previous_);
}

// The first arrival after a gap the stream was told of: the sets it brings, from the previous
// arrival's count on, came that much later than the line says. True when sets were lost (the
// line is refitted).
bool StampLine::Reanchor(const Arrival& arrival, double lateness) {
  run_.arrivals = 0;
  const auto sets = static_cast<std::int64_t>(std::llround(lateness / (periodNs_ + slope_)));
  if (sets <= 0) return false;
  NoteDrop(previous_.sets, sets);
  lastDropAt_ = arrival.at;
  Refit();
  return true;
}

// The arrival goes into its bucket (the bucket keeps its earliest): true when it opens a new one.
bool StampLine::Keep(const Arrival& arrival) {
  const auto id = static_cast<std::int64_t>(arrival.at / kBucketNs);
  const auto slot = static_cast<std::size_t>(id % kBuckets);
  if (id != currentBucket_) {
    currentBucket_ = id;
    bucketId_[slot] = id;
    bucketLow_[slot] = arrival;
    return true;
  }
  if (Residual(arrival) < Residual(bucketLow_[slot])) bucketLow_[slot] = arrival;
  return false;
}

void StampLine::Refit() {
  std::array<Point, kBuckets> points;
  std::size_t count = 0;
  for (std::int64_t id = std::max<std::int64_t>(0, currentBucket_ - kBuckets + 1); id <= currentBucket_; ++id) {
    const auto slot = static_cast<std::size_t>(id % kBuckets);
    if (bucketId_[slot] != id) continue;
    const Arrival& low = bucketLow_[slot];
    points[count++] = {static_cast<double>(low.sets + DroppedBefore(low.sets)), Residual(low)};
  }
  if (count == 0) return;

  // The lower hull, left to right (set numbers rise with the buckets; of equal ones the lowest).
  std::array<Point, kBuckets> hull;
  std::size_t size = 0;
  double sumK = 0.0;
  for (std::size_t p = 0; p < count; ++p) {
    const Point& point = points[p];
    sumK += point.k;
    if (size > 0 && point.k <= hull[size - 1].k) {
      if (point.r < hull[size - 1].r) --size;
      else continue;
    }
    while (size >= 2 && Cross(hull[size - 2], hull[size - 1], point) <= 0.0) --size;
    hull[size++] = point;
  }
  if (size >= 2) {
    const double meanK = sumK / static_cast<double>(count);
    std::size_t edge = 0;
    while (edge + 2 < size && hull[edge + 1].k < meanK) ++edge;
    const Point& a = hull[edge];
    const Point& b = hull[edge + 1];
    const double most = kMostClockError * periodNs_;
    slope_ = std::clamp((b.r - a.r) / (b.k - a.k), -most, most);
  }
  // Under every point: through the lowest at that slope.
  double intercept = points[0].r - slope_ * points[0].k;
  for (std::size_t p = 1; p < count; ++p) intercept = std::min(intercept, points[p].r - slope_ * points[p].k);
  intercept_ = intercept;
}

void StampLine::Publish(const Arrival& latest) {
  const double k = static_cast<double>(latest.sets + DroppedBefore(latest.sets));
  const double sinceOrigin = k * periodNs_ + LineResidual(k);
  log_->PublishLine(TimeLine{k, originNs_ + std::llround(sinceOrigin), periodNs_ + slope_});
}

// True when the arrival confirmed a drop (the line is refitted).
bool StampLine::WatchForDrop(const Arrival& arrival, double lateness) {
  if (lateness < kDropLatenessNs) {
    run_.arrivals = 0;
    return false;
  }
  // After a silence (no arrival for much longer than the transfer took to fill) the run starts
  // again: an arrival before it tells nothing of the sets after it.
  const double gap = arrival.at - previous_.at;
  const double filling = static_cast<double>(arrival.sets - previous_.sets) * periodNs_;
  if (run_.arrivals > 0 && gap > kSilenceShare * filling + kDropConfirmNs / 2) run_.arrivals = 0;
  if (run_.arrivals == 0) {
    run_.startAt = arrival.at;
    run_.leastLateness = lateness;
  }
  if (run_.arrivals < kRunHistory) {
    run_.history[static_cast<std::size_t>(run_.arrivals)] = {previous_.sets, arrival.sets, arrival.at, lateness};
  }
  ++run_.arrivals;
  run_.leastLateness = std::min(run_.leastLateness, lateness);
  if (arrival.at - run_.startAt < kDropConfirmNs || run_.arrivals < kDropConfirmArrivals) return false;
  const int kept = std::min(run_.arrivals, kRunHistory);
  run_.arrivals = 0;
  const auto sets = static_cast<std::int64_t>(std::llround(run_.leastLateness / (periodNs_ + slope_)));
  if (sets <= 0) return false;
  const std::int64_t at = DropPlace(kept);
  NoteDrop(at, sets);
  lastDropAt_ = arrival.at;
  Refit();
  return true;
}

// Where the drop of the run just confirmed lies (its first host set after it), from the `kept`
// arrivals of its history. A FIFO that overflows keeps its oldest sets: after the silence of a
// stalled bus the run begins with that backlog, which comes in a burst when the bus takes data
// again (arrivals at once, each far faster than its sets are sampled); the sets after the drop
// then come as they are sampled, one by one or a few at once (a moderated interrupt completes
// them together). So the drop lies after the run's first burst, once that burst ends as late as
// the sets after the drop: within 1 ms, the last transfer's own sets' time and the burst's
// length of the run's least lateness (the bus took data again as the drop ended, and the
// backlog took that long to come). A burst that ends later still was cut short (the reader was
// held up within the backlog): the backlog goes on with the next group of arrivals at once.
// Without a burst (a run that begins with a lone arrival), the drop lies before the first
// arrival within 1 ms of the least lateness. A reader held up past the first sets after the
// drop gets them in the backlog's burst, and nothing in the arrivals tells them from it: the
// drop is then placed after them.
std::int64_t StampLine::DropPlace(int kept) const {
  auto history = [this](int a) -> const Late& { return run_.history[static_cast<std::size_t>(a)]; };
  auto filling = [this](const Late& late) { return static_cast<double>(late.through - late.from) * periodNs_; };
  auto atOnce = [&](int a) { return history(a).at - history(a - 1).at < kAtOnceShare * filling(history(a)); };
  auto groupEnd = [&](int start) {
    int end = start;
    while (end + 1 < kept && atOnce(end + 1)) ++end;
    return end;
  };
  int first = 0;  // the first arrival within 1 ms of the least lateness
  while (first < kept && history(first).lateness > run_.leastLateness + kDropLatenessNs) ++first;
  if (first == kept) return history(0).from;
  int start = 0;
  int end = groupEnd(start);
  if (end == start) return history(first).from;
  while (end < first) {
    const Late& last = history(end);
    const double allowed = kDropLatenessNs + filling(last) + (last.at - history(start).at);
    if (last.lateness <= run_.leastLateness + allowed) break;
    start = end + 1;
    end = groupEnd(start);
  }
  return history(end).through;
}

void StampLine::NoteDrop(std::int64_t set, std::int64_t sets) {
  if (dropCount_ > 0) set = std::max(set, drops_[static_cast<std::size_t>(dropCount_ - 1)].set);
  const std::int64_t total = DroppedBefore(set) + sets;
  if (dropCount_ > 0 && drops_[static_cast<std::size_t>(dropCount_ - 1)].set >= set) {
    drops_[static_cast<std::size_t>(dropCount_ - 1)].total = total;  // at the same place again
  } else {
    if (dropCount_ == kMaxDrops) {
      droppedBeforeKept_ = drops_[0].total;
      std::copy(drops_.begin() + 1, drops_.end(), drops_.begin());
      --dropCount_;
    }
    drops_[static_cast<std::size_t>(dropCount_++)] = {set, total};
  }
  log_->NoteDeviceDrop(set, total);
  deviceDropped_ = total;
}

// An arrival earlier than the line soon after a drop: the drop was smaller than first taken
// (its run's least lateness held a latency). True when the drop was lessened.
bool StampLine::LessenRecentDrop(const Arrival& arrival, double lateness) {
  if (lastDropAt_ < 0.0 || arrival.at - lastDropAt_ > kDropRevisionNs || dropCount_ == 0) return false;
  Drop& drop = drops_[static_cast<std::size_t>(dropCount_ - 1)];
  if (arrival.sets < drop.set) return false;
  const std::int64_t before = dropCount_ > 1 ? drops_[static_cast<std::size_t>(dropCount_ - 2)].total : droppedBeforeKept_;
  const auto early = static_cast<std::int64_t>(std::llround(-lateness / (periodNs_ + slope_)));
  const std::int64_t lessen = std::min(early, drop.total - before);
  if (lessen <= 0) return false;
  drop.total -= lessen;
  log_->ReviseDeviceDrop(drop.total);
  deviceDropped_ = drop.total;
  return true;
}

}  // namespace orvex
