#include "ring_exchange.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "orvex.h"

namespace orvex {
namespace {

using Lock = std::unique_lock<std::mutex>;

// With freeLock held.
std::int32_t UnreadSets(const DeviceRecord& record) {
  return kRingLength - record.freeCount.load(std::memory_order_relaxed) - record.claimedSets;
}

std::int32_t Advance(std::int32_t place, std::int32_t by) {
  const std::int64_t moved = static_cast<std::int64_t>(place) + by;
  return static_cast<std::int32_t>(moved % kRingLength);
}

void StoreFree(DeviceRecord& record, std::int32_t free) {
  // Release: the decoder, reading freeCount without the lock, sees the places given back only
  // after every copy out of them has ended.
  record.freeCount.store(free, std::memory_order_release);
}

// The channels that every set of places [from, from + length) carries, and those that any does.
struct CarriedChannels {
  std::uint8_t byAll = 0xFF;
  std::uint8_t byAny = 0;
};

CarriedChannels CarriedBy(const DeviceRecord& record, std::int32_t from, std::int32_t length) {
  CarriedChannels carried;
  const std::uint8_t* channels = &record.setChannels[from];
  for (std::int32_t at = 0; at < length; ++at) {
    carried.byAll &= channels[at];
    carried.byAny |= channels[at];
  }
  return carried;
}

// One channel's places [from, from + length) into `destination`; a place whose set does not
// carry the channel gives quiet NaN, not what an earlier acquisition left in the ring.
void CopyChannel(const DeviceRecord& record, int channel, CarriedChannels carried, std::int32_t from,
                 std::int32_t length, float* destination) {
  const auto bit = static_cast<std::uint8_t>(1u << channel);
  const float* ring = &record.rings[channel][from];
  const auto size = static_cast<std::size_t>(length);
  if ((carried.byAll & bit) != 0) {
    std::memcpy(destination, ring, size * sizeof(float));
  } else if ((carried.byAny & bit) == 0) {
    std::fill_n(destination, size, std::numeric_limits<float>::quiet_NaN());
  } else {
    const std::uint8_t* channels = &record.setChannels[from];
    for (std::size_t at = 0; at < size; ++at) {
      destination[at] = (channels[at] & bit) != 0 ? ring[at] : std::numeric_limits<float>::quiet_NaN();
    }
  }
}

// Places [from, from + length) of every channel in `mask`, the j-th selected channel's into its
// block `j x count` floats into data, `offset` floats along.
void CopyPiece(const DeviceRecord& record, std::uint8_t mask, std::int32_t from, std::int32_t length,
               float* data, std::int32_t count, std::int32_t offset) {
  if (length <= 0) return;
  const CarriedChannels carried = CarriedBy(record, from, length);
  std::size_t block = 0;
  for (int channel = 0; channel < kChannels; ++channel) {
    if ((mask & (1u << channel)) == 0) continue;
    float* destination = data + block * static_cast<std::size_t>(count) + static_cast<std::size_t>(offset);
    CopyChannel(record, channel, carried, from, length, destination);
    ++block;
  }
}

// Sets [from, from + count) of the channels in mask, in one piece or two where they run past
// the rings' end.
void CopySets(const DeviceRecord& record, std::uint8_t mask, std::int32_t from, std::int32_t count, float* data) {
  if (count <= 0 || mask == 0) return;
  const std::int32_t tail = kRingLength - from;
  if (tail >= count) {
    CopyPiece(record, mask, from, count, data, count, 0);
  } else {
    CopyPiece(record, mask, from, tail, data, count, 0);
    CopyPiece(record, mask, 0, count - tail, data, count, tail);
  }
}

void EndWaitsLocked(DeviceRecord& record) {
  ++record.waitEndings;
  record.setsPublished.notify_all();
}

// Waits, with freeLock held, until no GetAi copies out of the rings.
void AwaitNoCopy(DeviceRecord& record, Lock& lock) {
  record.claimEnded.wait(lock, [&] { return record.claimedSets == 0; });
}

}  // namespace

void ReservePlaces(DeviceRecord& record, std::int32_t places) {
  // Only the decoder lowers freeCount, so a value read now is still there when it writes.
  if (places <= record.freeCount.load(std::memory_order_acquire)) return;
  Lock lock(record.freeLock);
  // The free places follow the write position; after them come the sets being copied (if any),
  // then the unread ones. So the decoder can take over unread sets only once no copy stands
  // between them and it: it waits for that copy (a memcpy) to end.
  for (;;) {
    const std::int32_t free = record.freeCount.load(std::memory_order_relaxed);
    if (places <= free) return;
    if (record.claimedSets > 0) {
      record.claimEnded.wait(lock);
      continue;
    }
    const std::int32_t lost = std::min(places - free, UnreadSets(record));
    record.readPos = Advance(record.readPos, lost);
    StoreFree(record, free + lost);
    record.overwrittenSets.fetch_add(lost, std::memory_order_relaxed);
    return;
  }
}

void PublishSets(DeviceRecord& record, std::int64_t sets) {
  if (sets <= 0) return;
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(record.freeLock);
    const std::int32_t free = record.freeCount.load(std::memory_order_relaxed);
    StoreFree(record, static_cast<std::int32_t>(std::max<std::int64_t>(free - sets, 0)));
    wake = record.sleepingCalls > 0 && static_cast<std::uint32_t>(UnreadSets(record)) >= record.setsAwaited;
  }
  if (wake) record.setsPublished.notify_all();
}

