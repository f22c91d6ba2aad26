// The synthesizer search by its definition, step for step: every post divider, reference divider,
// multiplier and divider pair in order, one division each. It takes seconds for a request without
// an exact hit; the tests and the benchmark hold the library's search against it.
#pragma once

#include <cstdint>
#include <optional>

#include "clock_search.h"

namespace orvex::testing {

// rate must be finite, not negative and at most 920 MHz / 128.
inline std::optional<ClockSetting> LiteralClockSearch(std::uint64_t referenceHz, double rate) {
  const bool fast = rate > 78'125.0;
  const std::uint64_t target = static_cast<std::uint64_t>(rate * (fast ? 128.0 : 512.0));
  std::uint64_t bestDifference = 1'000'000;
  std::optional<ClockSetting> chosen;
  for (std::uint64_t i = 1; i <= 128; ++i) {
    for (std::uint64_t j = 1; j <= 255; ++j) {
      for (std::uint64_t k = 1; k <= 255; ++k) {
        const std::uint64_t intermediate = referenceHz * k / j;
        if (intermediate < 100'000'000 || intermediate > 920'000'000) continue;
        std::uint64_t a = 1;
        std::uint64_t b = 1;
        while (a + b < 510) {
          const std::uint64_t candidate = intermediate / ((a + b) * i);
          if (candidate >= target && candidate - target < bestDifference) {
            bestDifference = candidate - target;
            chosen = ClockSetting{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j),
                                  static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(a),
                                  static_cast<std::uint32_t>(b), fast ? 1u : 0u};
            if (bestDifference == 0) return chosen;
          }
          if (a <= b) {
            ++a;
          } else {
            ++b;
          }
        }
      }
    }
  }
  return chosen;
}

}  // namespace orvex::testing
