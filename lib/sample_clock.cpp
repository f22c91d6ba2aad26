// Sample-clock synthesis and SetSampleRate.
//
// How the setting is found. The device's rule is a walk over every post divider i, reference
// divider j, multiplier k and divider sum s, in that order, keeping the first combination whose
// candidate floor(intermediate / (s * i)) is at or above the target and strictly closer to it than
// any before (starting from 1 MHz), and stopping at an exact hit. That walk ends on the first
// combination, in its order, whose candidate is the smallest value C at or above the target, and
// C - target < 1 MHz. Walking it takes seconds; instead:
//
// 1. C is found over the (j, k) pairs alone. For one pair the candidate depends on i and s only
//    through their product p = i * s, and it falls as p grows, so the pair's smallest candidate at
//    or above the target comes from the largest product p = i * s (i <= 128, 2 <= s <= 509) not
//    above intermediate / target. A table built at compile time holds that largest product for
//    every bound. Pairs whose smallest candidate equals the best so far are kept.
// 2. The walk's first combination with candidate C is then the smallest i, and for it the first
//    kept (j, k) and the smallest s, for which p = i * s lies in the range where
//    floor(intermediate / p) = C; that range is found by division, so each i costs a few steps.
#include "sample_clock.h"

#include <cmath>
#include <limits>
#include <vector>

#include "commands.h"
#include "device_table.h"
#include "orvex.h"

