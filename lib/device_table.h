// The library's state: one DeviceSlot per device index 0 to 127, and one DeviceRecord (rings,
// transfer buffers, channel settings) per open index.
//
// Who may touch what:
// - DeviceSlot::controlLock serialises the calls that change an index's state (open, close,
//   commands, clock, start, stop, calibration). The slot's endpoints, reader thread and the
//   record's plain settings are used only under it. It is never held while waiting for samples.
// - DeviceRecord::freeLock guards the ring exchange between the reader and GetAi (see
//   ring_exchange.h); it is the only lock on the data path.
// - The record itself is shared: the slot holds it while the index is open, and every call that
//   works on it without the control lock (GetAi, the counters) holds a lease of its own, so a
//   record is released only when the last call that uses it has returned.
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

#include "protocol.h"
#include "usb/transport.h"

namespace orvex {

inline constexpr int kMaxDevices = ORVEX_MAX_DEVICES;
inline constexpr std::int32_t kRingLength = ORVEX_RING_SETS;
inline constexpr int kTransferSlots = 256;
inline constexpr int kSlotBufferBytes = 65'536;
// Both passes of a calibration land in the device's own buffer: samples-per-pass x calibrated
// channels places.
inline constexpr std::int32_t kCalibrationBufferLength = 260'000;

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
  // The device usb has open (its DeviceIdentity), set before the record is published and fixed
  // from then on: no other index may bind that device while this record holds it.
  std::uint64_t deviceIdentity = 0;

  // --- The ring exchange (ring_exchange.h). Everything here is guarded by freeLock. ----------
  std::mutex freeLock;
  // Ring places that hold no complete unread set and are not being copied: 2,000,000 when the
  // rings are empty, from the moment the record exists. Changed only under freeLock; the
  // decoder also reads it without (only the decoder lowers it, so that is a safe lower bound).
  std::atomic<std::int32_t> freeCount{kRingLength};
  // The place of the oldest unread set, 0 to 1,999,999.
  std::int32_t readPos = 0;
  // Sets a GetAi is copying right now (the ones just before readPos); 0 when none is.
  std::int32_t claimedSets = 0;
  // Counts the events that end every wait in GetAi (stop, clear, end of the stream, close).
  std::uint64_t waitEndings = 0;
  // More sets may come: a reader runs and its device takes requests. While false, a GetAi that
  // the buffered sets cannot satisfy answers at once.
  bool moreSetsMayCome = false;
  // Set once CloseDevice has begun: every GetAi answers -4, a calibration stops at its next step.
  std::atomic<bool> closing{false};
  // A calibration runs: the rings are its own, other GetAi calls wait.
  bool calibrationOwnsRings = false;
  // GetAi calls asleep, and the fewest sets one of them waits for (the decoder's wake-up bar).
  int sleepingCalls = 0;
  std::uint32_t setsAwaited = 0;
  std::condition_variable setsPublished;  // GetAi waits here
  std::condition_variable claimEnded;     // the decoder and the clears wait here for a copy to end
  // Unread sample sets that full rings overwrote since the last StartRead or ClearDataFifo.
  std::atomic<std::int64_t> overwrittenSets{0};
  // Data transfers that failed or came back short since the last StartRead. Written by the reader.
  std::atomic<std::int64_t> failedTransfers{0};

  // Channel settings: written under the control lock while the decoder may read them.
  std::array<std::atomic<float>, kChannels> range{};
  std::array<std::atomic<float>, kChannels> gain{};
  std::array<std::atomic<float>, kChannels> offset{};
  std::atomic<std::int32_t> channelMask{0};

  // --- Under the control lock. ---------------------------------------------------------------
  // The true voltages of the device's references for the 10 V, 1 V and 0.1 V ranges.
  std::array<float, kReferenceCount> calReference{};
  std::uint64_t referenceClockHz = 0;
  double sampleRate = 0.0;
  std::int32_t packetsPerTransfer = 0;
  std::int32_t transferSize = 0;
  // True from the start of a CalibrateAi to its end: a second one answers -11.
  std::atomic<bool> calibrating{false};

