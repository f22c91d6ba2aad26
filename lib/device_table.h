// The library's state: one DeviceSlot per device index 0 to 127; per open index one
// DeviceRecord (the device, its settings, the rings and the transfer buffers) and, from its
// first StartRead, one Stream (stream.h: the reader and everything it counts).
//
// Who may touch what:
// - DeviceSlot::controlLock serialises the calls that change an index's state (open, close,
//   commands, clock, start, stop, calibration). The slot's endpoints and the record's plain
//   settings are used only under it. It is never held while waiting for samples.
// - The record and the stream are shared: the slot holds them while the index is open, and every
//   call that works on them without the control lock (GetAi, the counters) holds a lease of its
//   own, so that they are released only when the last call that uses them has returned.
// - The rings are the ring exchange's (ring_exchange.h): only it moves their positions.
//
// The library's locks, and the one order they are taken in: a thread that holds one of them takes
// only locks further down the table. None is held while waiting for samples or for a reader.
//
//   | # | Lock                                   | Where                     | Guards                                            |
//   |---|----------------------------------------|---------------------------|---------------------------------------------------|
//   | 1 | DeviceSlot::controlLock, per index     | device_table.h            | the calls that change the index's state; held     |
//   |   |                                        |                           | across their transfers, sleeps and a calibration  |
//   | 2 | the device source's lock (SourceLock)  | usb/device_source.cpp     | the source; a count and the open that relies on it|
//   | 3 | DeviceSlot::leaseLock, per index       | device_table.h            | the slot's record and stream pointers, for a copy |
//   | 4 | the virtual bus's lock                 | sim/sim_bus.cpp           | the list of virtual devices                       |
//   | 5 | SimDevice::wireMutex, per device       | sim/sim_bus.h             | a virtual device's queued requests                |
//   | 6 | FirmwareModel's own lock, per device   | sim/firmware_model.h      | the model's state                                 |
//   | 7 | LibusbContext's start lock             | usb/libusb_context.cpp    | starting the process's libusb context             |
//   | 8 | libusb's event lock and event waiters' | inside libusb             | handling libusb's events (libusb_context.h)       |
//   |   | lock                                   |                           |                                                   |
//   | 9 | EndpointRequests::mutex, per endpoint  | usb/libusb_endpoint.h     | a libusb endpoint's requests in flight; libusb's  |
//   |   |                                        |                           | own transfer locks are taken under it             |
//   |10 | RingExchange's lock, per record        | ring_exchange.h           | ring positions, free places, waits                |
//   |11 | ClockGroup's lock, per clock group     | sim/clock_group.h         | a group of virtual devices' time line and error;  |
//   |   |                                        |                           | taken only under a member's model lock (6)        |
//
// Where they nest: the control lock is held around the source lock while an index opens, around
// the lease lock while a record or stream is published, and around the virtual or libusb
// endpoints' locks whenever a command goes out; opening leases other indexes' records under the
// source lock (is the device held elsewhere?). The fork handlers (fork_handlers.cpp) take 2, 4,
// every 5 with its 6, then 7, in that order, and let go in reverse; the child rebuilds 1, 3 and
// 10 of the parent's indexes without using them. The reader thread takes only 5, 6, 8, 9 and 10,
// never 1; GetAi only 3 and 10. Nothing is taken under the ring lock, nor under a clock group's
// (which a fork needs no handler for: whoever holds it holds a model lock, which the fork waits for).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "capacities.h"
#include "protocol.h"
#include "ring_exchange.h"
#include "usb/transport.h"

namespace orvex {

class Stream;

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
  // How much time of the stream one transfer is sized to at StartRead (SetReadLatency).
  std::int32_t readLatencyMs = 0;
  // True from the start of a CalibrateAi to its end: a second one answers -11.
  std::atomic<bool> calibrating{false};
  // What the packets sent tell of the device's FIFO (commands.h): sampling since the last start
  // trigger, not since a stop; and samples may be in it (sampled since the last clear, or the
  // clear came while sampling went on). False at the first open: the data endpoint tells then.
  bool deviceSampling = false;
  bool fifoMayHoldSamples = false;

  // The eight channel rings and their exchange between the decoder and GetAi.
  RingExchange rings;
  // One buffer per transfer slot of the reader (stream.h).
  std::uint8_t transferBuffers[kTransferSlots][kSlotBufferBytes];
  std::array<float, kCalibrationBufferLength> calibrationBuffer;
};

// The per-index columns of the device table.
struct DeviceSlot {
  // Serialises the calls that change this index's state. Not held by GetAi or the reader.
  // Lock 1 of the table above.
  std::mutex controlLock;
  std::atomic<bool> isOpen{false};
  // The open index's record, and its stream from the first StartRead on (the last one, ended,
  // once the index stops reading; none again at close): replaced only with both controlLock and
  // leaseLock held, so they may be read under either (LeaseIndex takes leaseLock, for a moment).
  std::shared_ptr<DeviceRecord> record;
  std::shared_ptr<Stream> stream;
  std::mutex leaseLock;  // lock 3
  // Endpoints of record->usb, meaningful while isOpen.
  usb::UsbEndpoint* controlEp = nullptr;
  usb::UsbEndpoint* commandEp = nullptr;  // bulk OUT kCommandEndpoint
  usb::UsbEndpoint* dataEp = nullptr;     // bulk IN kDataEndpoint
};

// The slot of an index, or null outside 0 to 127. Slots live as long as the process.
DeviceSlot* SlotAt(std::int32_t index);
// True while any index is open.
bool AnyIndexOpen();
// True when the device `identity` names is held by the record of an index other than `index`, or
// by an index a parent process had open when it forked this one. The caller holds the device
// source's lock, under which records get their device.
bool DeviceHeldElsewhere(std::int32_t index, std::uint64_t identity);

// In a child process just forked: the indexes the parent had open (or was opening) are given up,
// not closed (closing would stop the parent's stream, and their reader threads do not exist
// here): every slot is closed with fresh locks, and the records and streams stay the parent's,
// untouched, the records still holding their devices. The child's own indexes start from there.
void AbandonInheritedIndexes();

// What a call holds of an index while it works without the control lock.
struct IndexLease {
  std::shared_ptr<DeviceRecord> record;  // null when the index is not open
  std::shared_ptr<Stream> stream;        // null before the record's first StartRead
};
// A lease of the index's record and stream (nothing outside 0 to 127).
IndexLease LeaseIndex(std::int32_t index);
// A lease of the index's record alone, or null when the index is not open.
std::shared_ptr<DeviceRecord> LeaseRecord(std::int32_t index);
// Makes `record` the slot's record (null: none), with no stream yet; the caller holds the
// control lock.
void PublishRecord(DeviceSlot& slot, std::shared_ptr<DeviceRecord> record);
// Makes `stream` the slot's stream; the caller holds the control lock.
void PublishStream(DeviceSlot& slot, std::shared_ptr<Stream> stream);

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
// standard error; the test seam replaces it to count calls. Null restores the default.
using OutOfMemoryHandler = void (*)();
void SetOutOfMemoryHandler(OutOfMemoryHandler handler);
void ReportOutOfMemory();

// The channel mask of a ChannelSelector: 0 to 7 one bit, 255 all eight, anything else none.
std::uint8_t SelectorMask(std::int32_t selector);
// True for the selectors that name channels: 0 to 7 and 255.
bool ValidSelector(std::int32_t selector);

}  // namespace orvex
