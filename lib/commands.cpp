// Command packets and the configuration they carry.
#include "commands.h"

#include <algorithm>
#include <array>

#include "orvex.h"

namespace orvex {
namespace {

// Errs towards samples being present: a start counts even when its transfer failed, since the
// device may still have acted on it, while the packets that end sampling or empty the FIFO count
// only once sent.
void NoteWhatTheFifoHolds(Device& device, Opcode opcode, std::uint8_t argument, bool sent) {
  if (opcode == Opcode::kTrigger && argument == kTriggerStart) {
    device.deviceSampling = true;
    device.fifoMayHoldSamples = true;
  } else if (sent && (opcode == Opcode::kTrigger || opcode == Opcode::kStopSampling)) {
    // Stopping leaves fifoMayHoldSamples as it was: what was sampled before stays in the FIFO
    // until a clear.
    device.deviceSampling = false;
  } else if (sent && opcode == Opcode::kClearFifo) {
    device.fifoMayHoldSamples = device.deviceSampling;
  }
}

}  // namespace

bool SendPacket(Device& device, const std::uint8_t* packet, int length) {
  std::array<std::uint8_t, kLongestPacket> buffer{};  // the endpoint API takes a mutable buffer
  if (length < 1 || length > static_cast<int>(buffer.size())) {
    device.failure.Note("a command packet of %d bytes: 1 to %d are sent", length, kLongestPacket);
    return false;
  }
  for (int i = 0; i < length; ++i) buffer[static_cast<std::size_t>(i)] = packet[i];
  int transferred = length;
  return device.commandEp->Transfer(buffer.data(), transferred);
}

std::int32_t SendCommand(Device& device, Opcode opcode, std::initializer_list<std::uint8_t> arguments) {
  std::array<std::uint8_t, kLongestPacket> packet{Byte(opcode)};
  const int length = 1 + static_cast<int>(arguments.size());
  // Arguments that do not fit are never copied, which would overrun the array; the true length
  // still goes to SendPacket.
  if (length <= kLongestPacket) std::copy(arguments.begin(), arguments.end(), packet.begin() + 1);
  const bool sent = SendPacket(device, packet.data(), length);  // refuses a packet that does not fit
  // Without arguments packet[1] is the array's zero fill, so reading it is defined.
  NoteWhatTheFifoHolds(device, opcode, packet[1], sent);
  return sent ? ORVEX_OK : ORVEX_ERR_TRANSFER;
}

std::int32_t SetRange(Device& device, std::uint8_t mask, const InputRange& range) {
  const std::int32_t result = SendCommand(device, Opcode::kRange, {mask, Byte(range.code)});
  if (result != ORVEX_OK) return result;
  for (int channel = 0; channel < kChannels; ++channel) {
    // A mask of 0x05 changes channels 0 and 2; gain and offset keep their values.
    if ((mask & (1u << channel)) != 0) device.channels.SetRange(channel, range.volts);
  }
  return ORVEX_OK;
}

std::int32_t SendInputSignal(Device& device, std::uint8_t mask, std::uint8_t signal) {
  return SendCommand(device, Opcode::kInputSignal, {mask, signal});
}

std::int32_t SelectClockSource(Device& device, std::int32_t source, std::uint32_t externalHz) {
  // externalHz counts only for source 0.
  device.referenceClockHz = source != 0 ? kInternalClockHz : std::uint64_t{externalHz};
  return SendCommand(device, Opcode::kClockSource, {static_cast<std::uint8_t>(source)});
}

std::int32_t SelectChannels(Device& device, std::int32_t mask) {
  // Stored before the packet goes out, so a running reader may decode a transfer with the new mask
  // before the device has switched. A mask of 0x1FF is stored whole and sent as 0xFF.
  device.channels.SetMask(mask);
  return SendCommand(device, Opcode::kChannelMask, {static_cast<std::uint8_t>(mask)});
}

}  // namespace orvex
