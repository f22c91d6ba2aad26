// Command packets on the bulk OUT endpoint: the configuration of an open device. The functions
// here take an open slot whose control lock the caller holds, and send what they are given: the
// exports check the arguments first (exports.cpp).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>

#include "device_table.h"
#include "protocol.h"

namespace orvex {

// Writes one packet with one synchronous transfer on the slot's command endpoint.
// True when the transfer succeeded.
bool SendPacket(DeviceSlot& slot, const std::uint8_t* packet, int length);

// The opcode and its argument bytes as one packet: 0, or -5 when the transfer failed. What the
// packet does to the device's FIFO is noted in the record: a start trigger (sent or tried) makes
// it sample and fill; a stop, another trigger byte or a clear that went out ends that, the clear
// leaving it empty unless the device samples on.
std::int32_t SendCommand(DeviceSlot& slot, Opcode opcode, std::initializer_list<std::uint8_t> arguments);

// The device's code for a range in volts (10, 1, 0.1 and 0.01 exactly); none for other volts.
std::optional<RangeCode> RangeCodeOf(float volts);

// Sets the range of the channels in `mask`; their stored range becomes `volts` only when the
// device took the packet. 0 or -5.
std::int32_t SetRange(DeviceSlot& slot, std::uint8_t mask, RangeCode code, float volts);

// The input signal of the channels in `mask` (an InputSignal code, or whatever byte the caller
// names). 0 or -5.
std::int32_t SendInputSignal(DeviceSlot& slot, std::uint8_t mask, std::uint8_t signal);

// The reference clock: any source but 0 is the internal one; 0 an external clock of externalHz.
// The reference is stored whether or not the device takes the packet. 0 or -5.
std::int32_t SelectClockSource(DeviceSlot& slot, std::int32_t source, std::uint32_t externalHz);

// The enabled channels: the whole mask is stored (the decoder takes its low 8 bits) whether or
// not the device takes the packet of its low 8 bits. 0 or -5.
std::int32_t SelectChannels(DeviceSlot& slot, std::int32_t mask);

// Empties the device FIFO and the rings (the work of ClearDataFifo) and ends every GetAi wait;
// returns the result of the command send, 0 or -5. With no reader running it also reads and
// drops what the data endpoint still holds and puts every position back to 0; while a reader
// runs, the unread sets are dropped and the reader carries on from where it is.
std::int32_t ClearFifoAndRings(DeviceSlot& slot);

}  // namespace orvex
