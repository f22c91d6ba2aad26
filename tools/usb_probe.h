// What the tool can learn about USB devices beyond the library's exports: identity, place on the
// bus and whether this user may open the device node. Used by `orvex list` and to explain a
// device that does not open. Asks libusb directly, in the order the library counts devices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvex::tool {

struct UsbDeviceEntry {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  int bus = 0;
  int address = 0;
  bool permissionDenied = false;  // libusb could not open the node for lack of permission
  std::string NodePath() const;   // /dev/bus/usb/BBB/AAA
  std::string BusAddress() const; // BBB/AAA
};

// The devices of `vendorId` in libusb's enumeration order; empty when libusb cannot start.
std::vector<UsbDeviceEntry> ListUsbDevices(std::uint16_t vendorId);

// "04b4:1004".
std::string IdText(std::uint16_t vendorId, std::uint16_t productId);

// Where the udev rule is: beside this program's install (PREFIX/lib/udev/rules.d), or its name.
std::string UdevRuleLocation();

}  // namespace orvex::tool
