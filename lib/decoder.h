// Records of the sample stream to volts in the channel rings.
#pragma once

#include <cstdint>

#include "device_table.h"
#include "record_kernels.h"

namespace orvex {

// Decodes the first byteCount / 4 records of the transfer buffer named by slot.slotIndex into the
// slot's rings (a byte count beyond the buffer is taken as the whole buffer): each record goes to
// the next enabled channel, a complete sample set advances writePos and takes one place from
// freeCount, and every place written is marked with the channels its set carries. The places a transfer writes are made free first: when the rings are full, the
// oldest unread sets give way and are counted in overwrittenSets (ring_exchange.h). Runs on the
// slot's reader thread only.
//
// The channel mask and the channel scales are read once per call, so a change made while
// streaming applies from the next transfer. The sets completed by one call are published with
// one update of freeCount, after all their values are stored, and a GetAi that waits for them is
// woken then. With no channel enabled in the low 8 bits of the mask the records are dropped.
void DecodeTransfer(DeviceSlot& slot, int byteCount);

}  // namespace orvex
