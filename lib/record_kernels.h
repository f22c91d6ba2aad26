// Records to volts in bulk: the conversion of one record, and kernels that convert runs of whole
// sample sets straight into the channel rings.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol.h"

namespace orvex {

// Multiplying by this reciprocal gives, for every 24-bit code, exactly the float that dividing by
// kFullScaleCode (2^23 - 1) gives; the tests check all 2^24 codes.
inline constexpr float kCodeToFullScale = 1.0f / static_cast<float>(kFullScaleCode);

// The 24-bit two's-complement code of a 4-byte record: bytes 1 to 3, most significant first
// (byte 0 is not part of it).
inline std::int32_t RecordCode(const std::uint8_t* record) {
  std::uint32_t raw;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&raw, record, sizeof raw);
    raw = __builtin_bswap32(raw) << 8;  // bytes 1, 2, 3 on top, byte 0 shifted out
  } else {
    raw = static_cast<std::uint32_t>(record[1]) << 24 | static_cast<std::uint32_t>(record[2]) << 16 |
          static_cast<std::uint32_t>(record[3]) << 8;
  }
  return static_cast<std::int32_t>(raw) >> 8;
}

// The smallest code, -2^23; with kFullScaleCode (2^23 - 1) the two codes at full scale, which the
// device's converter gives for every reading at or beyond its span.
inline constexpr std::int32_t kLowestCode = -kFullScaleCode - 1;

// A code at full scale (kFullScaleCode or kLowestCode): one compare, on the code before scaling.
inline bool AtFullScale(std::int32_t code) { return (code ^ (code >> 31)) == kFullScaleCode; }

// A channel's scale, taken once per transfer.
struct ChannelScale {
  float range = 10.0f;
  float gain = 1.0f;
  float offset = 0.0f;
};

// Volts of a code: code / 8388607 x range x gain + offset, each step in single precision and in
// that order.
inline float CodeToVolts(std::int32_t code, const ChannelScale& scale) {
  return static_cast<float>(code) * kCodeToFullScale * scale.range * scale.gain + scale.offset;
}

// The scales of a set's members (1 to 8), in ascending channel order, one array per factor: the
// kernels load them as vectors.
struct MemberScales {
  alignas(32) float range[kChannels];
  alignas(32) float gain[kChannels];
  alignas(32) float offset[kChannels];

  ChannelScale Of(int member) const { return {range[member], gain[member], offset[member]}; }
};

// A run of `sets` whole sets of `setSize` (1 to 8) records starting at `records`. Member m's
// value of the run's set s goes to memberRings[m][place + s], and its records at full scale
// (AtFullScale) are added to clipped[m]. `readableBytes`: how many bytes from `records` on may be
// read, at least the run's; some kernels load a few bytes past the run when they may, and else
// convert the run's last set record by record.
void SetRun(float* const* memberRings, std::int32_t place, const std::uint8_t* records, int sets, int setSize,
            const MemberScales& scales, std::size_t readableBytes, std::int64_t* clipped);

// Runs of whole sets go through vector kernels built for AVX2 where the processor has it and for
// the baseline processor otherwise. True makes every decoder take the baseline ones, so that
// tests and benchmarks reach them on any machine.
void UseBaselineKernels(bool baseline);

}  // namespace orvex