  float rings[kChannels][kRingLength];
  std::uint8_t transferBuffers[kTransferSlots][kSlotBufferBytes];
  // Last, so that the rings and buffers lie where they always did.
  std::array<float, kCalibrationBufferLength> calibrationBuffer;
  // The channels each ring place's set carries: the channel mask of the transfer that wrote it
  // last (0, none, before any). Written by the decoder at the places it writes, read by GetAi at
  // the places it copies, under the same rules as the rings.
  std::uint8_t setChannels[kRingLength];
};

// The per-index columns of the device table.
struct DeviceSlot {
  // Serialises the calls that change this index's state. Not held by GetAi or the reader.
  std::mutex controlLock;
  std::atomic<bool> isOpen{false};
  // 1 while the index's reader is to run: the reader's stop signal.
  std::atomic<bool> isReading{false};
  // The open index's record: replaced only with both controlLock and leaseLock held, so it may
  // be read under either (LeaseRecord takes leaseLock, for a moment).
  std::shared_ptr<DeviceRecord> record;
  std::mutex leaseLock;
  // Endpoints of record->usb, meaningful while isOpen.
  usb::UsbEndpoint* controlEp = nullptr;
  usb::UsbEndpoint* commandEp = nullptr;  // bulk OUT kCommandEndpoint
  usb::UsbEndpoint* dataEp = nullptr;     // bulk IN kDataEndpoint
  std::thread readerThread;
  // The decoder's position and phase, and the slot it decodes: the reader's own, reset when the
  // index opens with a fresh record, by StartRead before the reader runs and (but the phase) by
  // ClearDataFifo after it has ended.
  std::int32_t writePos = 0;
  std::int32_t slotIndex = 0;
  // The one-hot bit of the channel the next record starts its search from. Per device, so that
  // devices streaming at once never mix their records.
  std::uint8_t nextChannelBit = 1;
};

// The slot of an index, or null outside 0 to 127. Slots live as long as the process.
DeviceSlot* SlotAt(std::int32_t index);
// The slot of an open index, or null (outside 0 to 127, or not open). For callers that hold the
// slot's control lock, and for tests.
DeviceSlot* OpenSlotAt(std::int32_t index);
// True while any index is open.
bool AnyIndexOpen();
// True when the device `identity` names is held by the record of an index other than `index`, or
// by an index a parent process had open when it forked this one. The caller holds the device
// source's lock, under which records get their device.
bool DeviceHeldElsewhere(std::int32_t index, std::uint64_t identity);

// In a child process just forked: the indexes the parent had open (or was opening) are given up,
// not closed (closing would stop the parent's stream, and their reader threads do not exist
// here): every slot is closed with fresh locks, and the records stay the parent's, untouched,
// still holding their devices. The child's own indexes start from there.
void AbandonInheritedIndexes();

// A lease of the index's record, or null when the index is not open (or outside 0 to 127).
std::shared_ptr<DeviceRecord> LeaseRecord(std::int32_t index);
// Makes `record` the slot's record (null: none); the caller holds the control lock.
void PublishRecord(DeviceSlot& slot, std::shared_ptr<DeviceRecord> record);

// The control lock of an index, held for as long as this object lives.
class IndexControl {
 public:
  explicit IndexControl(std::int32_t index);
  IndexControl(const IndexControl&) = delete;
  IndexControl& operator=(const IndexControl&) = delete;
  DeviceSlot* Slot() const { return slot_; }  // null outside 0 to 127
  DeviceSlot* OpenSlot() const { return slot_ != nullptr && slot_->isOpen.load() ? slot_ : nullptr; }

 private:
  DeviceSlot* slot_;
  std::unique_lock<std::mutex> lock_;
};

// The out-of-memory report of OpenDevice. The default writes "ERROR: Memory is not enough." to
// standard error; tests replace it to count calls. Null restores the default.
using OutOfMemoryHandler = void (*)();
void SetOutOfMemoryHandler(OutOfMemoryHandler handler);
void ReportOutOfMemory();

// The channel mask of a ChannelSelector: 0 to 7 one bit, 255 all eight, anything else none.
std::uint8_t SelectorMask(std::int32_t selector);
// True for the selectors that name channels: 0 to 7 and 255.
bool ValidSelector(std::int32_t selector);

}  // namespace orvex
