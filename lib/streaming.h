// The reader: one thread per streaming index that keeps the data endpoint's requests queued and
// decodes what they bring.
#pragma once

#include <chrono>

#include "device_table.h"

namespace orvex {

// How long the reader waits for one slot's request before it gives up on it.
inline constexpr int kSlotWaitMs = 3'600'000;

// The reader's body: primes every transfer slot, then collects them in slot order, decodes each
// successful one and queues it again, until isReading is cleared; on the way out (and on a
// request refused while priming) every queued request is cancelled and collected.
void ReadThread(DeviceSlot& slot);

// Stops a running reader: clears isReading, lets it notice within `grace`, aborts the data
// endpoint so that a reader waiting on an idle device wakes, and joins it.
void EndReader(DeviceSlot& slot, std::chrono::milliseconds grace);

}  // namespace orvex
