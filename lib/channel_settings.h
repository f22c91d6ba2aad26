// A device's channel mask and per-channel scales (range, gain, offset): written under the
// index's control lock (the configuration exports, calibration), read by its stream's reader
// once per transfer and by GetAiCalibration and GetAiFullScale on any thread.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "protocol.h"
#include "record_kernels.h"

namespace orvex {

// What a transfer is decoded with (decoder.h), read once per transfer: the channel mask's low 8
// bits, and the scale of each channel in it (the others are not looked at).
struct TransferSettings {
  std::uint8_t mask = 0;
  std::array<ChannelScale, kChannels> scales{};
};

class ChannelSettings {
 public:
  // Zero until the opening defaults are applied (calloc'd with its device).
  ChannelSettings() noexcept = default;
  ChannelSettings(const ChannelSettings&) = delete;
  ChannelSettings& operator=(const ChannelSettings&) = delete;

  // What the decoder takes for one transfer: the mask's low 8 bits and the scales of those
  // channels, read now.
  TransferSettings ForTransfer() const {
    TransferSettings settings;
    settings.mask = static_cast<std::uint8_t>(mask_.load(std::memory_order_relaxed) & 0xFF);
    for (unsigned rest = settings.mask; rest != 0; rest &= rest - 1) {
      const int channel = std::countr_zero(rest);
      settings.scales[static_cast<std::size_t>(channel)] = Scale(channel);
    }
    return settings;
  }

  // The enabled channels, all bits as SetChanSel stored them.
  std::int32_t Mask() const { return mask_.load(std::memory_order_relaxed); }
  void SetMask(std::int32_t mask) { mask_.store(mask, std::memory_order_relaxed); }

  ChannelScale Scale(int channel) const {
    const auto k = static_cast<std::size_t>(channel);
    return {range_[k].load(std::memory_order_relaxed), gain_[k].load(std::memory_order_relaxed),
            offset_[k].load(std::memory_order_relaxed)};
  }
  void SetScale(int channel, const ChannelScale& scale) {
    SetRange(channel, scale.range);
    SetCorrection(channel, scale.gain, scale.offset);
  }
  float Range(int channel) const { return range_[static_cast<std::size_t>(channel)].load(std::memory_order_relaxed); }
  void SetRange(int channel, float volts) { range_[static_cast<std::size_t>(channel)].store(volts, std::memory_order_relaxed); }
  // The gain and offset calibration measured (1 and 0: none).
  void SetCorrection(int channel, float gain, float offset) {
    gain_[static_cast<std::size_t>(channel)].store(gain, std::memory_order_relaxed);
    offset_[static_cast<std::size_t>(channel)].store(offset, std::memory_order_relaxed);
  }

 private:
  std::array<std::atomic<float>, kChannels> range_{};
  std::array<std::atomic<float>, kChannels> gain_{};
  std::array<std::atomic<float>, kChannels> offset_{};
  std::atomic<std::int32_t> mask_{0};
};

}  // namespace orvex
