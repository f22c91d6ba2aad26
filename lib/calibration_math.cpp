/*
 * Turns a calibration's raw blocks into a correction. A clipped or empty block becomes a
 * not-a-number mean, which CorrectionFor refuses, so a bad pass ends in no correction without an
 * error path of its own.
 */
#include "calibration_math.h"

#include <cmath>
#include <limits>

#include "capacities.h"

namespace orvex {

std::int32_t SamplesPerPass(double sampleRate, int channels) {
  const double perPass = std::trunc(sampleRate / 10.0);
  // Integer division: channels must not be 0.
  const double fitting = static_cast<double>(kCalibrationBufferLength / channels);
  // Negated so that a not-a-number rate gives 0 too, as does one below 10.
  if (!(perPass > 0.0)) return 0;
  return static_cast<std::int32_t>(perPass < fitting ? perPass : fitting);
}

float BlockMean(const float* values, std::int32_t count) {
  if (count <= 0) return std::numeric_limits<float>::quiet_NaN();
  double sum = 0.0;
  for (std::int32_t at = 0; at < count; ++at) sum += values[at];
  return static_cast<float>(sum / count);
}

bool BlockClipped(const float* values, std::int32_t count, float rangeVolts) {
  for (std::int32_t at = 0; at < count; ++at) {
    if (values[at] >= rangeVolts || values[at] < -rangeVolts) return true;
  }
  return false;
}

float PassMean(const float* values, std::int32_t count, float rangeVolts) {
  return BlockClipped(values, count, rangeVolts) ? std::numeric_limits<float>::quiet_NaN() : BlockMean(values, count);
}

std::optional<Correction> CorrectionFor(float referenceVolts, float sourceMean, float groundMean) {
  if (!std::isfinite(sourceMean) || !std::isfinite(groundMean) || sourceMean == groundMean) return std::nullopt;
  const float gain = referenceVolts / (sourceMean - groundMean);
  // With a 5 V reference and means 4.5 and 0.5, gain is 1.25 and offset -0.625: 4.5 reads 5 V, 0.5
  // reads 0 V.
  const float offset = -(gain * groundMean);
  if (!std::isfinite(gain) || !std::isfinite(offset)) return std::nullopt;
  return Correction{gain, offset};
}

}  // namespace orvex
