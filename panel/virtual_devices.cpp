/*
 * Switches the library to simulated devices and then gives each channel of each device its own DC
 * level and sine frequency, stopping at the first negative result.
 */
#include "virtual_devices.h"

#include "readout.h"

namespace orvex_panel {

// Channel 0 gets 0.5 V and channel 7 gets 4 V.
double virtualDcVolts(int channel) { return 0.5 + 0.5 * channel; }

double virtualSineHz(int channel) { return 10.0 * (channel + 1); }

std::int32_t startVirtualDevices(OrvexLibrary& library, std::int32_t count) {
  if (const std::int32_t result = library.UseSimulatedDevices(count); result < 0) return result;
  for (std::int32_t device = 0; device < count; ++device) {
    for (int channel = 0; channel < kChannels; ++channel) {
      const std::int32_t result = library.SetSimSignal(device, channel, virtualDcVolts(channel), kVirtualSineVolts,
                                                       virtualSineHz(channel), kVirtualNoiseVolts);
      // Channels set before the failure keep their signals; nothing is undone here.
      if (result < 0) return result;
    }
  }
  return 0;
}

}  // namespace orvex_panel
