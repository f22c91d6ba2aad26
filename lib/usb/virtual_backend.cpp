// Placeholder until the virtual backend lands.
#include "usb/device_source.h"

namespace orvex::usb {
std::unique_ptr<UsbDevice> MakeVirtualDevice() { return MakeLibusbDevice(); }
}  // namespace orvex::usb
