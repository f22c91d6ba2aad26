// The live readout's arithmetic: which channels are enabled, how many samples one tick fetches,
// how large its sample array is, and the text each channel box shows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "orvex.h"

namespace orvex_panel {

inline constexpr int kChannels = ORVEX_CHANNELS;

// The channel mask of the eight check boxes: bit k is set when box k is checked.
std::int32_t channelMask(const std::array<bool, kChannels>& checked);

// Channels enabled in the low eight bits of the mask.
int enabledChannels(std::int32_t mask);

// Samples per channel in one tick: 0.2 s at the achieved rate, rounded to the nearest integer with
// halves to the even neighbour (12,342.5 S/s gives 2,468). A rate that is not a number, or that
// rounds to a negative count, gives 0; a count beyond int32 is held at its maximum.
std::int32_t samplesPerTick(double achievedRate);

// The smallest sample array GetAi may write into: the fixed 80,001 floats of the readout, or count x enabled
// channels when that is more (GetAi takes no size and writes that many values).
std::size_t sampleArraySize(std::int32_t count, std::int32_t mask);

// The eight boxes' texts after one tick: for each channel enabled in the mask, in ascending order,
// the mean of its block of `count` values (summed in double, oldest first) as doubleText shows
// it; "0" for every other channel, and for every channel when count is 0.
std::array<std::string, kChannels> channelTexts(std::span<const float> samples, std::int32_t count,
                                                std::int32_t mask);

}  // namespace orvex_panel
