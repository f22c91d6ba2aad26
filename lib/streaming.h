// The reader: one thread per streaming index that keeps the data endpoint's requests queued and
// decodes what they bring; StartRead and StopRead. The functions here take an open slot whose
// control lock the caller holds.
#pragma once

#include <chrono>
#include <cstdint>

#include "device_table.h"

namespace orvex {

// How long the reader waits for one slot's request before it gives up on it.
inline constexpr int kSlotWaitMs = 3'600'000;

// StartRead's work: ends a running reader (or joins one that ended by itself), empties the
// rings, zeroes the loss counters and starts a new reader. Returns 0, or -12 when the system
// could not start the thread: the index is then not reading.
std::int32_t StartReader(DeviceSlot& slot);

// StopRead's work: ends every GetAi wait, ends the reader, stops sampling on the device, lets it
// settle and empties its FIFO and the rings. Returns 0, or -8 when no reader was running.
std::int32_t StopReader(DeviceSlot& slot);

// Stops a running reader: clears isReading, lets it notice within `grace`, aborts the data
// endpoint so that a reader waiting on an idle device wakes, and joins it.
void EndReader(DeviceSlot& slot, std::chrono::milliseconds grace);

// Puts the decoder's position and phase back to the rings' start: for a fresh record and for a
// new stream. No reader may run.
void RewindStream(DeviceSlot& slot);

// Joins a reader that ended by itself (a request refused while it primed its slots); afterwards
// a joinable readerThread means a reader runs.
void ReapEndedReader(DeviceSlot& slot);

}  // namespace orvex
