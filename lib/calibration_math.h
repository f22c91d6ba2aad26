// The arithmetic of a calibration, on plain values: how many samples a pass takes, the mean of a
// block, whether a block clipped, and the gain and offset two means give.
#pragma once

#include <cstdint>
#include <optional>

namespace orvex {

// Samples per channel and pass: a tenth of a second at the sample rate, truncated, and at most
// what fits the calibration buffer for that many channels (32,500 for eight, from 325,010 S/s up).
std::int32_t SamplesPerPass(double sampleRate, int channels);

// The mean of `count` values: summed in rising order in double precision, divided in double
// precision, rounded to single precision. Not a number for a count of 0.
float BlockMean(const float* values, std::int32_t count);

// True when a sample sits at the end of the converter's scale on a channel of `rangeVolts`.
// Uncorrected, the top code reads exactly +range and the bottom one just below -range; a mean
// over such samples says nothing of the channel's gain.
bool BlockClipped(const float* values, std::int32_t count, float rangeVolts);

// The mean of a pass's block, or not a number when it clipped.
float PassMean(const float* values, std::int32_t count, float rangeVolts);

struct Correction {
  float gain = 1.0f;
  float offset = 0.0f;
};
// The correction that maps the grounded mean to 0 V and the source's mean to `referenceVolts`;
// none when the means are equal or not finite, or the correction would not be finite.
std::optional<Correction> CorrectionFor(float referenceVolts, float sourceMean, float groundMean);

}  // namespace orvex
