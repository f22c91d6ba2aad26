// StartRead and StopRead: starting a run of an index's stream (stream.h) and ending it, and
// ClearDataFifo, which empties the device's FIFO and the stream's rings. The functions here take
// an open index's device, whose control lock the caller holds.
#pragma once

#include <cstdint>

#include "device.h"

namespace orvex {

// StartRead's work: ends a running reader (or joins one that ended by itself), empties a device
// FIFO that may hold samples, sizes the transfers to the set rate and channels (transfer_size.h)
// and starts a new run of the stream, with empty rings. Returns 0, or -12 when the system could
// not start the thread: the index is then not reading.
std::int32_t StartReader(Device& device);

// StopRead's work: ends every GetAi wait, ends the reader, stops sampling on the device, lets it
// settle and empties its FIFO and the rings. Returns 0, or -8 when no reader was running.
std::int32_t StopReader(Device& device);

// True while the device's reader is to run.
bool IsReading(const Device& device);

// Joins a reader that ended by itself (a request refused while it primed its slots); afterwards
// a reader thread exists only while one runs.
void ReapEndedReader(Device& device);

// ClearDataFifo's work: empties the device FIFO and the rings and ends every GetAi wait; returns
// the result of the command send, 0 or -5. With no reader running it also reads and drops what
// the data endpoint still holds and puts the decoder back to the rings' start; while a reader
// runs, the unread sets are dropped and the reader carries on from where it is.
std::int32_t ClearFifoAndRings(Device& device);

}  // namespace orvex
