/*
 * Keeps the process's device slots and controls how callers reach the device in one. IndexControl
 * locks a slot for state changes, while LeaseDevice copies the slot's shared pointer so that a
 * caller can work without that lock. PublishDevice swaps the pointer under the lease lock. In a
 * forked child the parent's pointers move to a second list, which HolderOf searches after the
 * slots.
 */
#include "device_table.h"

#include <cstdint>
#include <vector>

#include "immortal.h"

namespace orvex {
namespace {

struct DeviceTable {
  std::array<DeviceSlot, kMaxDevices> slots;
};

// Nothing is closed at exit: threads may still be inside any call then, and the process ends
// with its own status without waiting for them. The system releases the devices.
std::array<DeviceSlot, kMaxDevices>& Table() {
  static Immortal<DeviceTable> table;
  return table.value.slots;
}

// The devices of the indexes a parent process had open when it forked this one; their reader
// threads are the parent's.
std::vector<std::shared_ptr<Device>>& InheritedDevices() {
  static Immortal<std::vector<std::shared_ptr<Device>>> inherited;
  return inherited.value;
}

}  // namespace

DeviceSlot* SlotAt(std::int32_t index) {
  if (index < 0 || index >= kMaxDevices) return nullptr;
  return &Table()[static_cast<std::size_t>(index)];
}

bool AnyIndexOpen() {
  for (const DeviceSlot& slot : Table()) {
    if (slot.isOpen.load()) return true;
  }
  return false;
}

std::optional<std::int32_t> HolderOf(std::int32_t index, std::uint64_t identity) {
  for (std::int32_t other = 0; other < kMaxDevices; ++other) {
    if (other == index) continue;
    // The lease keeps the other index's device alive while its identity is read, even if that
    // index closes meanwhile.
    const std::shared_ptr<Device> device = LeaseDevice(other);
    if (device != nullptr && device->deviceIdentity == identity) return other;
  }
  for (const std::shared_ptr<Device>& inherited : InheritedDevices()) {
    if (inherited->deviceIdentity == identity) return -1;
  }
  return std::nullopt;
}

void AbandonInheritedIndexes() {
  std::vector<std::shared_ptr<Device>>& inherited = InheritedDevices();
  for (DeviceSlot& slot : Table()) {
    // A thread that held this mutex at the fork does not exist in the child, so the mutex would
    // stay locked for good, and destroying a locked mutex is undefined.
    RebuildWithoutDestroying(slot.controlLock);
    RebuildWithoutDestroying(slot.leaseLock);
    if (slot.device != nullptr) inherited.push_back(std::move(slot.device));
    slot.device = nullptr;
    slot.isOpen.store(false);
  }
}

std::shared_ptr<Device> LeaseDevice(std::int32_t index) {
  DeviceSlot* slot = SlotAt(index);
  if (slot == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(slot->leaseLock);
  return slot->device;
}

void PublishDevice(DeviceSlot& slot, std::shared_ptr<Device> device) {
  // Declared outside the guard's block, so a last reference is dropped, and the device destroyed,
  // after the lock is let go.
  std::shared_ptr<Device> previous;
  {
    std::lock_guard<std::mutex> guard(slot.leaseLock);
    previous = std::move(slot.device);
    slot.device = std::move(device);
  }
}

std::size_t CopyLastFailure(std::int32_t index, char* text, std::size_t size) {
  DeviceSlot* slot = SlotAt(index);
  if (slot == nullptr) return 0;
  const std::shared_ptr<Device> device = LeaseDevice(index);
  const usb::FailureNote* latest = device != nullptr ? LatestFailure(*device) : nullptr;
  // Serials are compared across both notes: 7 in the slot beats 5 in the device, and on a tie the
  // device's note stays.
  if (latest == nullptr || slot->failure.Serial() > latest->Serial()) latest = &slot->failure;
  return latest->Read(text, size);
}

IndexControl::IndexControl(std::int32_t index) : slot_(SlotAt(index)) {
  if (slot_ != nullptr) lock_ = std::unique_lock<std::mutex>(slot_->controlLock);
}

std::uint8_t SelectorMask(std::int32_t selector) {
  // Selector 3 gives 0x08.
  if (selector >= 0 && selector <= 7) return static_cast<std::uint8_t>(1u << selector);
  if (selector == 255) return 0xFF;
  return 0x00;
}

bool ValidSelector(std::int32_t selector) { return (selector >= 0 && selector <= 7) || selector == 255; }

}  // namespace orvex
