// GetAi, GetAiOverwritten and GetAiTransferErrors.
#include "retrieval.h"

#include <chrono>
#include <cstring>

#include "orvex.h"

namespace orvex {
namespace {

std::uint32_t UnreadSets(const DeviceRecord& record) {
  // Acquire: the ring values of every set counted here are visible.
  return static_cast<std::uint32_t>(kRingLength - record.freeCount.load(std::memory_order_acquire));
}

// Places [from, from + length) of every channel in `mask`, the j-th selected channel's into its
// block `j x count` floats into data, `offset` floats along.
void CopyPiece(const DeviceRecord& record, std::uint8_t mask, std::int32_t from, std::int32_t length,
               float* data, std::int32_t count, std::int32_t offset) {
  if (length <= 0) return;
  std::size_t block = 0;
  for (int channel = 0; channel < kChannels; ++channel) {
    if ((mask & (1u << channel)) == 0) continue;
    float* destination = data + block * static_cast<std::size_t>(count) + static_cast<std::size_t>(offset);
    std::memcpy(destination, &record.rings[channel][from], static_cast<std::size_t>(length) * sizeof(float));
    ++block;
  }
}

}  // namespace

bool WaitForSets(DeviceRecord& record, std::uint32_t sets, std::int32_t timeoutMs) {
  const auto start = std::chrono::steady_clock::now();
  if (UnreadSets(record) >= sets) return true;
  if (timeoutMs <= 0) return false;
  const auto deadline = start + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> lock(record.freeLock);
  record.setsAwaited = sets;
  const bool arrived =
      record.setsPublished.wait_until(lock, deadline, [&] { return UnreadSets(record) >= sets; });
  record.setsAwaited = 0;
  return arrived;
}

std::int32_t TakeSets(DeviceSlot& slot, std::int32_t count, std::uint8_t mask, float* data) {
  DeviceRecord& record = *slot.record;
  const std::int32_t tail = kRingLength - slot.readPos;
  if (count > 0 && mask != 0) {
    if (tail >= count) {
      CopyPiece(record, mask, slot.readPos, count, data, count, 0);
    } else {
      // The block runs past the rings' end (a readPos of 2,000,000 gives an empty first piece).
      CopyPiece(record, mask, slot.readPos, tail, data, count, 0);
      CopyPiece(record, mask, 0, count - tail, data, count, tail);
    }
  }
  slot.readPos = tail >= count ? slot.readPos + count : count - tail;
  {
    std::lock_guard<std::mutex> guard(record.freeLock);
    record.freeCount.store(record.freeCount.load(std::memory_order_relaxed) + count,
                           std::memory_order_relaxed);
  }
  return record.freeCount.load(std::memory_order_acquire);
}

}  // namespace orvex

using namespace orvex;

extern "C" ORVEX_API int32_t GetAi(int32_t index, int32_t count, int32_t mask, float* data, int32_t timeoutMs) {
  DeviceSlot* slot = OpenSlotAt(index);
  if (slot == nullptr) return ORVEX_ERR_NOT_OPEN;
  const auto channels = static_cast<std::uint8_t>(mask & 0xFF);
  if (data == nullptr && count > 0 && channels != 0) return ORVEX_ERR_INVALID_ARGUMENT;
  if (!WaitForSets(*slot->record, static_cast<std::uint32_t>(count), timeoutMs)) return ORVEX_ERR_TIMEOUT;
  return TakeSets(*slot, count, channels, data);
}

extern "C" ORVEX_API int64_t GetAiOverwritten(int32_t index) {
  DeviceSlot* slot = OpenSlotAt(index);
  if (slot == nullptr) return ORVEX_ERR_NOT_OPEN;
  return slot->record->overwrittenSets.load(std::memory_order_relaxed);
}

extern "C" ORVEX_API int64_t GetAiTransferErrors(int32_t index) {
  DeviceSlot* slot = OpenSlotAt(index);
  if (slot == nullptr) return ORVEX_ERR_NOT_OPEN;
  return slot->record->failedTransfers.load(std::memory_order_relaxed);
}
