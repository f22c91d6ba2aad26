// Command packets and the configuration exports.
#include "commands.h"

#include <array>

#include "orvex.h"

namespace orvex {
namespace {

constexpr int kDrainBytes = 2048;

std::uint8_t RangeCode(float volts) {
  if (volts == 10.0f) return 0;
  if (volts == 0.1f) return 1;
  if (volts == 1.0f) return 2;
  if (volts == 0.01f) return 3;
  return 0;
}

std::uint8_t LowByte(std::int64_t value) { return static_cast<std::uint8_t>(value & 0xFF); }

std::int32_t SendTwoBytes(std::int32_t index, std::uint8_t opcode, std::uint8_t value) {
  const std::uint8_t packet[] = {opcode, value};
  return SendCommand(index, packet, sizeof packet);
}

}  // namespace

bool SendPacket(DeviceSlot& slot, const std::uint8_t* packet, int length) {
  std::array<std::uint8_t, 16> buffer{};  // the endpoint API takes a mutable buffer
  for (int i = 0; i < length; ++i) buffer[static_cast<std::size_t>(i)] = packet[i];
  int transferred = length;
  return slot.commandEp->Transfer(buffer.data(), transferred);
}

std::int32_t SendCommand(std::int32_t index, const std::uint8_t* packet, int length) {
  DeviceSlot* slot = OpenSlotAt(index);
  if (slot == nullptr) return ORVEX_ERR_NOT_OPEN;
  return SendPacket(*slot, packet, length) ? ORVEX_OK : ORVEX_ERR_TRANSFER;
}

std::int32_t ClearFifoAndRings(DeviceSlot& slot) {
  const std::uint8_t packet[] = {0x08, 0x01};
  const std::int32_t result = SendPacket(slot, packet, sizeof packet) ? ORVEX_OK : ORVEX_ERR_TRANSFER;
  // Whatever the device still holds is read and dropped: the zero-length packet that answers a
  // FIFO clear, or the stale bytes of an older stream.
  std::array<std::uint8_t, kDrainBytes> scratch{};
  int length = kDrainBytes;
  slot.dataEp->Transfer(scratch.data(), length);
  slot.slotIndex = 0;
  slot.writePos = 0;
  slot.readPos = 0;
  DeviceRecord& record = *slot.record;
  {
    std::lock_guard<std::mutex> guard(record.freeLock);
    record.freeCount.store(kRingLength, std::memory_order_release);
  }
  record.overwrittenSets.store(0);
  return result;
}

}  // namespace orvex

using namespace orvex;

extern "C" ORVEX_API int32_t SetOrvexAiRange(int32_t index, int32_t selector, float volts) {
  const std::uint8_t packet[] = {0x01, SelectorMask(selector), RangeCode(volts)};
  const std::int32_t result = SendCommand(index, packet, sizeof packet);
  if (result != ORVEX_OK) return result;
  DeviceRecord& record = *OpenSlotAt(index)->record;
  if (selector == 255) {
    for (auto& range : record.range) range.store(volts);
  } else if (selector >= 0 && selector <= 7) {
    record.range[static_cast<std::size_t>(selector)].store(volts);
  }
  return ORVEX_OK;
}

extern "C" ORVEX_API int32_t SetInputSignal(int32_t index, int32_t selector, int32_t signal) {
  const std::uint8_t packet[] = {0x02, SelectorMask(selector), LowByte(signal)};
  return SendCommand(index, packet, sizeof packet);
}

extern "C" ORVEX_API int32_t SetClockSource(int32_t index, int32_t source, uint32_t externalHz) {
  DeviceSlot* slot = OpenSlotAt(index);
  if (slot == nullptr) return ORVEX_ERR_NOT_OPEN;
  slot->record->referenceClockHz = source != 0 ? kInternalClockHz : std::uint64_t{externalHz};
  return SendTwoBytes(index, 0x03, LowByte(source));
}

extern "C" ORVEX_API int32_t SetPfi(int32_t index, int32_t upper, int32_t lower) {
  return SendTwoBytes(index, 0x04, LowByte(std::int64_t{upper} * 64 + lower));
}

extern "C" ORVEX_API int32_t SetTrig(int32_t index, int32_t upper, int32_t middle, int32_t lower) {
  return SendTwoBytes(index, 0x05, LowByte(std::int64_t{upper} * 64 + std::int64_t{middle} * 16 + lower));
}

extern "C" ORVEX_API int32_t ClearTrigger(int32_t index) { return SendTwoBytes(index, 0x06, 0x01); }

extern "C" ORVEX_API int32_t SetChanSel(int32_t index, int32_t mask) {
  DeviceSlot* slot = OpenSlotAt(index);
  if (slot == nullptr) return ORVEX_ERR_NOT_OPEN;
  slot->record->channelMask.store(mask);
  return SendTwoBytes(index, 0x07, LowByte(mask));
}

extern "C" ORVEX_API int32_t SetCaliSource(int32_t index, int32_t source) {
  return SendTwoBytes(index, 0x0A, LowByte(source));
}

extern "C" ORVEX_API int32_t ClearDataFifo(int32_t index) {
  DeviceSlot* slot = OpenSlotAt(index);
  if (slot == nullptr) return ORVEX_ERR_NOT_OPEN;
  return ClearFifoAndRings(*slot);
}
