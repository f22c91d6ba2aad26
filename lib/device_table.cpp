#include "device_table.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "immortal.h"
#include "stream.h"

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

// The records and streams of the indexes a parent process had open when it forked this one.
struct Inherited {
  std::vector<std::shared_ptr<DeviceRecord>> records;
  std::vector<std::shared_ptr<Stream>> streams;  // their reader threads are the parent's
};

Inherited& InheritedIndexes() {
  static Immortal<Inherited> inherited;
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
  if (record != nullptr) AdviseHugePages(record->rings.Ring(0), sizeof(float) * kChannels * kRingLength);
  return record;
}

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

bool DeviceHeldElsewhere(std::int32_t index, std::uint64_t identity) {
  for (std::int32_t other = 0; other < kMaxDevices; ++other) {
    if (other == index) continue;
    const std::shared_ptr<DeviceRecord> record = LeaseRecord(other);
    if (record != nullptr && record->deviceIdentity == identity) return true;
  }
  for (const std::shared_ptr<DeviceRecord>& inherited : InheritedIndexes().records) {
    if (inherited->deviceIdentity == identity) return true;
  }
  return false;
}

void AbandonInheritedIndexes() {
  Inherited& inherited = InheritedIndexes();
  for (DeviceSlot& slot : Table()) {
    RebuildWithoutDestroying(slot.controlLock);
    RebuildWithoutDestroying(slot.leaseLock);
    if (slot.record != nullptr) inherited.records.push_back(std::move(slot.record));
    if (slot.stream != nullptr) inherited.streams.push_back(std::move(slot.stream));
    slot.record = nullptr;
    slot.stream = nullptr;
    slot.isOpen.store(false);
    slot.controlEp = nullptr;
    slot.commandEp = nullptr;
    slot.dataEp = nullptr;
  }
}

IndexLease LeaseIndex(std::int32_t index) {
  DeviceSlot* slot = SlotAt(index);
  if (slot == nullptr) return {};
  std::lock_guard<std::mutex> guard(slot->leaseLock);
  return {slot->record, slot->stream};
}

std::shared_ptr<DeviceRecord> LeaseRecord(std::int32_t index) {
  DeviceSlot* slot = SlotAt(index);
  if (slot == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(slot->leaseLock);
  return slot->record;
}

// A record or stream given up here is freed outside the lease lock (unless a call still holds a
// lease of it).
void PublishRecord(DeviceSlot& slot, std::shared_ptr<DeviceRecord> record) {
  std::shared_ptr<DeviceRecord> previousRecord;
  std::shared_ptr<Stream> previousStream;
  {
    std::lock_guard<std::mutex> guard(slot.leaseLock);
    previousRecord = std::move(slot.record);
    previousStream = std::move(slot.stream);
    slot.record = std::move(record);
    slot.stream = nullptr;
  }
}

void PublishStream(DeviceSlot& slot, std::shared_ptr<Stream> stream) {
  std::shared_ptr<Stream> previous;
  {
    std::lock_guard<std::mutex> guard(slot.leaseLock);
    previous = std::move(slot.stream);
    slot.stream = std::move(stream);
  }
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
