// GetAi: blocks of samples out of the channel rings.
#pragma once

#include <cstdint>

#include "device_table.h"

namespace orvex {

// True once the rings hold at least `sets` complete unread sets (compared unsigned, so a
// "negative" count is never there). Checks first, so sets already there count whatever the
// time-out; otherwise sleeps until the decoder has published enough or timeoutMs has passed
// (at once for a time-out of 0 or less).
bool WaitForSets(DeviceRecord& record, std::uint32_t sets, std::int32_t timeoutMs);

// Copies `count` sets of each channel in `mask` from readPos on, in one piece or in two where
// the block runs past the rings' end, moves readPos on and gives the places back. Returns
// freeCount afterwards. The sets must be there (WaitForSets).
std::int32_t TakeSets(DeviceSlot& slot, std::int32_t count, std::uint8_t mask, float* data);

}  // namespace orvex
