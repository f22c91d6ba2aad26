#include "usb/device_source.h"

#include "sim/sim_bus.h"

namespace orvex::usb {

std::unique_ptr<UsbDevice> MakeUsbDevice() {
  return sim::SimulationActive() ? MakeVirtualDevice() : MakeLibusbDevice();
}

}  // namespace orvex::usb
