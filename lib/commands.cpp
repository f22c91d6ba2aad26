// Command packets and the configuration exports.
#include "commands.h"

#include <array>
#include <optional>

#include "orvex.h"
#include "protocol.h"
#include "ring_exchange.h"
#include "streaming.h"

namespace orvex {
namespace {

constexpr int kDrainBytes = 2048;

// The device's code for a range in volts; none for volts it has no range for.
std::optional<RangeCode> RangeCodeOf(float volts) {
  if (volts == 10.0f) return RangeCode::k10V;
  if (volts == 0.1f) return RangeCode::k100mV;
  if (volts == 1.0f) return RangeCode::k1V;
  if (volts == 0.01f) return RangeCode::k10mV;
  return std::nullopt;
}

std::uint8_t LowByte(std::int64_t value) { return static_cast<std::uint8_t>(value & 0xFF); }

std::int32_t Send(DeviceSlot& slot, std::initializer_list<std::uint8_t> packet) {
  return SendPacket(slot, packet.begin(), static_cast<int>(packet.size())) ? ORVEX_OK : ORVEX_ERR_TRANSFER;
}

// One packet to an open index, under its control lock: 0, -4 or -5.
std::int32_t SendToIndex(std::int32_t index, std::initializer_list<std::uint8_t> packet) {
  const IndexControl control(index);
  DeviceSlot* slot = control.OpenSlot();
  if (slot == nullptr) return ORVEX_ERR_NOT_OPEN;
  return Send(*slot, packet);
}

}  // namespace

bool SendPacket(DeviceSlot& slot, const std::uint8_t* packet, int length) {
  std::array<std::uint8_t, 16> buffer{};  // the endpoint API takes a mutable buffer
  for (int i = 0; i < length; ++i) buffer[static_cast<std::size_t>(i)] = packet[i];
  int transferred = length;
  return slot.commandEp->Transfer(buffer.data(), transferred);
}

std::int32_t ClearFifoAndRings(DeviceSlot& slot) {
  const std::int32_t result = Send(slot, {Byte(Opcode::kClearFifo), kCommandArgument});
  DeviceRecord& record = *slot.record;
  ReapEndedReader(slot);
  if (slot.readerThread.joinable()) {
    // The data endpoint is the reader's: it takes whatever the device still sends.
    EmptyRings(record);
  } else {
    // Whatever the device still holds is read and dropped: the zero-length packet that answers
    // a FIFO clear, or the stale bytes of an older stream.
    std::array<std::uint8_t, kDrainBytes> scratch{};
    int length = kDrainBytes;
    slot.dataEp->Transfer(scratch.data(), length);
    slot.slotIndex = 0;
    slot.writePos = 0;
    ResetRings(record);
  }
  EndWaits(record);
  return result;
}

}  // namespace orvex

using namespace orvex;

extern "C" ORVEX_API int32_t SetOrvexAiRange(int32_t index, int32_t selector, float volts) {
  const IndexControl control(index);
  DeviceSlot* slot = control.OpenSlot();
  if (slot == nullptr) return ORVEX_ERR_NOT_OPEN;
  const std::optional<RangeCode> code = RangeCodeOf(volts);
  if (!code || !ValidSelector(selector)) return ORVEX_ERR_INVALID_ARGUMENT;
  const std::int32_t result = Send(*slot, {Byte(Opcode::kRange), SelectorMask(selector), Byte(*code)});
  if (result != ORVEX_OK) return result;
  DeviceRecord& record = *slot->record;
  if (selector == 255) {
    for (auto& range : record.range) range.store(volts);
  } else {
    record.range[static_cast<std::size_t>(selector)].store(volts);
  }
  return ORVEX_OK;
}

extern "C" ORVEX_API int32_t SetInputSignal(int32_t index, int32_t selector, int32_t signal) {
  const IndexControl control(index);
  DeviceSlot* slot = control.OpenSlot();
  if (slot == nullptr) return ORVEX_ERR_NOT_OPEN;
  if (!ValidSelector(selector)) return ORVEX_ERR_INVALID_ARGUMENT;
  return Send(*slot, {Byte(Opcode::kInputSignal), SelectorMask(selector), LowByte(signal)});
}

extern "C" ORVEX_API int32_t SetClockSource(int32_t index, int32_t source, uint32_t externalHz) {
  const IndexControl control(index);
  DeviceSlot* slot = control.OpenSlot();
  if (slot == nullptr) return ORVEX_ERR_NOT_OPEN;
  slot->record->referenceClockHz = source != 0 ? kInternalClockHz : std::uint64_t{externalHz};
  return Send(*slot, {Byte(Opcode::kClockSource), LowByte(source)});
}

extern "C" ORVEX_API int32_t SetPfi(int32_t index, int32_t upper, int32_t lower) {
  return SendToIndex(index, {Byte(Opcode::kPfi), PfiByte(upper, lower)});
}

extern "C" ORVEX_API int32_t SetTrig(int32_t index, int32_t upper, int32_t middle, int32_t lower) {
  return SendToIndex(index, {Byte(Opcode::kTrigger), TriggerByte(upper, middle, lower)});
}

extern "C" ORVEX_API int32_t ClearTrigger(int32_t index) { return SendToIndex(index, {Byte(Opcode::kStopSampling), kCommandArgument}); }

extern "C" ORVEX_API int32_t SetChanSel(int32_t index, int32_t mask) {
  const IndexControl control(index);
  DeviceSlot* slot = control.OpenSlot();
  if (slot == nullptr) return ORVEX_ERR_NOT_OPEN;
  slot->record->channelMask.store(mask);
  return Send(*slot, {Byte(Opcode::kChannelMask), LowByte(mask)});
}

extern "C" ORVEX_API int32_t SetCaliSource(int32_t index, int32_t source) {
  return SendToIndex(index, {Byte(Opcode::kCalibrationSource), LowByte(source)});
}

extern "C" ORVEX_API int32_t ClearDataFifo(int32_t index) {
  const IndexControl control(index);
  DeviceSlot* slot = control.OpenSlot();
  if (slot == nullptr) return ORVEX_ERR_NOT_OPEN;
  return ClearFifoAndRings(*slot);
}
