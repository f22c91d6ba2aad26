// The literal search's answers for a spread of requests, generated once by
// expected_table_generator.cpp and kept here because the literal search takes seconds each.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "clock_search.h"

namespace orvex::testing {

struct ExpectedClockSetting {
  std::uint64_t referenceHz;
  double rate;
  bool found;
  std::uint32_t postDivider, referenceDivider, multiplier, countA, countB, rateMode;

  std::optional<ClockSetting> Setting() const {
    if (!found) return std::nullopt;
    return ClockSetting{postDivider, referenceDivider, multiplier, countA, countB, rateMode};
  }
};

inline constexpr ExpectedClockSetting kExpectedClockSettings[] = {
#include "expected_clock_settings.inc"
};

}  // namespace orvex::testing
