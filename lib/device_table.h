// The library's state: one DeviceSlot per device index 0 to 127, and one DeviceRecord (rings,
// transfer buffers, channel settings) per open index.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "usb/transport.h"

namespace orvex {

inline constexpr int kMaxDevices = 128;
inline constexpr int kChannels = 8;
inline constexpr std::int32_t kRingLength = 2'000'000;
inline constexpr int kTransferSlots = 256;
inline constexpr int kSlotBufferBytes = 65'536;
inline constexpr std::uint64_t kInternalClockHz = 50'000'000;

// One block per open index, allocated once at its first open and zero-filled (calloc, so the
// 80 MB of rings and buffers cost nothing until touched). Streaming allocates nothing.
struct DeviceRecord {
  // Null when memory runs out; never throws.
  static std::unique_ptr<DeviceRecord> Allocate() noexcept;

  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* block) noexcept;
  static void operator delete(void* block, const std::nothrow_t&) noexcept;

  DeviceRecord() noexcept {}  // leaves rings and buffers as calloc gave them
  DeviceRecord(const DeviceRecord&) = delete;
  DeviceRecord& operator=(const DeviceRecord&) = delete;

  std::unique_ptr<usb::UsbDevice> usb;

  // Free ring places: 2,000,000 when the rings are empty. Changed only under freeLock, read
  // without it (acquire) by GetAi; the decoder's decrement (release) publishes the values it
  // stored before.
  std::atomic<std::int32_t> freeCount{0};
  std::mutex freeLock;
  // Unread sample sets that full rings overwrote since the last StartRead or ClearDataFifo.
  std::atomic<std::int64_t> overwrittenSets{0};
  // Data transfers that failed or came back short since the last StartRead. Written by the reader.
  std::atomic<std::int64_t> failedTransfers{0};

  // Channel settings: written by the caller's thread while the decoder may read them.
  std::array<std::atomic<float>, kChannels> range{};
  std::array<std::atomic<float>, kChannels> gain{};
  std::array<std::atomic<float>, kChannels> offset{};
  std::atomic<std::int32_t> channelMask{0};

  // The true voltages of the device's references for the 10 V, 1 V and 0.1 V ranges.
  std::array<float, 3> calReference{};
  std::uint64_t referenceClockHz = 0;
  double sampleRate = 0.0;
  std::int32_t packetsPerTransfer = 0;
  std::int32_t transferSize = 0;

  // Streaming state owned by the reader (streaming.cpp, retrieval.cpp) goes here.
  // A GetAi that finds too few sets sleeps on setsPublished (with freeLock) after storing how
  // many it needs in setsAwaited; the decoder wakes it once it has published that many. 0 while
  // nobody waits; guarded by freeLock.
  std::condition_variable setsPublished;
  std::uint32_t setsAwaited = 0;

  float rings[kChannels][kRingLength];
  std::uint8_t transferBuffers[kTransferSlots][kSlotBufferBytes];
};

// The per-index columns of the device table.
struct DeviceSlot {
  bool isOpen = false;
  // 1 while the index's reader is to run: the reader's stop signal.
  std::atomic<bool> isReading{false};
  std::unique_ptr<DeviceRecord> record;
  // Endpoints of record->usb, meaningful while isOpen.
  usb::UsbEndpoint* controlEp = nullptr;
  usb::UsbEndpoint* commandEp = nullptr;  // bulk OUT 0x02
  usb::UsbEndpoint* dataEp = nullptr;     // bulk IN 0x86
  std::thread readerThread;
  // Ring positions in sample sets: readPos belongs to GetAi, writePos and slotIndex to the
  // reader (reset by StartRead before it runs and by ClearDataFifo after it has ended).
  std::int32_t readPos = 0;
  std::int32_t writePos = 0;
  std::int32_t slotIndex = 0;
  // The decoder's channel phase: the one-hot bit of the channel the next record starts its
  // search from. Per device, so that devices streaming at once never mix their records.
  std::uint8_t nextChannelBit = 1;
};

// The slot of an index, or null outside 0 to 127.
DeviceSlot* SlotAt(std::int32_t index);
// The slot of an open index, or null (outside 0 to 127, or not open).
DeviceSlot* OpenSlotAt(std::int32_t index);
// True while any index is open.
bool AnyIndexOpen();

// The out-of-memory report of OpenDevice. The default writes "ERROR: Memory is not enough." to
// standard error; tests replace it to count calls. Null restores the default.
using OutOfMemoryHandler = void (*)();
void SetOutOfMemoryHandler(OutOfMemoryHandler handler);
void ReportOutOfMemory();

// The channel mask of a ChannelSelector: 0 to 7 one bit, 255 all eight, anything else none.
std::uint8_t SelectorMask(std::int32_t selector);

}  // namespace orvex
