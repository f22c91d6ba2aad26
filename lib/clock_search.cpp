// The synthesizer's search for a setting, its packet and the rate it gives.
//
// How the setting is found. The setting chosen is defined as the one a walk over every post
// divider i, reference divider j, multiplier k and divider sum s, in that order, ends on: it keeps
// the first combination whose candidate floor(intermediate / (s * i)) is at or above the target
// and strictly closer to it than any before (starting from 1 MHz), and stops at an exact hit.
// That walk ends on the first combination, in its order, whose candidate is the smallest value C
// at or above the target, and C - target < 1 MHz. Walking it takes seconds; instead:
//
// 1. The walk is turned inside out: one pass over the (j, k) pairs. For one pair the candidate
//    depends on i and s only through their product p = i * s, and it falls as p grows, so the
//    pair's smallest candidate at or above the target comes from the largest product p = i * s
//    (i <= 128, 2 <= s <= 509) not above intermediate / target. A table built at compile time
//    holds that largest product for every bound: two divisions per pair.
// 2. Among the pairs that reach the best candidate C, the walk takes the one with the smallest i
//    (then the first pair, then the smallest s). The products p with floor(intermediate / p) = C
//    form one range, found by division, so a pair's smallest i takes a few steps; a pair that
//    would need an i no smaller than the best so far is passed over by one comparison.
#include "clock_search.h"

#include <cmath>
#include <limits>

#include "protocol.h"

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
constexpr std::uint32_t kMaxDifferenceHz = 1'000'000;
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

struct Target {
  std::uint32_t hz;
  std::uint32_t rateMode;
};

std::optional<Target> TargetOf(double rate) {
  if (!(rate >= 0.0) || std::isinf(rate)) return std::nullopt;
  const bool fast = rate > kRateModeThreshold;
  // Exact (the factor is a power of two), then truncated to a whole hertz, as the target is
  // defined (orvex.h, SetSampleRate): a fraction of the factor's step (1/512 or 1/128 S/s) does
  // not move the setting.
  const double hz = std::trunc(rate * (fast ? kFastModeFactor : kSlowModeFactor));
  // No candidate exceeds half the largest intermediate frequency; beyond it the conversion to
  // an integer could also overflow.
  if (hz > static_cast<double>(kMaxIntermediateHz)) return std::nullopt;
  return Target{static_cast<std::uint32_t>(hz), fast ? 1u : 0u};
}

// The smallest candidate at or above the target over all (i, s) of one intermediate frequency,
// or nothing.
// Both fit 32 bits (the target is refused above 920 MHz), and 32-bit division is the faster.
std::optional<std::uint32_t> SmallestCandidate(std::uint32_t intermediateHz, std::uint32_t targetHz) {
  std::uint32_t productBound = targetHz == 0 ? kMaxProduct : intermediateHz / targetHz;
  if (productBound > kMaxProduct) productBound = kMaxProduct;
  const std::uint32_t product = kLargestProduct[productBound];
  if (product == 0) return std::nullopt;
  return intermediateHz / product;
}

// The intermediate frequencies reference * k / j of one j for k rising, without a division per
// k: the quotient and remainder grow by those of reference / j. When reference * 255 could wrap
// (not a reference any clock source gives) each one is computed as it is, wrap included.
class IntermediateWalk {
 public:
  IntermediateWalk(std::uint64_t referenceHz, std::uint32_t referenceDivider, std::uint32_t firstK)
      : referenceHz_(referenceHz), divider_(referenceDivider), k_(firstK),
        mayWrap_(referenceHz > std::numeric_limits<std::uint64_t>::max() / kMaxFactor),
        step_(referenceHz / referenceDivider), stepRemainder_(referenceHz % referenceDivider) {
    if (!mayWrap_) {
      quotient_ = referenceHz * firstK / referenceDivider;
      remainder_ = referenceHz * firstK % referenceDivider;
    }
  }
  std::uint32_t k() const { return k_; }
  std::uint64_t Hz() const { return mayWrap_ ? referenceHz_ * k_ / divider_ : quotient_; }
  void Next() {
    ++k_;
    if (mayWrap_) return;
    quotient_ += step_;
    remainder_ += stepRemainder_;
    if (remainder_ >= divider_) {
      remainder_ -= divider_;
      ++quotient_;
    }
  }
  // True when later k can only give higher frequencies.
  bool Rising() const { return !mayWrap_; }

