#include "sim/record_generator.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

namespace orvex::sim {
namespace {

void WriteRecord(std::uint8_t* dst, std::uint8_t channel, std::int32_t code) {
  const auto bits = static_cast<std::uint32_t>(code);
  dst[0] = channel;
  dst[1] = static_cast<std::uint8_t>(bits >> 16);
  dst[2] = static_cast<std::uint8_t>(bits >> 8);
  dst[3] = static_cast<std::uint8_t>(bits);
}

}  // namespace

std::int32_t ConvertToCode(double readingVolts, double rangeVolts) {
  const double scaled = readingVolts / rangeVolts * kFullScaleCode;
  if (std::isnan(scaled)) return 0;
  if (scaled >= kFullScaleCode) return kFullScaleCode;
  if (scaled <= -kFullScaleCode - 1.0) return -kFullScaleCode - 1;
  return static_cast<std::int32_t>(std::round(scaled));
}

double RangeVolts(std::uint8_t rangeCode) {
  switch (rangeCode) {
    case 1: return 0.1;
    case 2: return 1.0;
    case 3: return 0.01;
    default: return 10.0;
  }
}

RecordGenerator::RecordGenerator(std::uint64_t seed) : randomState_(seed) { SetMask(0xFF); }

void RecordGenerator::SetMask(std::uint8_t mask) {
  mask_ = mask;
  channelCount_ = 0;
  for (int channel = 0; channel < kSimChannels; ++channel) {
    if (mask & (1u << channel)) enabled_[static_cast<std::size_t>(channelCount_++)] = static_cast<std::uint8_t>(channel);
  }
}

void RecordGenerator::WriteSets(std::uint8_t* dst, std::int64_t first, std::int64_t count, double rate) {
  if (channelCount_ == 0) return;
  if (counting) {
    WriteCountingSets(dst, first, count);
    return;
  }
  for (std::int64_t i = 0; i < count; ++i, dst += SetBytes()) WriteAnalogSet(dst, first + i, rate);
}

// The hot path of unpaced streaming: one word store per record, nothing else.
void RecordGenerator::WriteCountingSets(std::uint8_t* dst, std::int64_t first, std::int64_t count) const {
  const int channels = channelCount_;
  for (std::int64_t number = first; number < first + count; ++number) {
    const auto code = static_cast<std::uint32_t>(number) & 0x7FFFFFu;
    if constexpr (std::endian::native == std::endian::little) {
      // The record's bytes channel, high, middle, low as one little-endian word.
      const std::uint32_t codeBytes = (code >> 16 & 0xFFu) << 8 | (code >> 8 & 0xFFu) << 16 | (code & 0xFFu) << 24;
      for (int i = 0; i < channels; ++i, dst += kRecordBytes) {
        const std::uint32_t word = codeBytes | enabled_[static_cast<std::size_t>(i)];
        std::memcpy(dst, &word, sizeof word);
      }
    } else {
      for (int i = 0; i < channels; ++i, dst += kRecordBytes) {
        WriteRecord(dst, enabled_[static_cast<std::size_t>(i)], static_cast<std::int32_t>(code));
      }
    }
  }
}

void RecordGenerator::WriteAnalogSet(std::uint8_t* dst, std::int64_t number, double rate) {
  const double seconds = rate > 0.0 ? static_cast<double>(number) / rate : 0.0;
  for (int i = 0; i < channelCount_; ++i, dst += kRecordBytes) {
    const std::uint8_t channel = enabled_[static_cast<std::size_t>(i)];
    const ChannelSetup& setup = channels[channel];
    const double reading = setup.frontEnd.gain * ChannelInput(setup, seconds) + setup.frontEnd.offsetVolts;
    WriteRecord(dst, channel, ConvertToCode(reading, RangeVolts(setup.rangeCode)));
  }
}

double RecordGenerator::ChannelInput(const ChannelSetup& setup, double seconds) {
  if (setup.inputCode == kInputCalSource) return calSourceVolts;
  if (setup.inputCode != kInputDc) return 0.0;  // ground, and every code the device does not know
  const ChannelSignal& signal = setup.signal;
  double volts = signal.dcVolts;
  if (signal.sineVolts != 0.0 && signal.sineHz != 0.0) {
    volts += signal.sineVolts * std::sin(2.0 * std::numbers::pi * signal.sineHz * seconds);
  }
  if (signal.noiseVolts != 0.0) volts += signal.noiseVolts * Gaussian();
  return volts;
}

// Marsaglia's polar method on the device's own generator; each accepted pair yields two values.
double RecordGenerator::Gaussian() {
  if (hasSpareGaussian_) {
    hasSpareGaussian_ = false;
    return spareGaussian_;
  }
  constexpr double kUnit = 1.0 / 4503599627370496.0;  // 2^-52: [0, 2) from 53 bits
  double x = 0.0, y = 0.0, radiusSquared = 0.0;
  do {
    x = static_cast<double>(NextRandom() >> 11) * kUnit - 1.0;
    y = static_cast<double>(NextRandom() >> 11) * kUnit - 1.0;
    radiusSquared = x * x + y * y;
  } while (radiusSquared >= 1.0 || radiusSquared == 0.0);
  const double scale = std::sqrt(-2.0 * std::log(radiusSquared) / radiusSquared);
  spareGaussian_ = y * scale;
  hasSpareGaussian_ = true;
  return x * scale;
}

// splitmix64: fast, deterministic per device, good enough for measurement noise.
std::uint64_t RecordGenerator::NextRandom() {
  std::uint64_t z = (randomState_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace orvex::sim
