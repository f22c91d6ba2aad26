// The device's sample records: the analog front end of each channel (input selection, gain and
// offset error, range, 24-bit conversion) or the counting pattern, written as 4-byte records.
#pragma once

#include <array>
#include <cstdint>

#include "protocol.h"
#include "sim/firmware_model.h"
#include "sim/gaussian_noise.h"
#include "sim/shared_wave.h"
#include "sim/sine_wave.h"

namespace orvex::sim {

inline constexpr int kMaxSetBytes = kChannels * kRecordBytes;

// Input signal codes of opcode 2.
inline constexpr std::uint8_t kInputDc = 0;
inline constexpr std::uint8_t kInputCalSource = 2;

struct ChannelSetup {
  ChannelSignal signal;
  SharedSignal shared;
  FrontEnd frontEnd;
  std::uint8_t rangeCode = 0;
  std::uint8_t inputCode = kInputDc;
};

// The 24-bit code of a reading: round(reading / range x (2^23 - 1)), clipped to the converter's
// span; a reading that is not a number converts to 0.
std::int32_t ConvertToCode(double readingVolts, double rangeVolts);
// Full-scale volts of a range code (0: 10 V, 1: 0.1 V, 2: 1 V, 3: 0.01 V; others as 0).
double RangeVolts(std::uint8_t rangeCode);

class RecordGenerator {
 public:
  explicit RecordGenerator(std::uint64_t seed);

  std::array<ChannelSetup, kChannels> channels{};
  double calSourceVolts = 0.0;
  bool counting = false;

  // The enabled channels; records per set = the number of bits set.
  void SetMask(std::uint8_t mask);
  std::uint8_t Mask() const { return mask_; }
  int SetBytes() const { return channelCount_ * kRecordBytes; }

  // Writes `count` whole sets, numbers first, first + 1, ..., at the sample rate `rate` (the sine's
  // time base: set n is sampled at n / rate seconds), to dst (count x SetBytes() bytes). The
  // signals on shared time take each set's instant from `instants`.
  void WriteSets(std::uint8_t* dst, std::int64_t first, std::int64_t count, double rate,
                 const SetInstants& instants = {});

 private:
  void WriteCountingSets(std::uint8_t* dst, std::int64_t first, std::int64_t count) const;
  void WriteAnalogSets(std::uint8_t* dst, std::int64_t first, std::int64_t count, double rate,
                       const SetInstants& instants);

  std::uint8_t mask_ = 0;
  int channelCount_ = 0;
  std::array<std::uint8_t, kChannels> enabled_{};
  GaussianNoise noise_;
  // Per channel: the noise table scaled to the channel's noise in code units, kept while that
  // stays the same.
  struct ScaledNoise {
    double codes = 0.0;
    std::array<double, GaussianNoise::kTableSize> table{};
  };
  std::array<ScaledNoise, kChannels> scaledNoise_{};
  std::array<SineWave, kChannels> sines_{};
  std::array<SharedWave, kChannels> sharedWaves_{};
};

}  // namespace orvex::sim
