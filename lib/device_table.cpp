#include "device_table.h"

#include <cstdio>
#include <cstdlib>

#include "orvex.h"

namespace orvex {
namespace {

// At process exit every index still open is closed, so no reader outlives the table.
struct DeviceTable {
  std::array<DeviceSlot, kMaxDevices> slots;
  ~DeviceTable() {
    for (std::int32_t index = 0; index < kMaxDevices; ++index) CloseDevice(index);
  }
};

std::array<DeviceSlot, kMaxDevices>& Table() {
  static DeviceTable table;
  return table.slots;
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
  return std::unique_ptr<DeviceRecord>(new (std::nothrow) DeviceRecord);
}

DeviceSlot* SlotAt(std::int32_t index) {
  if (index < 0 || index >= kMaxDevices) return nullptr;
  return &Table()[static_cast<std::size_t>(index)];
}

DeviceSlot* OpenSlotAt(std::int32_t index) {
  DeviceSlot* slot = SlotAt(index);
  return slot != nullptr && slot->isOpen ? slot : nullptr;
}

bool AnyIndexOpen() {
  for (const DeviceSlot& slot : Table()) {
    if (slot.isOpen) return true;
  }
  return false;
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

}  // namespace orvex
