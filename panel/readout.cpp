/*
 * Turns check boxes, an achieved rate and one tick's samples into the numbers and texts of the
 * readout. The functions keep no state: the mask and count used to fetch the samples must also go
 * to channelTexts, because the samples carry no channel marks.
 */
#include "readout.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "number_text.h"

namespace orvex_panel {

std::int32_t channelMask(const std::array<bool, kChannels>& checked) {
  std::int32_t mask = 0;
  // Runs from the highest channel down, so channel 0 is added last and lands in bit 0: with boxes
  // 0 and 2 checked the mask goes 1, 2, 5.
  for (int channel = kChannels - 1; channel >= 0; --channel) mask = mask * 2 + (checked[channel] ? 1 : 0);
  return mask;
}

int enabledChannels(std::int32_t mask) {
  return std::popcount(static_cast<std::uint32_t>(mask) & 0xFFu);
}

std::int32_t samplesPerTick(double achievedRate) {
  // nearbyint rounds in the current mode, which is round-to-nearest-even unless someone changed it.
  const double count = std::nearbyint(achievedRate / 5.0);
  // Both range checks come before the cast, since converting NaN or an out-of-range double to an
  // integer is undefined.
  if (std::isnan(count) || count <= 0.0) return 0;
  if (count >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(count);
}

std::size_t sampleArraySize(std::int32_t count, std::int32_t mask) {
  constexpr std::size_t kFixedSize = 80001;
  // A negative count becomes 0 first; cast directly to size_t it would turn into a huge size.
  const std::size_t needed = static_cast<std::size_t>(std::max<std::int32_t>(count, 0)) *
                             static_cast<std::size_t>(enabledChannels(mask));
  return std::max(kFixedSize, needed);
}

std::array<std::string, kChannels> channelTexts(std::span<const float> samples, std::int32_t count,
                                                std::int32_t mask) {
  std::array<std::string, kChannels> texts;
  std::size_t blockStart = 0;
  for (int channel = 0; channel < kChannels; ++channel) {
    // A disabled channel has no block in samples, so blockStart must not advance for it.
    if ((mask >> channel & 1) == 0 || count <= 0) {
      texts[channel].assign(1, '0');  // (assigning the literal trips a GCC 12 false -Wrestrict)
      continue;
    }
    const auto block = samples.subspan(blockStart, static_cast<std::size_t>(count));
    double sum = 0.0;
    for (const float value : block) sum += value;
    texts[channel] = doubleText(sum / count);
    blockStart += block.size();
  }
  return texts;
}

}  // namespace orvex_panel
