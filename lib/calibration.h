// Channel calibration: two short acquisitions, one with the calibrated channels on the device's
// calibration source and one grounded, give each channel a gain and offset that map the grounded
// mean to 0 V and the source's mean to the source's true voltage.
#pragma once

#include <cstdint>

namespace orvex {

// The one buffer both passes of a calibration fill, whatever the device: one calibration at a
// time. A pass needs samples-per-pass x calibrated channels places.
inline constexpr std::int32_t kCalibrationBufferLength = 260'000;

// Samples per channel and pass: a tenth of a second at the sample rate, truncated, and at most
// what fits the buffer for that many channels (32,500 for eight, from 325,010 S/s up).
std::int32_t SamplesPerPass(double sampleRate, int channels);

// The mean of `count` values: summed in rising order in double precision, divided in double
// precision, rounded to single precision. Not a number for a count of 0.
float BlockMean(const float* values, std::int32_t count);

}  // namespace orvex
