// SetSampleRate's work: the synthesizer's setting for a rate (clock_search.h), sent to the device.
#pragma once

#include <cstdint>

#include "device.h"

namespace orvex {

// On an open index's device whose control lock the caller holds: the setting for `rate` with the
// device's reference clock, sent as the opcode-9 packet; the rate it gives is stored and written
// to `achieved`. 0; -9 when no setting qualifies (nothing is sent or changed); -5 when the
// transfer failed (nothing is changed).
std::int32_t SetClockRate(Device& device, double rate, double& achieved);

}  // namespace orvex
