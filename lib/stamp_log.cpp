#include "stamp_log.h"

#include <cmath>
#include <limits>

namespace orvex {
namespace {

// A reader whose lookup the writer overtook by more than a row looks again; after this many
// tries it takes what it found (only a reader stalled for many transfers gets there).
constexpr int kLookupTries = 4;

}  // namespace

// --- PublishedRows ------------------------------------------------------------------------------

template <typename Key, std::size_t kCapacity>
void PublishedRows<Key, kCapacity>::Append(Key key, std::int64_t value) {
  const std::uint64_t at = count_.load(std::memory_order_relaxed);
  if (at > 0 && Read(at - 1).key == key) {  // the same place again: one row says it all
    slots_[(at - 1) % kCapacity].value.store(value, std::memory_order_release);
    return;
  }
  writing_.store(at + 1, std::memory_order_relaxed);
  // Release: a reader that sees a value of the new row also sees the mark that it is written.
  Slot& slot = slots_[at % kCapacity];
  slot.key.store(key, std::memory_order_release);
  slot.value.store(value, std::memory_order_release);
  count_.store(at + 1, std::memory_order_release);
}

template <typename Key, std::size_t kCapacity>
void PublishedRows<Key, kCapacity>::ReviseLast(std::int64_t value) {
  const std::uint64_t count = count_.load(std::memory_order_relaxed);
  if (count > 0) slots_[(count - 1) % kCapacity].value.store(value, std::memory_order_release);
}

template <typename Key, std::size_t kCapacity>
void PublishedRows<Key, kCapacity>::Clear() {
  count_.store(0, std::memory_order_release);
  writing_.store(0, std::memory_order_relaxed);
}

template <typename Key, std::size_t kCapacity>
typename PublishedRows<Key, kCapacity>::Row PublishedRows<Key, kCapacity>::Read(std::uint64_t at) const {
  const Slot& slot = slots_[at % kCapacity];
  return {slot.key.load(std::memory_order_acquire), slot.value.load(std::memory_order_acquire)};
}

template <typename Key, std::size_t kCapacity>
typename PublishedRows<Key, kCapacity>::Found PublishedRows<Key, kCapacity>::Find(Key key) const {
  Found found;
  for (int attempt = 0; attempt < kLookupTries; ++attempt) {
    const std::uint64_t count = count_.load(std::memory_order_acquire);
    if (count == 0) return {};
    const std::uint64_t oldest = count > kCapacity - 1 ? count - (kCapacity - 1) : 0;
    // The last row in [oldest, count) whose key is at most `key`, by bisection.
    std::uint64_t low = oldest, high = count;
    while (low < high) {
      const std::uint64_t middle = low + (high - low) / 2;
      if (Read(middle).key <= key) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    found = {};
    found.any = true;
    found.before = low == oldest;
    found.dropped = oldest > 0;
    const std::uint64_t at = found.before ? oldest : low - 1;
    found.at = Read(at);
    found.position = at;
    // Valid when the writer has not begun to overwrite the oldest row read meanwhile (the rows
    // were read with acquire: a row overwritten shows in the mark).
    if (writing_.load(std::memory_order_relaxed) <= count + 1) break;
  }
  return found;
}

template <typename Key, std::size_t kCapacity>
std::int64_t PublishedRows<Key, kCapacity>::ValueAt(Key key) const {
  const Found found = Find(key);
  return found.before && !found.dropped ? 0 : found.at.value;
}

template class PublishedRows<std::int64_t, StampLog::kLossRows>;
template class PublishedRows<std::int64_t, StampLog::kDropRows>;
template class PublishedRows<std::int64_t, StampLog::kOffsetRows>;

// --- StampLog ----------------------------------------------------------------------------------

void StampLog::Restart(std::int64_t realtimeOffsetNs) {
  hostLosses_.Clear();
  deviceDrops_.Clear();
  realtimeOffsets_.Clear();
  deviceDropped_.store(0, std::memory_order_relaxed);
  PublishLine(TimeLine{});
  const std::uint64_t version = stepsVersion_.load(std::memory_order_relaxed);
  stepsVersion_.store(version + 1, std::memory_order_relaxed);
  stepsTold_.store(0, std::memory_order_release);
  lastStepNs_.store(0, std::memory_order_release);
  lastStepSet_.store(-1, std::memory_order_release);
  stepsVersion_.store(version + 2, std::memory_order_release);
  NoteRealtimeOffset(std::numeric_limits<std::int64_t>::min(), realtimeOffsetNs);
}

void StampLog::NoteHostLoss(std::int64_t ringSet, std::int64_t lostTotal) { hostLosses_.Append(ringSet, lostTotal); }

void StampLog::NoteDeviceDrop(std::int64_t set, std::int64_t droppedTotal) {
  deviceDrops_.Append(set, droppedTotal);
  deviceDropped_.store(droppedTotal, std::memory_order_relaxed);
}

void StampLog::ReviseDeviceDrop(std::int64_t droppedTotal) {
  deviceDrops_.ReviseLast(droppedTotal);
  deviceDropped_.store(droppedTotal, std::memory_order_relaxed);
}

void StampLog::PublishLine(const TimeLine& line) {
  // A sequence lock whose fields are atomics: stored with release after the odd count, so that a
  // reader that sees any of the new values also sees the count move on.
  const std::uint64_t version = lineVersion_.load(std::memory_order_relaxed);
  lineVersion_.store(version + 1, std::memory_order_relaxed);
  lineSet_.store(line.set, std::memory_order_release);
  lineTimeNs_.store(line.timeNs, std::memory_order_release);
  linePeriodNs_.store(line.periodNs, std::memory_order_release);
  lineVersion_.store(version + 2, std::memory_order_release);
}

TimeLine StampLog::LiveLine() const {
  for (;;) {
    const std::uint64_t before = lineVersion_.load(std::memory_order_acquire);
    TimeLine line{lineSet_.load(std::memory_order_acquire), lineTimeNs_.load(std::memory_order_acquire),
                  linePeriodNs_.load(std::memory_order_acquire)};
    if ((before & 1u) == 0 && lineVersion_.load(std::memory_order_relaxed) == before) return line;
  }
}

void StampLog::NoteRealtimeOffset(std::int64_t fromNs, std::int64_t offsetNs) {
  const bool first = !realtimeOffsets_.Find(std::numeric_limits<std::int64_t>::max()).any;
  if (first) offsetTold_ = offsetNs;  // before any claim: the offset the first stamps are on
  realtimeOffsets_.Append(fromNs, offsetNs);
}

StampLog::Stamp StampLog::StampOf(std::int64_t ringSet) const {
  Stamp stamp;
  stamp.set = ringSet + hostLosses_.ValueAt(ringSet);
  const std::int64_t deviceSet = stamp.set + deviceDrops_.ValueAt(stamp.set);
  const TimeLine line = LiveLine();
  if (line.periodNs <= 0.0) return stamp;
  const std::int64_t monotonicNs = std::llround(line.TimeAt(static_cast<double>(deviceSet)));
  const auto offset = realtimeOffsets_.Find(monotonicNs);
  stamp.realtimeOffsetNs = offset.any ? offset.at.value : 0;
  stamp.timeNs = monotonicNs + stamp.realtimeOffsetNs;
  stamp.clockSteps = offset.any ? static_cast<std::int64_t>(offset.position) : 0;
  return stamp;
}

StampLog::Stamp StampLog::ClaimStamp(std::int64_t ringSet) {
  const Stamp stamp = StampOf(ringSet);
  if (stamp.timeNs == 0 || stamp.clockSteps <= stepsTold_.load(std::memory_order_relaxed)) return stamp;
  const std::int64_t offsetNs = stamp.realtimeOffsetNs;
  const std::uint64_t version = stepsVersion_.load(std::memory_order_relaxed);
  stepsVersion_.store(version + 1, std::memory_order_relaxed);
  stepsTold_.store(stamp.clockSteps, std::memory_order_release);
  lastStepNs_.store(offsetNs - offsetTold_, std::memory_order_release);
  lastStepSet_.store(stamp.set, std::memory_order_release);
  stepsVersion_.store(version + 2, std::memory_order_release);
  offsetTold_ = offsetNs;
  return stamp;
}

StampLog::ClockSteps StampLog::StepsHandedOut() const {
  for (;;) {
    const std::uint64_t before = stepsVersion_.load(std::memory_order_acquire);
    const ClockSteps steps{stepsTold_.load(std::memory_order_acquire), lastStepNs_.load(std::memory_order_acquire),
                           lastStepSet_.load(std::memory_order_acquire)};
    if ((before & 1u) == 0 && stepsVersion_.load(std::memory_order_relaxed) == before) return steps;
  }
}

}  // namespace orvex
