// Command packets on the bulk OUT endpoint.
#pragma once

#include <cstdint>

#include "device_table.h"

namespace orvex {

// Writes one packet with one synchronous transfer on the slot's command endpoint.
// True when the transfer succeeded.
bool SendPacket(DeviceSlot& slot, const std::uint8_t* packet, int length);

// SendPacket for an index: 0, -4 (not open: nothing sent) or -5 (transfer failed).
std::int32_t SendCommand(std::int32_t index, const std::uint8_t* packet, int length);

// Empties the device FIFO and the rings of an open slot (the work of ClearDataFifo); returns the
// result of the command send, 0 or -5.
std::int32_t ClearFifoAndRings(DeviceSlot& slot);

}  // namespace orvex
