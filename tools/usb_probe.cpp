/*
 * Lists the USB devices of one vendor through libusb and finds the udev rule that governs access
 * to them. Each entry is plain data copied out of libusb, so it stays valid after the context is
 * gone. The text helpers turn those numbers into the forms used under /dev/bus/usb and in
 * vendor:product pairs.
 */
#include "usb_probe.h"

#include <libusb.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace orvex::tool {

std::string UsbDeviceEntry::NodePath() const { return "/dev/bus/usb/" + BusAddress(); }

std::string UsbDeviceEntry::BusAddress() const {
  // Bus 3, address 7 gives "003/007"; the zero padding matches the node names under /dev/bus/usb.
  char text[16];
  std::snprintf(text, sizeof text, "%03d/%03d", bus, address);
  return text;
}

std::string IdText(std::uint16_t vendorId, std::uint16_t productId) {
  char text[16];
  std::snprintf(text, sizeof text, "%04x:%04x", vendorId, productId);
  return text;
}

std::vector<UsbDeviceEntry> ListUsbDevices(std::uint16_t vendorId) {
  libusb_context* context = nullptr;
  if (libusb_init(&context) != 0) return {};
  std::unique_ptr<libusb_context, decltype(&libusb_exit)> contextGuard(context, libusb_exit);
  libusb_device** list = nullptr;
  // A negative count is an error code, and the caller then gets the same empty list as for no
  // devices.
  ssize_t count = libusb_get_device_list(context, &list);
  if (count < 0) return {};
  std::vector<UsbDeviceEntry> entries;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(list[i], &descriptor) != 0 || descriptor.idVendor != vendorId) {
      continue;
    }
    UsbDeviceEntry entry;
    entry.vendorId = descriptor.idVendor;
    entry.productId = descriptor.idProduct;
    entry.bus = libusb_get_bus_number(list[i]);
    entry.address = libusb_get_device_address(list[i]);
    libusb_device_handle* handle = nullptr;
    // The open is only a test of access, so a handle is closed at once. Failures other than
    // LIBUSB_ERROR_ACCESS leave permissionDenied false, and the device is still listed.
    int opened = libusb_open(list[i], &handle);
    entry.permissionDenied = opened == LIBUSB_ERROR_ACCESS;
    if (opened == 0) libusb_close(handle);
    entries.push_back(entry);
  }
  // The 1 also drops the reference held on each device. This must come before contextGuard ends
  // the context on return.
  libusb_free_device_list(list, 1);
  return entries;
}

std::string UdevRuleLocation() {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    // Two parents up from PREFIX/bin/orvex is PREFIX.
    std::filesystem::path rule = program.parent_path().parent_path() / "lib/udev/rules.d/60-orvex.rules";
    if (std::filesystem::exists(rule, error)) return rule.string();
  }
  return "60-orvex.rules (udev/ in the source tree)";
}

}  // namespace orvex::tool
