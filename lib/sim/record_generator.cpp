#include "sim/record_generator.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvex::sim {
namespace {

void WriteRecord(std::uint8_t* dst, std::uint8_t channel, std::int32_t code) {
  const auto bits = static_cast<std::uint32_t>(code);
  if constexpr (std::endian::native == std::endian::little) {
    // The record's bytes channel, high, middle, low as one little-endian word: the code's bytes
    // reversed, the channel in place of the lowest.
    const std::uint32_t word = (__builtin_bswap32(bits) & 0xFFFFFF00u) | channel;
    std::memcpy(dst, &word, sizeof word);
  } else {
    dst[0] = channel;
    dst[1] = static_cast<std::uint8_t>(bits >> 16);
    dst[2] = static_cast<std::uint8_t>(bits >> 8);
    dst[3] = static_cast<std::uint8_t>(bits);
  }
}

// std::round (halves away from zero) for values inside the converter's span, without a call:
// adding the largest double below one half keeps every value below a half from rounding up.
std::int32_t RoundHalfAway(double scaled) {
  constexpr double kJustBelowHalf = 0.49999999999999994;
  return static_cast<std::int32_t>(scaled + std::copysign(kJustBelowHalf, scaled));
}

// The converter's code of a reading already in code units: rounded and clipped to 24 bits.
// The reading must be a number.
std::int32_t CodeOfNumber(double scaled) {
  constexpr double kLowest = -kFullScaleCode - 1.0, kHighest = kFullScaleCode;
#if defined(__SSE2__)
  // The processor's minimum and maximum: no branch that noise would make hard to predict.
  const __m128d clipped = _mm_min_sd(_mm_max_sd(_mm_set_sd(scaled), _mm_set_sd(kLowest)), _mm_set_sd(kHighest));
  return RoundHalfAway(_mm_cvtsd_f64(clipped));
#else
  return RoundHalfAway(std::clamp(scaled, kLowest, kHighest));
#endif
}

// The same for any reading: not a number converts to 0.
std::int32_t CodeOfScaled(double scaled) { return std::isnan(scaled) ? 0 : CodeOfNumber(scaled); }

// What one enabled channel produces over a run of sets. A DC input with a sine or noise is
// worked out in code units: reading / range x (2^23 - 1) = steady + sine x sin + noise x z, with
// gain, offset and range folded into the three terms once per run (the noise's into its table).
struct ChannelRun {
  std::uint8_t channel = 0;
  bool varies = false;   // false: every set has `code` (ground, calibration source, or steady DC)
  std::int32_t code = 0;
  bool hasSine = false;
  bool hasNoise = false;
  bool hasShared = false;
  bool finite = true;  // every term a number, so no value can be one that is not
  double steadyCodes = 0.0, sineCodes = 0.0, sharedCodes = 0.0;
  const std::array<double, GaussianNoise::kTableSize>* noise = nullptr;  // scaled to the channel
  SineWave* sine = nullptr;
  SharedWave* shared = nullptr;
};

// The records of a varying channel, one every `setBytes` bytes from `at`, converted by `convert`.
// The noise stream and the sine are worked on in locals: the records written through `at` could
// alias them otherwise, and every value would then wait for the store before it.
template <typename Convert>
void WriteVarying(std::uint8_t* at, int setBytes, std::int64_t count, const ChannelRun& run, GaussianNoise& noiseStream,
                  Convert convert) {
  const auto write = [&, channel = run.channel](auto&& scaledOfSet) {
    for (std::int64_t set = 0; set < count; ++set, at += setBytes) WriteRecord(at, channel, convert(scaledOfSet()));
  };
  const double steady = run.steadyCodes, sineCodes = run.sineCodes;
  GaussianNoise noise = noiseStream;
  if (run.hasShared) {
    // Every term as the channel has it; the signal on shared time first.
    SharedWave shared = *run.shared;
    SineWave sine = run.hasSine ? *run.sine : SineWave{};
    const double sharedCodes = run.sharedCodes;
    write([&] {
      double scaled = steady + sharedCodes * shared.Next();
      if (run.hasSine) scaled += sineCodes * sine.Next();
      if (run.hasNoise) scaled += noise.NextScaled(*run.noise);
      return scaled;
    });
    *run.shared = shared;
    if (run.hasSine) *run.sine = sine;
  } else if (!run.hasSine) {
    write([&, &table = *run.noise] { return steady + noise.NextScaled(table); });
  } else {
    SineWave sine = *run.sine;
    if (!run.hasNoise) {
      write([&] { return steady + sineCodes * sine.Next(); });
    } else {
      write([&, &table = *run.noise] { return steady + sineCodes * sine.Next() + noise.NextScaled(table); });
    }
    *run.sine = sine;
  }
  noiseStream = noise;
}

}  // namespace

std::int32_t ConvertToCode(double readingVolts, double rangeVolts) {
  return CodeOfScaled(readingVolts / rangeVolts * kFullScaleCode);
}

double RangeVolts(std::uint8_t rangeCode) {
  switch (rangeCode) {
    case 1: return 0.1;
    case 2: return 1.0;
    case 3: return 0.01;
    default: return 10.0;
  }
}

RecordGenerator::RecordGenerator(std::uint64_t seed) : noise_(seed) { SetMask(0xFF); }

