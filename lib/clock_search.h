// The sample-clock synthesizer's search: choosing its settings for a requested rate, the opcode-9
// packet and the rate a setting really gives. Plain arithmetic on the values given.
//
// The synthesizer runs the reference clock through multiplier k and reference divider j to an
// intermediate frequency (100 to 920 MHz), then through a divider sum s = A + B and a post divider
// i; its output is 128 (rate mode 1, requests above 78,125) or 512 (mode 0) times the sample rate.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace orvex {

struct ClockSetting {
  std::uint32_t postDivider = 0;       // i, 1 to 128
  std::uint32_t referenceDivider = 0;  // j, 1 to 255
  std::uint32_t multiplier = 0;        // k, 1 to 255
  std::uint32_t countA = 0;            // ceil(s / 2), 1 to 255
  std::uint32_t countB = 0;            // floor(s / 2), 1 to 254
  std::uint32_t rateMode = 0;          // 1: factor 128; 0: factor 512

  friend bool operator==(const ClockSetting&, const ClockSetting&) = default;
};

// The setting whose synthesizer output is the smallest one at or above rate x factor (truncated
// to a whole hertz, so the rate it gives may lie below the request by less than 1 / factor) and
// less than 1 MHz above it; among equals the first in the order post divider, reference divider,
// multiplier, divider sum, each ascending. Empty when no setting qualifies, or for a rate that is
// negative, not a number or infinite.
//
// The result is that of visiting every combination in that order, but found by arithmetic over
// the (j, k) pairs instead: see clock_search.cpp.
std::optional<ClockSetting> ChooseClockSetting(std::uint64_t referenceHz, double rate);

// The 9 bytes of the opcode-9 command packet.
std::array<std::uint8_t, 9> ClockPacket(const ClockSetting& setting);

// The sample rate the setting gives with the reference, in the device's own order of operations.
double AchievedRate(std::uint64_t referenceHz, const ClockSetting& setting);

}  // namespace orvex
