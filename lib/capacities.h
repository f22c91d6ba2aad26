// The library's fixed sizes: the device table, the rings, the reader's transfers and the
// calibration buffer.
#pragma once

#include <cstdint>

#include "orvex.h"

namespace orvex {

inline constexpr int kMaxDevices = ORVEX_MAX_DEVICES;
// Sample sets each index's rings hold.
inline constexpr std::int32_t kRingLength = ORVEX_RING_SETS;
// The requests a reader keeps queued, each with a buffer of its own in the device record.
inline constexpr int kTransferSlots = 256;
inline constexpr int kSlotBufferBytes = 65'536;
// Both passes of a calibration land in the device's own buffer: samples-per-pass x calibrated
// channels places.
inline constexpr std::int32_t kCalibrationBufferLength = 260'000;

}  // namespace orvex
