// Counting, opening and closing device indexes.
#pragma once

#include <cstdint>

namespace orvex {

// The attached devices of the current source: 0 to 255.
std::int32_t CountAttachedDevices();

// OpenDevice's work: opens the index's device into a fresh Device (an open index keeps its
// own), applies the opening defaults and reads the calibration references. 0; -1 no device
// attached; -2 index not below the count or outside the table; -3 not the expected product, or
// a device another open index holds (the index stays closed, nothing is sent); -6 no memory for
// the device (reported once). Why it failed is noted for the index (GetOrvexLastFailure).
std::int32_t OpenIndex(std::int32_t index);

// CloseDevice's work: wakes every call waiting on the index, stops its reader and closes it; the
// Device goes once the last call using it has returned. Nothing for an index that is not open.
void CloseIndex(std::int32_t index);

}  // namespace orvex
