// StartRead and StopRead: making an index's stream (stream.h) and ending it. The functions here
// take an open slot whose control lock the caller holds.
#pragma once

#include <cstdint>

#include "device_table.h"

namespace orvex {

// StartRead's work: ends a running reader (or joins one that ended by itself), empties the rings,
// sizes the transfers to the set rate and channels (transfer_size.h) and makes a new stream whose
// reader starts at once. Returns 0, or -12 when the system could not start the thread (or had no
// memory for the stream): the index is then not reading.
std::int32_t StartReader(DeviceSlot& slot);

// StopRead's work: ends every GetAi wait, ends the reader, stops sampling on the device, lets it
// settle and empties its FIFO and the rings. Returns 0, or -8 when no reader was running.
std::int32_t StopReader(DeviceSlot& slot);

// True while the slot's reader is to run.
bool IsReading(const DeviceSlot& slot);

// Joins a reader that ended by itself (a request refused while it primed its slots); afterwards
// a reader thread exists only while one runs.
void ReapEndedReader(DeviceSlot& slot);

// ClearDataFifo's work on the rings and the stream (the device's FIFO is commands.h's): with a
// reader running, the unread sets are dropped and the reader goes on; with none, whatever the
// data endpoint still holds is read and dropped and every position goes back to the rings'
// start. Ends every GetAi wait.
void EmptyStream(DeviceSlot& slot);

}  // namespace orvex
