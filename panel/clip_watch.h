// Which channels clip. A channel clips on a tick when the library's count of its samples at full
// scale (GetAiClipped) grew since the tick before, or when a value of the block the tick fetched
// lies at a full-scale level (GetAiFullScale); it stays marked for kClipHold after the last tick
// that saw it clip, so that a short burst is seen and a steady clip does not flicker.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "readout.h"

namespace orvex_panel {

using ClipClock = std::chrono::steady_clock;
inline constexpr std::chrono::milliseconds kClipHold{2000};

// The volts the two codes at full scale decode to on a channel: a value at or below `low`, or at
// or above `high`, was clipped.
struct FullScale {
  float low;
  float high;
};

// True when a value of the block lies at or beyond a full-scale level.
bool reachesFullScale(std::span<const float> block, FullScale levels);

using ChannelFlags = std::array<bool, kChannels>;

class ClipWatch {
 public:
  // A new stream: the library's counts start again at 0 and no channel is marked.
  void restart();

  // What one tick saw of channel `channel`: the library's count now (empty when it did not
  // answer one) and whether the fetched block reached full scale.
  void observe(int channel, std::optional<std::int64_t> clippedCount, bool blockClipped, ClipClock::time_point now);

  // The channels that clipped within kClipHold before `now`.
  ChannelFlags marked(ClipClock::time_point now) const;

 private:
  std::array<std::int64_t, kChannels> counts_{};
  std::array<std::optional<ClipClock::time_point>, kChannels> lastClip_{};
};

// "; clipping at full scale: Ai 2, Ai 5", or nothing when no channel is marked.
std::string clippingText(const ChannelFlags& marked);

}  // namespace orvex_panel
