// The library's state: one DeviceSlot per device index 0 to 127, for the life of the process,
// and per open index one Device (device.h: its transport, settings and life, and its stream).
//
// Who may touch what:
// - DeviceSlot::controlLock serialises the calls that change an index's state (open, close,
//   commands, clock, start, stop, calibration). The device's plain settings and endpoints are
//   used only under it. It is never held while waiting for samples.
// - The device is shared: the slot holds it while the index is open, and every call that works
//   on it without the control lock (GetAi, the counters, GetOrvexLastFailure) holds a lease of
//   its own, so that it is released only when the last call that uses it has returned.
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
//   |10 | RingExchange's lock, per stream        | ring_exchange.h           | ring positions, free places, waits                |
//   |11 | ClockGroup's lock, per clock group     | sim/clock_group.h         | a group of virtual devices' time line and error;  |
//   |   |                                        |                           | taken only under a member's model lock (6)        |
//
// Where they nest: the control lock is held around the source lock while an index opens, around
// the lease lock while a device is published, and around the virtual or libusb endpoints' locks
// whenever a command goes out; opening leases other indexes' devices under the source lock (is
// the device held elsewhere?). The fork handlers (fork_handlers.cpp) take 2, 4, every 5 with its
// 6, then 7, in that order, and let go in reverse; the child rebuilds 1 and 3 of every index
// without using them. The reader thread takes only 5, 6, 8, 9 and 10, never 1; GetAi only 3 and
// 10. Nothing is taken under the ring lock, nor under a clock group's (which a fork needs no
// handler for: whoever holds it holds a model lock, which the fork waits for). The failure notes
// (usb/failure_note.h) take no lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "capacities.h"
#include "device.h"
#include "usb/failure_note.h"

namespace orvex {

// The per-index columns of the device table.
struct DeviceSlot {
  // Serialises the calls that change this index's state. Not held by GetAi or the reader.
  // Lock 1 of the table above.
  std::mutex controlLock;
  std::atomic<bool> isOpen{false};
  // The open index's device: replaced only with both controlLock and leaseLock held, so it may
  // be read under either (LeaseDevice takes leaseLock, for a moment).
  std::shared_ptr<Device> device;
  std::mutex leaseLock;  // lock 3
  // Why the index's last open failed, or, once it is closed, what its device failed at last:
  // written under controlLock, read by any thread.
  usb::FailureNote failure;
};

// The slot of an index, or null outside 0 to 127. Slots live as long as the process.
DeviceSlot* SlotAt(std::int32_t index);
// True while any index is open.
bool AnyIndexOpen();
// Who holds the device `identity` names, other than `index`: another open index's number, -1 for
// an index a parent process had open when it forked this one, or none. The caller holds the
// device source's lock, under which devices get their transport.
std::optional<std::int32_t> HolderOf(std::int32_t index, std::uint64_t identity);

// In a child process just forked: the indexes the parent had open (or was opening) are given up,
// not closed (closing would stop the parent's stream, and their reader threads do not exist
// here): every slot is closed with fresh locks, and the devices stay the parent's, untouched,
// still holding their transports. The child's own indexes start from there.
void AbandonInheritedIndexes();

// A lease of the index's device, or null when the index is not open (or outside 0 to 127).
std::shared_ptr<Device> LeaseDevice(std::int32_t index);
// Makes `device` the slot's device (null: none); the caller holds the control lock. A device
// given up here is released outside the lease lock (unless a call still holds a lease of it).
void PublishDevice(DeviceSlot& slot, std::shared_ptr<Device> device);

// GetOrvexLastFailure's work on an index of 0 to 127: the latest failure noted for it (its open
// device's, else the slot's), copied as FailureNote::Read copies; its length, 0 for none.
std::size_t CopyLastFailure(std::int32_t index, char* text, std::size_t size);

// The control lock of an index, held for as long as this object lives.
class IndexControl {
 public:
  explicit IndexControl(std::int32_t index);
  IndexControl(const IndexControl&) = delete;
  IndexControl& operator=(const IndexControl&) = delete;
  DeviceSlot* Slot() const { return slot_; }  // null outside 0 to 127
  DeviceSlot* OpenSlot() const { return slot_ != nullptr && slot_->isOpen.load() ? slot_ : nullptr; }
  // The open index's device, or null.
  Device* DeviceIfOpen() const { return OpenSlot() != nullptr ? slot_->device.get() : nullptr; }

 private:
  DeviceSlot* slot_;
  std::unique_lock<std::mutex> lock_;
};

// The channel mask of a ChannelSelector: 0 to 7 one bit, 255 all eight, anything else none.
std::uint8_t SelectorMask(std::int32_t selector);
// True for the selectors that name channels: 0 to 7 and 255.
bool ValidSelector(std::int32_t selector);

}  // namespace orvex
