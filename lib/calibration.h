// Channel calibration: two short acquisitions, one with the calibrated channels on the device's
// calibration source and one grounded, give each channel a gain and offset that map the grounded
// mean to 0 V and the source's mean to the source's true voltage.
//
// A calibration holds its index's control lock from start to end (other control calls on the
// index wait; a second CalibrateAi answers -11), drives the reader through the internal
// functions of streaming.h and takes its samples into the device's own buffer, so devices
// calibrate at the same time. CloseDevice cuts it short: it answers -4.
#pragma once

#include <cstdint>
#include <memory>

namespace orvex {

struct DeviceRecord;

// CalibrateAi's work on a record the caller leases for `index` and a selector of 0 to 7 or 255:
// -11 when a calibration of the record already runs, -4 when the index was closed (or opened
// afresh) meanwhile; otherwise both passes under the index's control lock, with the result of
// CalibrateAi.
std::int32_t CalibrateLeasedIndex(std::int32_t index, const std::shared_ptr<DeviceRecord>& record,
                                  std::int32_t selector);

// Samples per channel and pass: a tenth of a second at the sample rate, truncated, and at most
// what fits the buffer for that many channels (32,500 for eight, from 325,010 S/s up).
std::int32_t SamplesPerPass(double sampleRate, int channels);

// The mean of `count` values: summed in rising order in double precision, divided in double
// precision, rounded to single precision. Not a number for a count of 0.
float BlockMean(const float* values, std::int32_t count);

}  // namespace orvex