void RecordGenerator::SetMask(std::uint8_t mask) {
  mask_ = mask;
  channelCount_ = 0;
  for (int channel = 0; channel < kChannels; ++channel) {
    if (mask & (1u << channel)) enabled_[static_cast<std::size_t>(channelCount_++)] = static_cast<std::uint8_t>(channel);
  }
}

void RecordGenerator::WriteSets(std::uint8_t* dst, std::int64_t first, std::int64_t count, double rate,
                                const SetInstants& instants) {
  if (channelCount_ == 0) return;
  if (counting) {
    WriteCountingSets(dst, first, count);
  } else {
    WriteAnalogSets(dst, first, count, rate, instants);
  }
}

// The hot path of unpaced streaming: one word store per record, nothing else.
void RecordGenerator::WriteCountingSets(std::uint8_t* dst, std::int64_t first, std::int64_t count) const {
  const int channels = channelCount_;
  for (std::int64_t number = first; number < first + count; ++number) {
    const auto code = static_cast<std::uint32_t>(number) & 0x7FFFFFu;
    for (int i = 0; i < channels; ++i, dst += kRecordBytes) {
      WriteRecord(dst, enabled_[static_cast<std::size_t>(i)], static_cast<std::int32_t>(code));
    }
  }
}

// Per record: input volts by the input signal (DC input: dc + sine + noise), reading = gain x
// input + offset, then the converter's code. What does not change from set to set is worked out
// once per run.
void RecordGenerator::WriteAnalogSets(std::uint8_t* dst, std::int64_t first, std::int64_t count, double rate,
                                      const SetInstants& instants) {
  std::array<ChannelRun, kChannels> runs;
  for (int i = 0; i < channelCount_; ++i) {
    ChannelRun& run = runs[static_cast<std::size_t>(i)];
    run.channel = enabled_[static_cast<std::size_t>(i)];
    const ChannelSetup& setup = channels[run.channel];
    const ChannelSignal& signal = setup.signal;
    const FrontEnd& frontEnd = setup.frontEnd;
    const double rangeVolts = RangeVolts(setup.rangeCode);
    const bool dcInput = setup.inputCode == kInputDc;
    run.hasSine = dcInput && signal.sineVolts != 0.0 && signal.sineHz != 0.0;
    run.hasNoise = dcInput && signal.noiseVolts != 0.0;
    const SharedSignal& shared = setup.shared;
    run.hasShared = dcInput && shared.shape != SharedSignal::Shape::kNone && shared.volts != 0.0 && shared.hz > 0.0;
    run.varies = run.hasSine || run.hasNoise || run.hasShared;
    if (!run.varies) {
      // Ground, and every code the device does not know, reads 0 V.
      const double input = setup.inputCode == kInputCalSource ? calSourceVolts : dcInput ? signal.dcVolts : 0.0;
      run.code = ConvertToCode(frontEnd.gain * input + frontEnd.offsetVolts, rangeVolts);
      continue;
    }
    const double codesPerVolt = kFullScaleCode / rangeVolts;
    run.steadyCodes = (frontEnd.gain * signal.dcVolts + frontEnd.offsetVolts) * codesPerVolt;
    run.sineCodes = frontEnd.gain * signal.sineVolts * codesPerVolt;
    if (run.hasSine) {
      run.sine = &sines_[run.channel];
      run.sine->Prepare(signal.sineHz, rate, first);
    }
    if (run.hasShared) {
      run.sharedCodes = frontEnd.gain * shared.volts * codesPerVolt;
      run.shared = &sharedWaves_[run.channel];
      run.shared->Prepare(shared, instants, first);
    }
    const double noiseCodes = frontEnd.gain * signal.noiseVolts * codesPerVolt;
    if (run.hasNoise) {
      ScaledNoise& scaled = scaledNoise_[run.channel];
      if (!(scaled.codes == noiseCodes)) {
        GaussianNoise::Scale(noiseCodes, scaled.table);
        scaled.codes = noiseCodes;
      }
      run.noise = &scaled.table;
    }
    // A frequency beyond any real one could overflow the sine's time base.
    constexpr double kFastestSineHz = 1e15;
    run.finite = std::isfinite(run.steadyCodes) && std::isfinite(run.sineCodes) && std::isfinite(noiseCodes) &&
                 std::isfinite(run.sharedCodes) &&
                 (!run.hasSine || (std::fabs(signal.sineHz) < kFastestSineHz && std::isfinite(rate)));
  }
  // Channel by channel, each a loop of its own kind.
  const int setBytes = SetBytes();
  for (int i = 0; i < channelCount_; ++i) {
    const ChannelRun& run = runs[static_cast<std::size_t>(i)];
    std::uint8_t* at = dst + i * kRecordBytes;
    if (!run.varies) {
      const std::uint8_t channel = run.channel;
      const std::int32_t code = run.code;
      for (std::int64_t set = 0; set < count; ++set, at += setBytes) WriteRecord(at, channel, code);
    } else if (run.finite) {
      WriteVarying(at, setBytes, count, run, noise_, [](double scaled) { return CodeOfNumber(scaled); });
    } else {
      WriteVarying(at, setBytes, count, run, noise_, [](double scaled) { return CodeOfScaled(scaled); });
    }
  }
}

}  // namespace orvex::sim
