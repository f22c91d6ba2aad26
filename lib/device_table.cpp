#include "device_table.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// The records of the indexes a parent process had open when it forked this one.
std::vector<std::shared_ptr<DeviceRecord>>& InheritedRecords() {
  static Immortal<std::vector<std::shared_ptr<DeviceRecord>>> inherited;
  return inherited.value;
}

// The rings are first written while streaming: in 4 KB pages that is a page fault every 1,024
// values, a good part of a paced stream's CPU time; in huge pages one every 512 K. Only advice:
// where the system does not take it nothing changes, and untouched rings still cost nothing.
void AdviseHugePages(void* block, std::size_t size) {
  constexpr std::uintptr_t kHugePageBytes = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const std::uintptr_t end = (start + size) & ~(kHugePageBytes - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

void WriteOutOfMemoryMessage() { std::fputs("ERROR: Memory is not enough.\n", stderr); }

std::atomic<OutOfMemoryHandler> outOfMemoryHandler{&WriteOutOfMemoryMessage};

}  // namespace

void* DeviceRecord::operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::calloc(1, size);
}

void DeviceRecord::operator delete(void* block) noexcept { std::free(block); }

void DeviceRecord::operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }

std::unique_ptr<DeviceRecord> DeviceRecord::Allocate() noexcept {
  std::unique_ptr<DeviceRecord> record(new (std::nothrow) DeviceRecord);
  if (record != nullptr) AdviseHugePages(record->rings, sizeof record->rings);
  return record;
}

DeviceSlot* SlotAt(std::int32_t index) {
  if (index < 0 || index >= kMaxDevices) return nullptr;
  return &Table()[static_cast<std::size_t>(index)];
}

DeviceSlot* OpenSlotAt(std::int32_t index) {
  DeviceSlot* slot = SlotAt(index);
  return slot != nullptr && slot->isOpen.load() ? slot : nullptr;
}

bool AnyIndexOpen() {
  for (const DeviceSlot& slot : Table()) {
    if (slot.isOpen.load()) return true;
  }
  return false;
}

bool DeviceHeldElsewhere(std::int32_t index, std::uint64_t identity) {
  for (std::int32_t other = 0; other < kMaxDevices; ++other) {
    if (other == index) continue;
    const std::shared_ptr<DeviceRecord> record = LeaseRecord(other);
    if (record != nullptr && record->deviceIdentity == identity) return true;
  }
  for (const std::shared_ptr<DeviceRecord>& inherited : InheritedRecords()) {
    if (inherited->deviceIdentity == identity) return true;
  }
  return false;
}

void AbandonInheritedIndexes() {
  for (DeviceSlot& slot : Table()) {
    RebuildWithoutDestroying(slot.controlLock);
    RebuildWithoutDestroying(slot.leaseLock);
    RebuildWithoutDestroying(slot.readerThread);
    if (slot.record != nullptr) InheritedRecords().push_back(std::move(slot.record));
    slot.record = nullptr;
    slot.isOpen.store(false);
    slot.isReading.store(false);
    slot.controlEp = nullptr;
    slot.commandEp = nullptr;
    slot.dataEp = nullptr;
    slot.writePos = 0;
    slot.slotIndex = 0;
    slot.nextChannelBit = 1;
  }
}

std::shared_ptr<DeviceRecord> LeaseRecord(std::int32_t index) {
  DeviceSlot* slot = SlotAt(index);
  if (slot == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(slot->leaseLock);
  return slot->record;
}

void PublishRecord(DeviceSlot& slot, std::shared_ptr<DeviceRecord> record) {
  std::shared_ptr<DeviceRecord> previous;
  {
    std::lock_guard<std::mutex> guard(slot.leaseLock);
    previous = std::move(slot.record);
    slot.record = std::move(record);
  }
  // A record given up here is freed outside the lease lock (unless a call still holds a lease).
}

IndexControl::IndexControl(std::int32_t index) : slot_(SlotAt(index)) {
  if (slot_ != nullptr) lock_ = std::unique_lock<std::mutex>(slot_->controlLock);
}

void SetOutOfMemoryHandler(OutOfMemoryHandler handler) {
  outOfMemoryHandler.store(handler != nullptr ? handler : &WriteOutOfMemoryMessage);
}

void ReportOutOfMemory() { outOfMemoryHandler.load()(); }

std::uint8_t SelectorMask(std::int32_t selector) {
  if (selector >= 0 && selector <= 7) return static_cast<std::uint8_t>(1u << selector);
  if (selector == 255) return 0xFF;
  return 0x00;
}

bool ValidSelector(std::int32_t selector) { return (selector >= 0 && selector <= 7) || selector == 255; }

}  // namespace orvex
