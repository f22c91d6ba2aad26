// Command packets and the configuration they carry.
#include "commands.h"

#include <array>

#include "orvex.h"
#include "stream.h"
#include "streaming.h"

namespace orvex {
namespace {

constexpr std::size_t kLongestPacket = 16;

void NoteWhatTheFifoHolds(DeviceRecord& record, Opcode opcode, std::uint8_t argument, bool sent) {
  if (opcode == Opcode::kTrigger && argument == kTriggerStart) {
    record.deviceSampling = true;
    record.fifoMayHoldSamples = true;
  } else if (sent && (opcode == Opcode::kTrigger || opcode == Opcode::kStopSampling)) {
    record.deviceSampling = false;
  } else if (sent && opcode == Opcode::kClearFifo) {
    record.fifoMayHoldSamples = record.deviceSampling;
  }
}

}  // namespace

bool SendPacket(DeviceSlot& slot, const std::uint8_t* packet, int length) {
  std::array<std::uint8_t, kLongestPacket> buffer{};  // the endpoint API takes a mutable buffer
  for (int i = 0; i < length; ++i) buffer[static_cast<std::size_t>(i)] = packet[i];
  int transferred = length;
  return slot.commandEp->Transfer(buffer.data(), transferred);
}

std::int32_t SendCommand(DeviceSlot& slot, Opcode opcode, std::initializer_list<std::uint8_t> arguments) {
  std::array<std::uint8_t, kLongestPacket> packet{Byte(opcode)};
  std::size_t length = 1;
  for (const std::uint8_t argument : arguments) packet[length++] = argument;
  const bool sent = SendPacket(slot, packet.data(), static_cast<int>(length));
  NoteWhatTheFifoHolds(*slot.record, opcode, packet[1], sent);
  return sent ? ORVEX_OK : ORVEX_ERR_TRANSFER;
}

std::optional<RangeCode> RangeCodeOf(float volts) {
  if (volts == 10.0f) return RangeCode::k10V;
  if (volts == 0.1f) return RangeCode::k100mV;
  if (volts == 1.0f) return RangeCode::k1V;
  if (volts == 0.01f) return RangeCode::k10mV;
  return std::nullopt;
}

std::int32_t SetRange(DeviceSlot& slot, std::uint8_t mask, RangeCode code, float volts) {
  const std::int32_t result = SendCommand(slot, Opcode::kRange, {mask, Byte(code)});
  if (result != ORVEX_OK) return result;
  for (int channel = 0; channel < kChannels; ++channel) {
    if ((mask & (1u << channel)) != 0) slot.record->range[channel].store(volts);
  }
  return ORVEX_OK;
}

std::int32_t SendInputSignal(DeviceSlot& slot, std::uint8_t mask, std::uint8_t signal) {
  return SendCommand(slot, Opcode::kInputSignal, {mask, signal});
}

std::int32_t SelectClockSource(DeviceSlot& slot, std::int32_t source, std::uint32_t externalHz) {
  slot.record->referenceClockHz = source != 0 ? kInternalClockHz : std::uint64_t{externalHz};
  return SendCommand(slot, Opcode::kClockSource, {static_cast<std::uint8_t>(source)});
}

std::int32_t SelectChannels(DeviceSlot& slot, std::int32_t mask) {
  slot.record->channelMask.store(mask);
  return SendCommand(slot, Opcode::kChannelMask, {static_cast<std::uint8_t>(mask)});
}

std::int32_t ClearFifoAndRings(DeviceSlot& slot) {
  // A reader that runs is told first: the device's answer may come before the send returns.
  Stream* reading = slot.stream != nullptr && slot.stream->HasReader() ? slot.stream.get() : nullptr;
  if (reading != nullptr) reading->ExpectClearAnswer();
  const std::int32_t result = SendCommand(slot, Opcode::kClearFifo, {kCommandArgument});
  if (reading != nullptr && result != ORVEX_OK) reading->ClearNotSent();
  EmptyStream(slot);
  return result;
}

}  // namespace orvex
