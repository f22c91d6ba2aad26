// Channel calibration: two short acquisitions, one with the calibrated channels on the device's
// calibration source and one grounded, give each channel a gain and offset that map the grounded
// mean to 0 V and the source's mean to the source's true voltage (calibration_math.h).
//
// A calibration holds its index's control lock from start to end (other control calls on the
// index wait; a second CalibrateAi answers -11), drives the reader through the internal
// functions of streaming.h and takes its samples into the device's calibration buffer, so
// devices calibrate at the same time. The index's life (index_life.h) gives it the rings
// meanwhile; CloseDevice cuts it short: it answers -4.
#pragma once

#include <cstdint>
#include <memory>

#include "device.h"

namespace orvex {

// CalibrateAi's work on a device the caller leases for `index` and a selector of 0 to 7 or 255:
// -11 when a calibration of the device already runs, -4 when the index was closed (or opened
// afresh) meanwhile; otherwise both passes under the index's control lock, with the result of
// CalibrateAi.
std::int32_t CalibrateLeasedIndex(std::int32_t index, const std::shared_ptr<Device>& device, std::int32_t selector);

}  // namespace orvex