 private:
  std::uint64_t referenceHz_;
  std::uint64_t divider_;
  std::uint32_t k_;
  bool mayWrap_;
  std::uint64_t step_, stepRemainder_;
  std::uint64_t quotient_ = 0, remainder_ = 0;
};

// The smallest k of reference divider j whose intermediate frequency reaches the window, when
// the frequency rises with k; 1 otherwise.
std::uint32_t FirstMultiplier(std::uint64_t referenceHz, std::uint32_t referenceDivider) {
  if (referenceHz > std::numeric_limits<std::uint64_t>::max() / kMaxFactor) return 1;
  const std::uint64_t needed = kMinIntermediateHz * referenceDivider;
  const std::uint64_t first = needed / referenceHz + (needed % referenceHz != 0 ? 1 : 0);
  return first == 0 ? 1 : static_cast<std::uint32_t>(first > kMaxFactor + 1 ? kMaxFactor + 1 : first);
}

// For one pair: the smallest post divider below `postLimit`, and its smallest sum, whose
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

// The best setting found so far: its candidate's distance above the target, and the first
// combination in walk order that reaches that candidate.
class BestSetting {
 public:
  BestSetting(std::uint32_t targetHz, std::uint32_t rateMode) : targetHz_(targetHz), rateMode_(rateMode) {}

  // One pair whose smallest qualifying candidate is candidateHz.
  void Offer(std::uint32_t referenceDivider, std::uint32_t multiplier, std::uint32_t intermediateHz,
             std::uint32_t candidateHz) {
    const std::uint32_t difference = candidateHz - targetHz_;
    if (difference > difference_ || (difference == difference_ && !chosen_)) return;
    if (difference < difference_) {
      difference_ = difference;
      chosen_.reset();
      postLimit_ = kMaxPostDivider + 1;
      skipFromHz_ = std::numeric_limits<std::uint64_t>::max();
    } else if (intermediateHz >= skipFromHz_) {
      return;
    }
    const std::optional<PostAndSum> found = FirstPostAndSum(intermediateHz, candidateHz, postLimit_);
    if (!found) return;
    // A later pair comes first in the walk only with a strictly smaller post divider.
    postLimit_ = found->post;
    skipFromHz_ = std::uint64_t{kMaxSum} * (postLimit_ - 1) * (std::uint64_t{candidateHz} + 1);
    chosen_ = ClockSetting{found->post, referenceDivider, multiplier, (found->sum + 1) / 2, found->sum / 2, rateMode_};
  }

  const std::optional<ClockSetting>& Chosen() const { return chosen_; }

 private:
  std::uint32_t targetHz_;
  std::uint32_t rateMode_;
  std::uint32_t difference_ = kMaxDifferenceHz;
  std::optional<ClockSetting> chosen_;
  std::uint32_t postLimit_ = kMaxPostDivider + 1;
  // Pairs at or above this frequency need a post divider of postLimit_ or more and are passed
  // over without dividing; at low rates nearly every pair reaches the best candidate.
  std::uint64_t skipFromHz_ = std::numeric_limits<std::uint64_t>::max();
};

}  // namespace

std::optional<ClockSetting> ChooseClockSetting(std::uint64_t referenceHz, double rate) {
  const std::optional<Target> target = TargetOf(rate);
  if (!target || referenceHz == 0) return std::nullopt;
  BestSetting best(target->hz, target->rateMode);
  for (std::uint32_t j = 1; j <= kMaxFactor; ++j) {
    const std::uint32_t firstK = FirstMultiplier(referenceHz, j);
    if (firstK > kMaxFactor) break;  // later j reach the window even later
    for (IntermediateWalk walk(referenceHz, j, firstK); walk.k() <= kMaxFactor; walk.Next()) {
      const std::uint64_t intermediateHz = walk.Hz();
      if (intermediateHz > kMaxIntermediateHz) {
        if (walk.Rising()) break;
        continue;
      }
      if (intermediateHz < kMinIntermediateHz) continue;
      const auto windowHz = static_cast<std::uint32_t>(intermediateHz);
      if (const std::optional<std::uint32_t> candidate = SmallestCandidate(windowHz, target->hz)) {
        best.Offer(j, walk.k(), windowHz, *candidate);
      }
    }
  }
  return best.Chosen();
}

std::array<std::uint8_t, 9> ClockPacket(const ClockSetting& setting) {
  auto byte = [](std::uint32_t value) { return static_cast<std::uint8_t>(value); };
  return {Byte(Opcode::kSampleClock),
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
  rate /= setting.rateMode == 1 ? kFastModeFactor : kSlowModeFactor;
  return rate;
}

}  // namespace orvex
