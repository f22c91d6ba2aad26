// The literal search's rules with its innermost walk worked out: for each post divider i,
// reference divider j and multiplier k in the literal order, the divider sums s only lower the
// candidate floor(intermediate / (s x i)) as they rise, so the walk over s ends on the largest s
// whose candidate is still at or above the target, and takes the first s that reaches that
// candidate. Some milliseconds per request instead of seconds: fast enough to check the library's
// search against on random requests, and independent of how the library finds its setting.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "clock_search.h"

namespace orvex::testing {

// rate must be finite, not negative and at most 920 MHz / 128.
inline std::optional<ClockSetting> ClockRulesOracle(std::uint64_t referenceHz, double rate) {
  const bool fast = rate > 78'125.0;
  const std::uint64_t target = static_cast<std::uint64_t>(rate * (fast ? 128.0 : 512.0));
  struct Pair {
    std::uint32_t j, k;
    std::uint64_t intermediate;
  };
  std::vector<Pair> pairs;  // in the literal order of j, then k
  for (std::uint32_t j = 1; j <= 255; ++j) {
    for (std::uint32_t k = 1; k <= 255; ++k) {
      const std::uint64_t intermediate = referenceHz * k / j;
      if (intermediate >= 100'000'000 && intermediate <= 920'000'000) pairs.push_back({j, k, intermediate});
    }
  }
  std::uint64_t bestDifference = 1'000'000;
  std::optional<ClockSetting> chosen;
  for (std::uint64_t i = 1; i <= 128; ++i) {
    for (const Pair& pair : pairs) {
      // The largest sum whose candidate is at or above the target.
      std::uint64_t sum = target == 0 ? 509 : pair.intermediate / (i * target);
      if (sum > 509) sum = 509;
      if (sum < 2) continue;
      const std::uint64_t candidate = pair.intermediate / (sum * i);
      const std::uint64_t difference = candidate - target;
      if (difference >= bestDifference) continue;
      // The first sum that reaches that candidate: floor(intermediate / (s x i)) = candidate
      // from s = floor(intermediate / (i x (candidate + 1))) + 1 on.
      std::uint64_t first = pair.intermediate / (i * (candidate + 1)) + 1;
      if (first < 2) first = 2;
      bestDifference = difference;
      chosen = ClockSetting{static_cast<std::uint32_t>(i), pair.j, pair.k, static_cast<std::uint32_t>((first + 1) / 2),
                            static_cast<std::uint32_t>(first / 2), fast ? 1u : 0u};
      if (bestDifference == 0) return chosen;
    }
  }
  return chosen;
}

}  // namespace orvex::testing
