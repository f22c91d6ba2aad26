// Where devices come from: the USB bus through libusb, or the virtual devices of lib/sim.
#pragma once

#include <memory>

#include "usb/transport.h"

namespace orvex::usb {

// A new, closed device object of the current source.
std::unique_ptr<UsbDevice> MakeUsbDevice();

// Backends, one per source.
std::unique_ptr<UsbDevice> MakeLibusbDevice();
std::unique_ptr<UsbDevice> MakeVirtualDevice();

}  // namespace orvex::usb
