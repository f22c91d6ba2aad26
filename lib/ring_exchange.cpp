#include "ring_exchange.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>


namespace orvex {
namespace {

std::int32_t Advance(std::int32_t place, std::int32_t by) {
  const std::int64_t moved = static_cast<std::int64_t>(place) + by;
  return static_cast<std::int32_t>(moved % kRingLength);
}

// The channels that every set of a run of places carries, and those that any does.
struct CarriedBy {
  std::uint8_t all = 0xFF;
  std::uint8_t any = 0;
};

CarriedBy CarriedByRun(const std::uint8_t* marks, std::int32_t length) {
  CarriedBy carried;
  for (std::int32_t at = 0; at < length; ++at) {
    carried.all &= marks[at];
    carried.any |= marks[at];
  }
  return carried;
}

// One channel's run of `length` places into `destination`; a place whose set does not carry the
// channel gives quiet NaN, not what an earlier acquisition left in the ring.
void CopyChannel(const float* ring, const std::uint8_t* marks, int channel, CarriedBy carried, std::int32_t length,
                 float* destination) {
  const auto bit = static_cast<std::uint8_t>(1u << channel);
  const auto size = static_cast<std::size_t>(length);
  if ((carried.all & bit) != 0) {
    std::memcpy(destination, ring, size * sizeof(float));
  } else if ((carried.any & bit) == 0) {
    std::fill_n(destination, size, std::numeric_limits<float>::quiet_NaN());
  } else {
    for (std::size_t at = 0; at < size; ++at) {
      destination[at] = (marks[at] & bit) != 0 ? ring[at] : std::numeric_limits<float>::quiet_NaN();
    }
  }
}

}  // namespace

void RingExchange::AdviseHugePages() {
  constexpr std::uintptr_t kHugePageBytes = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(&values_[0][0]);
  const std::uintptr_t first = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const std::uintptr_t end = (start + sizeof values_) & ~(kHugePageBytes - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

// With the lock held.
std::int32_t RingExchange::UnreadSets() const {
  return kRingLength - freeCount_.load(std::memory_order_relaxed) - claimedSets_;
}

void RingExchange::StoreFree(std::int32_t free) {
  // Release: the decoder, reading freeCount without the lock, sees the places given back only
  // after every copy out of them has ended.
  freeCount_.store(free, std::memory_order_release);
}

// Places [from, from + length) of every channel in `mask`, the j-th selected channel's into its
// block `j x count` floats into data, `offset` floats along.
void RingExchange::CopyPiece(std::uint8_t mask, std::int32_t from, std::int32_t length, float* data,
                             std::int32_t count, std::int32_t offset) const {
  if (length <= 0) return;
  const std::uint8_t* marks = &setChannels_[from];
  const CarriedBy carried = CarriedByRun(marks, length);
  std::size_t block = 0;
  for (int channel = 0; channel < kChannels; ++channel) {
    if ((mask & (1u << channel)) == 0) continue;
    float* destination = data + block * static_cast<std::size_t>(count) + static_cast<std::size_t>(offset);
    CopyChannel(&values_[channel][from], marks, channel, carried, length, destination);
    ++block;
  }
}

// Sets [from, from + count) of the channels in mask, in one piece or two where they run past
// the rings' end.
void RingExchange::CopySets(std::uint8_t mask, std::int32_t from, std::int32_t count, float* data) const {
  if (count <= 0 || mask == 0) return;
  const std::int32_t tail = kRingLength - from;
  if (tail >= count) {
    CopyPiece(mask, from, count, data, count, 0);
  } else {
    CopyPiece(mask, from, tail, data, count, 0);
    CopyPiece(mask, 0, count - tail, data, count, tail);
  }
}

void RingExchange::EndWaitsLocked() {
  ++waitEndings_;
  setsPublished_.notify_all();
}

// Waits, with the lock held, until no GetAi copies out of the rings.
void RingExchange::AwaitNoCopy(Lock& lock) {
  claimEnded_.wait(lock, [&] { return claimedSets_ == 0; });
}

void RingExchange::ReservePlaces(std::int32_t places, std::atomic<std::int64_t>& overwritten) {
  // Only the decoder lowers freeCount, so a value read now is still there when it writes.
  if (HasFree(places)) return;
  Lock lock(lock_);
  // The free places follow the write position; after them come the sets being copied (if any),
  // then the unread ones. So the decoder can take over unread sets only once no copy stands
  // between them and it: it waits for that copy (a memcpy) to end.
  for (;;) {
    const std::int32_t free = freeCount_.load(std::memory_order_relaxed);
    if (places <= free) return;
    if (claimedSets_ > 0) {
      claimEnded_.wait(lock);
      continue;
    }
    const std::int32_t lost = std::min(places - free, UnreadSets());
    readPos_ = Advance(readPos_, lost);
    readSet_ += lost;
    StoreFree(free + lost);
    overwritten.fetch_add(lost, std::memory_order_relaxed);
    return;
  }
}

void RingExchange::PublishSets(std::int64_t sets) {
  if (sets <= 0) return;
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const std::int32_t free = freeCount_.load(std::memory_order_relaxed);
    StoreFree(static_cast<std::int32_t>(std::max<std::int64_t>(free - sets, 0)));
    wake = sleepingCalls_ > 0 && static_cast<std::uint32_t>(UnreadSets()) >= setsAwaited_;
  }
  if (wake) setsPublished_.notify_all();
}

RingExchange::Take RingExchange::TakeSets(std::uint32_t count, std::uint8_t mask, float* data, std::int32_t timeoutMs,
                                          const TakeGate& gate, StampLog::Stamp* stamp) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  Lock lock(lock_);
  const std::uint64_t waitEndingsAtStart = waitEndings_;
  auto setsThere = [&] { return claimedSets_ == 0 && static_cast<std::uint32_t>(UnreadSets()) >= count; };
  auto waitOver = [&] {
    const TakeGate::Terms terms = gate.Now();
    return terms.refused || waitEndings_ != waitEndingsAtStart || !terms.moreMayCome || (terms.mayTake && setsThere());
  };
  if (!waitOver() && timeoutMs > 0) {
    ++sleepingCalls_;
    setsAwaited_ = sleepingCalls_ == 1 ? count : std::min(setsAwaited_, count);
    setsPublished_.wait_until(lock, deadline, waitOver);
    if (--sleepingCalls_ == 0) setsAwaited_ = 0;
  }
  const TakeGate::Terms terms = gate.Now();
  if (terms.refused) return {Take::Outcome::kRefused, 0};
  if (!terms.mayTake || !setsThere()) return {Take::Outcome::kNotTaken, 0};

  // Claimed: the sets are no longer unread, and their places are not yet free.
  const auto sets = static_cast<std::int32_t>(count);
  const std::int32_t from = readPos_;
  claimedSets_ = sets;
  readPos_ = Advance(from, sets);
  if (stamp != nullptr) *stamp = stamps_ != nullptr ? stamps_->ClaimStamp(readSet_) : StampLog::Stamp{readSet_, 0};
  readSet_ += sets;
  lock.unlock();
  CopySets(mask, from, sets, data);
  lock.lock();
  claimedSets_ = 0;
  const std::int32_t free = freeCount_.load(std::memory_order_relaxed) + sets;
  StoreFree(free);
  const bool othersWait = sleepingCalls_ > 0;
  lock.unlock();
  claimEnded_.notify_all();
  if (othersWait) setsPublished_.notify_all();
  return {Take::Outcome::kTaken, free};
}

int RingExchange::SleepingTakes() {
  std::lock_guard<std::mutex> guard(lock_);
  return sleepingCalls_;
}

void RingExchange::EndWaits() {
  std::lock_guard<std::mutex> guard(lock_);
  EndWaitsLocked();
}

void RingExchange::Recheck() {
  // Taking the lock orders a gate's new answer before every later look at it: a take that read
  // the old answer is already waiting on the condition, and this notification wakes it.
  { std::lock_guard<std::mutex> guard(lock_); }
  setsPublished_.notify_all();
}

void RingExchange::DropUnread(std::atomic<std::int64_t>& overwritten) {
  Lock lock(lock_);
  AwaitNoCopy(lock);
  readSet_ += UnreadSets();
  readPos_ = Advance(readPos_, UnreadSets());
  StoreFree(kRingLength);
  overwritten.store(0);
}

void RingExchange::Reset() {
  Lock lock(lock_);
  AwaitNoCopy(lock);
  readSet_ += UnreadSets();
  readPos_ = 0;
  StoreFree(kRingLength);
}

void RingExchange::RestartStamps(std::int64_t realtimeOffsetNs) {
  std::lock_guard<std::mutex> guard(lock_);
  if (stamps_ != nullptr) stamps_->Restart(realtimeOffsetNs);
  readSet_ = -UnreadSets();
}

}  // namespace orvex