std::int32_t TakeSets(DeviceRecord& record, std::uint32_t count, std::uint8_t mask, float* data,
                      std::int32_t timeoutMs, Taker taker) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  Lock lock(record.freeLock);
  const std::uint64_t waitEndingsAtStart = record.waitEndings;
  auto mayTake = [&] {
    return record.claimedSets == 0 && (taker == Taker::kCalibration || !record.calibrationOwnsRings) &&
           static_cast<std::uint32_t>(UnreadSets(record)) >= count;
  };
  auto waitOver = [&] {
    return record.closing.load() || record.waitEndings != waitEndingsAtStart || !record.moreSetsMayCome || mayTake();
  };
  if (!waitOver() && timeoutMs > 0) {
    ++record.sleepingCalls;
    record.setsAwaited = record.sleepingCalls == 1 ? count : std::min(record.setsAwaited, count);
    record.setsPublished.wait_until(lock, deadline, waitOver);
    if (--record.sleepingCalls == 0) record.setsAwaited = 0;
  }
  if (record.closing.load()) return ORVEX_ERR_NOT_OPEN;
  if (!mayTake()) return ORVEX_ERR_TIMEOUT;

  // Claimed: the sets are no longer unread, and their places are not yet free.
  const auto sets = static_cast<std::int32_t>(count);
  const std::int32_t from = record.readPos;
  record.claimedSets = sets;
  record.readPos = Advance(from, sets);
  lock.unlock();
  CopySets(record, mask, from, sets, data);
  lock.lock();
  record.claimedSets = 0;
  const std::int32_t free = record.freeCount.load(std::memory_order_relaxed) + sets;
  StoreFree(record, free);
  const bool othersWait = record.sleepingCalls > 0;
  lock.unlock();
  record.claimEnded.notify_all();
  if (othersWait) record.setsPublished.notify_all();
  return free;
}

void EndWaits(DeviceRecord& record) {
  std::lock_guard<std::mutex> guard(record.freeLock);
  EndWaitsLocked(record);
}

void StreamGoesOn(DeviceRecord& record) {
  std::lock_guard<std::mutex> guard(record.freeLock);
  record.moreSetsMayCome = true;
}

void StreamEnded(DeviceRecord& record) {
  std::lock_guard<std::mutex> guard(record.freeLock);
  record.moreSetsMayCome = false;
  EndWaitsLocked(record);
}

void MarkClosing(DeviceRecord& record) {
  std::lock_guard<std::mutex> guard(record.freeLock);
  record.closing.store(true);
  EndWaitsLocked(record);
}

void EmptyRings(DeviceRecord& record) {
  Lock lock(record.freeLock);
  AwaitNoCopy(record, lock);
  record.readPos = Advance(record.readPos, UnreadSets(record));
  StoreFree(record, kRingLength);
  record.overwrittenSets.store(0);
}

void ResetRings(DeviceRecord& record) {
  Lock lock(record.freeLock);
  AwaitNoCopy(record, lock);
  record.readPos = 0;
  StoreFree(record, kRingLength);
  record.overwrittenSets.store(0);
}

void OwnRingsForCalibration(DeviceRecord& record, bool owned) {
  {
    std::lock_guard<std::mutex> guard(record.freeLock);
    record.calibrationOwnsRings = owned;
  }
  record.setsPublished.notify_all();
}

}  // namespace orvex
