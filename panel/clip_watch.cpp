/*
 * Turns what each tick saw into flags that outlast it: observe() stamps a channel with the tick's
 * time, marked() compares the stamps with a later time, and clippingText() words the result.
 */
#include "clip_watch.h"

#include <algorithm>

namespace orvex_panel {

bool reachesFullScale(std::span<const float> block, FullScale levels) {
  return std::any_of(block.begin(), block.end(),
                     [levels](float value) { return value <= levels.low || value >= levels.high; });
}

void ClipWatch::restart() { *this = ClipWatch{}; }

void ClipWatch::observe(int channel, std::optional<std::int64_t> clippedCount, bool blockClipped,
                        ClipClock::time_point now) {
  bool clipped = blockClipped;
  // A negative answer is an error code, not a count.
  if (clippedCount && *clippedCount >= 0) {
    // Only growth is a clip: after a stored 5, another 5 adds nothing and 7 does. A lower count
    // marks nothing but becomes the new baseline.
    clipped = clipped || *clippedCount > counts_[channel];
    counts_[channel] = *clippedCount;
  }
  if (clipped) lastClip_[channel] = now;
}

ChannelFlags ClipWatch::marked(ClipClock::time_point now) const {
  ChannelFlags flags{};
  for (int channel = 0; channel < kChannels; ++channel) {
    // An empty stamp gives false before it is dereferenced; a stamp exactly kClipHold old no
    // longer marks.
    flags[channel] = lastClip_[channel] && now - *lastClip_[channel] < kClipHold;
  }
  return flags;
}

std::string clippingText(const ChannelFlags& marked) {
  std::string names;
  for (int channel = 0; channel < kChannels; ++channel) {
    if (marked[channel]) names += (names.empty() ? "Ai " : ", Ai ") + std::to_string(channel);
  }
  return names.empty() ? std::string() : "; clipping at full scale: " + names;
}

}  // namespace orvex_panel
