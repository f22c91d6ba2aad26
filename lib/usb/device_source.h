// Where devices come from: the USB bus through libusb, the virtual devices of lib/sim, or a
// transport a test hands in.
#pragma once

#include <functional>
#include <memory>

#include "usb/transport.h"

namespace orvex::usb {

// A new, closed device object of the current source.
std::unique_ptr<UsbDevice> MakeUsbDevice();

// Backends, one per source.
std::unique_ptr<UsbDevice> MakeLibusbDevice();
std::unique_ptr<UsbDevice> MakeVirtualDevice();

// The test seam: while a factory is set, every device object (for counting and for opening)
// comes from it instead of the bus or the virtual devices, so a test's own transport opens
// through OpenDevice like any device. Null hands the source back. Set it only while no index is
// open.
using DeviceFactory = std::function<std::unique_ptr<UsbDevice>()>;
void SetDeviceFactory(DeviceFactory factory);

}  // namespace orvex::usb
