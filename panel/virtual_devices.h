// Virtual devices for running the panel without hardware.
#pragma once

#include <cstdint>

#include "orvex_library.h"

namespace orvex_panel {

// The DC input the virtual devices give channel k by default, and the sine the panel adds on top:
// 0.2 V at 10 (k + 1) Hz, a whole number of cycles in every 0.2 s block, so the means stay at
// the DC inputs while the trace shows each channel apart.
double virtualDcVolts(int channel);
inline constexpr double kVirtualSineVolts = 0.2;
double virtualSineHz(int channel);
inline constexpr double kVirtualNoiseVolts = 50e-6;

// Replaces the USB bus by `count` virtual devices whose channels carry those signals. Returns 0, or
// the first negative result of the library.
std::int32_t startVirtualDevices(OrvexLibrary& library, std::int32_t count);

}  // namespace orvex_panel