namespace orvex {
namespace {

constexpr std::uint64_t kMinIntermediateHz = 100'000'000;
constexpr std::uint64_t kMaxIntermediateHz = 920'000'000;
constexpr std::uint32_t kMaxFactor = 255;  // largest multiplier and reference divider
constexpr std::uint32_t kMaxPostDivider = 128;
constexpr std::uint32_t kMinSum = 2;
constexpr std::uint32_t kMaxSum = 509;
constexpr std::uint32_t kMaxProduct = kMaxPostDivider * kMaxSum;
// A candidate must lie less than this above the target.
constexpr std::uint64_t kMaxDifferenceHz = 1'000'000;
constexpr double kRateModeThreshold = 78'125.0;

// largestProduct[x]: the largest i * s not above x, 0 when there is none (x below 2).
using ProductTable = std::array<std::uint16_t, kMaxProduct + 1>;

constexpr ProductTable BuildLargestProducts() {
  std::array<bool, kMaxProduct + 1> reachable{};
  for (std::uint32_t post = 1; post <= kMaxPostDivider; ++post) {
    for (std::uint32_t sum = kMinSum; sum <= kMaxSum; ++sum) reachable[post * sum] = true;
  }
  ProductTable largest{};
  std::uint16_t last = 0;
  for (std::uint32_t bound = 0; bound <= kMaxProduct; ++bound) {
    if (reachable[bound]) last = static_cast<std::uint16_t>(bound);
    largest[bound] = last;
  }
  return largest;
}

constexpr ProductTable kLargestProduct = BuildLargestProducts();

struct Pair {
  std::uint32_t referenceDivider;
  std::uint32_t multiplier;
  std::uint64_t intermediateHz;
};

struct Target {
  std::uint64_t hz;
  std::uint32_t rateMode;
};

std::optional<Target> TargetOf(double rate) {
  if (!(rate >= 0.0) || std::isinf(rate)) return std::nullopt;
  const bool fast = rate > kRateModeThreshold;
  const double hz = rate * (fast ? 128.0 : 512.0);
  // No candidate exceeds half the largest intermediate frequency; beyond it the conversion to
  // an integer could also overflow.
  if (hz > static_cast<double>(kMaxIntermediateHz)) return std::nullopt;
  return Target{static_cast<std::uint64_t>(hz), fast ? 1u : 0u};
}

// The smallest candidate at or above the target over all (i, s) of one intermediate frequency,
// or nothing.
std::optional<std::uint64_t> SmallestCandidate(std::uint64_t intermediateHz, std::uint64_t targetHz) {
  std::uint64_t productBound = targetHz == 0 ? kMaxProduct : intermediateHz / targetHz;
  if (productBound > kMaxProduct) productBound = kMaxProduct;
  const std::uint32_t product = kLargestProduct[productBound];
  if (product == 0) return std::nullopt;
  return intermediateHz / product;
}

// The smallest k of reference divider j whose intermediate frequency reaches the window, when
// the products cannot wrap (then the frequency rises with k); 1 otherwise.
std::uint32_t FirstMultiplier(std::uint64_t referenceHz, std::uint32_t referenceDivider, bool rising) {
  if (!rising) return 1;
  const std::uint64_t needed = kMinIntermediateHz * referenceDivider;
  const std::uint64_t first = needed / referenceHz + (needed % referenceHz != 0 ? 1 : 0);
  return first == 0 ? 1 : static_cast<std::uint32_t>(first > kMaxFactor + 1 ? kMaxFactor + 1 : first);
}

// Step 1: the smallest qualifying candidate and the pairs that reach it, in (j, k) order.
struct PairSearch {
  std::uint64_t candidateHz = 0;
  std::vector<Pair> pairs;
};

PairSearch FindBestCandidate(std::uint64_t referenceHz, std::uint64_t targetHz) {
  const bool rising = referenceHz <= std::numeric_limits<std::uint64_t>::max() / kMaxFactor;
  std::uint64_t bestDifference = kMaxDifferenceHz;
  PairSearch search;
  for (std::uint32_t j = 1; j <= kMaxFactor; ++j) {
    const std::uint32_t firstK = FirstMultiplier(referenceHz, j, rising);
    if (firstK > kMaxFactor) break;  // later j reach the window even later
    for (std::uint32_t k = firstK; k <= kMaxFactor; ++k) {
      const std::uint64_t intermediateHz = referenceHz * k / j;
      if (intermediateHz > kMaxIntermediateHz) {
        if (rising) break;
        continue;
      }
      if (intermediateHz < kMinIntermediateHz) continue;
      const std::optional<std::uint64_t> candidate = SmallestCandidate(intermediateHz, targetHz);
      if (!candidate) continue;
      const std::uint64_t difference = *candidate - targetHz;
      if (difference < bestDifference) {
        bestDifference = difference;
        search.pairs.clear();
      } else if (difference > bestDifference || search.pairs.empty()) {
        continue;
      }
      search.pairs.push_back({j, k, intermediateHz});
    }
  }
  search.candidateHz = targetHz + bestDifference;
  return search;
}

// Step 2 for one pair: the smallest post divider below `postLimit`, and its smallest sum, whose
// candidate is exactly candidateHz.
struct PostAndSum {
  std::uint32_t post;
  std::uint32_t sum;
};

std::optional<PostAndSum> FirstPostAndSum(std::uint64_t intermediateHz, std::uint64_t candidateHz,
                                          std::uint32_t postLimit) {
  // floor(intermediate / p) == candidate exactly for p in [lowest, highest].
  const std::uint64_t lowest = intermediateHz / (candidateHz + 1) + 1;
  const std::uint64_t highest = intermediateHz / candidateHz;
  const std::uint64_t firstPost = (lowest + kMaxSum - 1) / kMaxSum;
  for (std::uint64_t post = firstPost < 1 ? 1 : firstPost; post < postLimit; ++post) {
    const std::uint64_t lowSum = (lowest + post - 1) / post;
    const std::uint64_t sum = lowSum < kMinSum ? kMinSum : lowSum;
    if (sum > kMaxSum) continue;
    if (sum * post <= highest) return PostAndSum{static_cast<std::uint32_t>(post), static_cast<std::uint32_t>(sum)};
    if (post * kMinSum > highest) break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ClockSetting> ChooseClockSetting(std::uint64_t referenceHz, double rate) {
  const std::optional<Target> target = TargetOf(rate);
  if (!target || referenceHz == 0) return std::nullopt;
  const PairSearch search = FindBestCandidate(referenceHz, target->hz);
  if (search.pairs.empty()) return std::nullopt;

  std::optional<ClockSetting> chosen;
  std::uint32_t postLimit = kMaxPostDivider + 1;
  for (const Pair& pair : search.pairs) {
    const std::optional<PostAndSum> found = FirstPostAndSum(pair.intermediateHz, search.candidateHz, postLimit);
    if (!found) continue;
    postLimit = found->post;  // a later pair must have a strictly smaller i to come first
    chosen = ClockSetting{found->post,          pair.referenceDivider, pair.multiplier,
                          (found->sum + 1) / 2, found->sum / 2,        target->rateMode};
  }
  return chosen;
}

std::array<std::uint8_t, 9> ClockPacket(const ClockSetting& setting) {
  auto byte = [](std::uint32_t value) { return static_cast<std::uint8_t>(value); };
  return {0x09,
          byte(setting.referenceDivider),
          byte(setting.multiplier),
          byte(setting.countA),
          byte(setting.countB),
          0x00,
          byte(setting.countA == setting.countB ? 1 : 0),
          byte(setting.postDivider - 1),
          byte(setting.rateMode)};
}

double AchievedRate(std::uint64_t referenceHz, const ClockSetting& setting) {
  double rate = static_cast<double>(setting.multiplier) * static_cast<double>(referenceHz);
  rate /= static_cast<double>(setting.referenceDivider);
  rate /= static_cast<double>(setting.countA + setting.countB);
  rate /= static_cast<double>(setting.postDivider);
  rate /= setting.rateMode == 1 ? 128.0 : 512.0;
  return rate;
}

}  // namespace orvex

using namespace orvex;

extern "C" ORVEX_API int32_t SetSampleRate(int32_t index, double rate, double* achieved) {
  DeviceSlot* slot = OpenSlotAt(index);
  if (slot == nullptr) return ORVEX_ERR_NOT_OPEN;
  if (achieved == nullptr) return ORVEX_ERR_INVALID_ARGUMENT;
  DeviceRecord& record = *slot->record;
  const std::optional<ClockSetting> setting = ChooseClockSetting(record.referenceClockHz, rate);
  if (!setting) return ORVEX_ERR_INVALID_ARGUMENT;
  const std::array<std::uint8_t, 9> packet = ClockPacket(*setting);
  if (!SendPacket(*slot, packet.data(), static_cast<int>(packet.size()))) return ORVEX_ERR_TRANSFER;
  record.sampleRate = AchievedRate(record.referenceClockHz, *setting);
  *achieved = record.sampleRate;
  return ORVEX_OK;
}
