// Command packets on the bulk OUT endpoint: the configuration of an open device. The functions
// here take an open index's device, whose control lock the caller holds, and send what they are
// given: the exports check the arguments first (exports.cpp).
#pragma once

#include <cstdint>
#include <initializer_list>

#include "device.h"
#include "protocol.h"

namespace orvex {

// The longest packet, in bytes: the sample clock's is 9.
inline constexpr int kLongestPacket = 16;

// Writes one packet of `length` bytes (1 to kLongestPacket) with one synchronous transfer on the
// device's command endpoint. True when the transfer succeeded; false, with nothing sent, for a
// length outside that.
bool SendPacket(Device& device, const std::uint8_t* packet, int length);

// The opcode and its argument bytes as one packet: 0, or -5 when the transfer failed. What the
// packet does to the device's FIFO is noted in the device: a start trigger (sent or tried) makes
// it sample and fill; a stop, another trigger byte or a clear that went out ends that, the clear
// leaving it empty unless the device samples on.
std::int32_t SendCommand(Device& device, Opcode opcode, std::initializer_list<std::uint8_t> arguments);

// Sets the channels in `mask` to `range`; their stored range becomes its volts only when the
// device took the packet. 0 or -5.
std::int32_t SetRange(Device& device, std::uint8_t mask, const InputRange& range);

// The input signal of the channels in `mask` (an InputSignal code, or whatever byte the caller
// names). 0 or -5.
std::int32_t SendInputSignal(Device& device, std::uint8_t mask, std::uint8_t signal);

// The reference clock: any source but 0 is the internal one; 0 an external clock of externalHz.
// The reference is stored whether or not the device takes the packet. 0 or -5.
std::int32_t SelectClockSource(Device& device, std::int32_t source, std::uint32_t externalHz);

// The enabled channels: the whole mask is stored (the decoder takes its low 8 bits) whether or
// not the device takes the packet of its low 8 bits. 0 or -5.
std::int32_t SelectChannels(Device& device, std::int32_t mask);

}  // namespace orvex
