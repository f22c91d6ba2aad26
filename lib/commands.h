// Command packets on the bulk OUT endpoint, and the configuration exports. The functions here
// take an open slot whose control lock the caller holds.
#pragma once

#include <cstdint>

#include "device_table.h"

namespace orvex {

// Writes one packet with one synchronous transfer on the slot's command endpoint.
// True when the transfer succeeded.
bool SendPacket(DeviceSlot& slot, const std::uint8_t* packet, int length);

// Empties the device FIFO and the rings (the work of ClearDataFifo) and ends every GetAi wait;
// returns the result of the command send, 0 or -5. With no reader running it also reads and
// drops what the data endpoint still holds and puts every position back to 0; while a reader
// runs, the unread sets are dropped and the reader carries on from where it is.
std::int32_t ClearFifoAndRings(DeviceSlot& slot);

}  // namespace orvex
