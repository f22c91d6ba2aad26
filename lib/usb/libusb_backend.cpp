// The USB bus through libusb: every device of vendor kVendorId, in libusb's enumeration order.
//
// The bus is enumerated afresh at every CountDevices and Open, so devices may come and go.
// Opening claims interface 0 (libusb detaches a bound kernel driver and gives it back on
// release).
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "protocol.h"
#include "usb/device_source.h"
#include "usb/libusb_context.h"
#include "usb/libusb_endpoint.h"

namespace orvex::usb {
namespace {

constexpr int kMaxCountedDevices = 255;
constexpr int kInterface = 0;

EndpointKind KindOf(std::uint8_t bmAttributes) {
  switch (bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) {
    case LIBUSB_TRANSFER_TYPE_CONTROL: return EndpointKind::Control;
    case LIBUSB_TRANSFER_TYPE_ISOCHRONOUS: return EndpointKind::Isochronous;
    case LIBUSB_TRANSFER_TYPE_INTERRUPT: return EndpointKind::Interrupt;
    default: return EndpointKind::Bulk;
  }
}

// libusb keeps a device in its list until a hotplug event removes it; where none comes (no udev
// daemon, as in many containers) a device pulled out stays listed. Its node in usbfs goes with
// the device whatever passes events on, so a listed device whose node is gone has been unplugged.
// Without usbfs nodes at all the list is taken as it is.
bool StillAttached(libusb_device* device) {
  if (access("/dev/bus/usb", F_OK) != 0) return true;
  char node[32];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(device),
                libusb_get_device_address(device));
  return access(node, F_OK) == 0;
}

// The devices of the driver interface still attached, in enumeration order, each with a
// reference of its own.
class DriverDevices {
 public:
  explicit DriverDevices(libusb_context* context) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor descriptor{};
      if (libusb_get_device_descriptor(list[i], &descriptor) == LIBUSB_SUCCESS &&
          descriptor.idVendor == kVendorId && StillAttached(list[i])) {
        devices_.push_back(libusb_ref_device(list[i]));
      }
    }
    if (list != nullptr) libusb_free_device_list(list, 1);
  }
  ~DriverDevices() {
    for (libusb_device* device : devices_) libusb_unref_device(device);
  }
  DriverDevices(const DriverDevices&) = delete;
  DriverDevices& operator=(const DriverDevices&) = delete;

  int Count() const { return static_cast<int>(devices_.size()); }
  libusb_device* At(int n) const { return n < Count() ? devices_[static_cast<std::size_t>(n)] : nullptr; }

 private:
  std::vector<libusb_device*> devices_;
};

class LibusbDevice final : public UsbDevice {
 public:
  LibusbDevice() : context_(LibusbContext::Shared(&startError_)) {}
  ~LibusbDevice() override { Close(); }
  LibusbDevice(const LibusbDevice&) = delete;
  LibusbDevice& operator=(const LibusbDevice&) = delete;

  int CountDevices() override {
    if (context_ == nullptr) return NoteNoLibusb(), 0;
    return std::min(DriverDevices(context_->Get()).Count(), kMaxCountedDevices);
  }

  bool Open(std::uint8_t n) override {
    Close();
    if (context_ == nullptr) return NoteNoLibusb(), false;
    DriverDevices devices(context_->Get());
    libusb_device* device = devices.At(n);
    if (device == nullptr) {
      Failures().Note("no device number %d of vendor %04x on the bus (%d attached)", n, kVendorId, devices.Count());
      return false;
    }
    if (const int opened = libusb_open(device, &handle_); opened != LIBUSB_SUCCESS) {
      handle_ = nullptr;
      Failures().Note("libusb_open of bus %03d device %03d: %s (%d)", libusb_get_bus_number(device),
                      libusb_get_device_address(device), libusb_error_name(opened), opened);
      return false;
    }
    if (!ClaimAndDescribe(device)) {
      Close();
      return false;
    }
    return true;
  }

  std::uint16_t VendorId() const override { return vendorId_; }
  std::uint16_t ProductId() const override { return productId_; }
  std::uint64_t DeviceIdentity() const override { return identity_; }

  UsbEndpoint* EndpointAt(std::uint8_t address) override {
    for (const auto& endpoint : endpoints_) {
      if (endpoint->Address() == address) return endpoint.get();
    }
    return nullptr;
  }

  UsbEndpoint* ControlEndpoint() override { return endpoints_.empty() ? nullptr : endpoints_.front().get(); }

  // libusb releases the claimed interfaces for the reset and claims them again afterwards, so
  // the device stays open and claimed. When that fails the claim is tried once more.
  bool Reset() override {
    if (handle_ == nullptr) return false;
    const int reset = libusb_reset_device(handle_);
    if (reset == LIBUSB_SUCCESS) return true;
    Failures().Note("libusb_reset_device: %s (%d)", libusb_error_name(reset), reset);
    libusb_claim_interface(handle_, kInterface);
    return false;
  }

  void Close() override {
    if (handle_ != nullptr) {
      for (auto& endpoint : endpoints_) endpoint->AbortAndDrain();
      endpoints_.clear();
      if (claimed_) libusb_release_interface(handle_, kInterface);
      libusb_close(handle_);
    }
    handle_ = nullptr;
    claimed_ = false;
    vendorId_ = 0;
    productId_ = 0;
    identity_ = 0;
  }

 private:
  // libusb's name and code of a failed call, noted for the device; false.
  bool Failed(const char* call, int result) {
    Failures().Note("%s: %s (%d)", call, libusb_error_name(result), result);
    return false;
  }

  void NoteNoLibusb() {
    Failures().Note("libusb could not start: libusb_init: %s (%d)", libusb_error_name(startError_), startError_);
  }

  bool ClaimAndDescribe(libusb_device* device) {
    libusb_set_auto_detach_kernel_driver(handle_, 1);
    if (const int claimed = libusb_claim_interface(handle_, kInterface); claimed != LIBUSB_SUCCESS) {
      return Failed("libusb_claim_interface of interface 0", claimed);
    }
    claimed_ = true;
    libusb_device_descriptor descriptor{};
    if (const int described = libusb_get_device_descriptor(device, &descriptor); described != LIBUSB_SUCCESS) {
      return Failed("libusb_get_device_descriptor", described);
    }
    endpoints_.push_back(std::make_unique<LibusbEndpoint>(context_, handle_, 0, EndpointKind::Control,
                                                          descriptor.bMaxPacketSize0));
    if (!AddInterfaceEndpoints(device)) return false;
    vendorId_ = descriptor.idVendor;
    productId_ = descriptor.idProduct;
    // Bus and address name one attached device at a time (a device plugged in again gets a new
    // address); the top bit keeps the value non-zero.
    identity_ = std::uint64_t{1} << 16 | std::uint64_t{libusb_get_bus_number(device)} << 8 |
                libusb_get_device_address(device);
    return true;
  }

  // The endpoints of interface 0, alternate setting 0, of the active configuration.
  bool AddInterfaceEndpoints(libusb_device* device) {
    libusb_config_descriptor* config = nullptr;
    if (const int described = libusb_get_active_config_descriptor(device, &config); described != LIBUSB_SUCCESS) {
      return Failed("libusb_get_active_config_descriptor", described);
    }
    const bool present = config->bNumInterfaces > kInterface && config->interface[kInterface].num_altsetting > 0;
    if (!present) Failures().Note("the active configuration has no interface 0");
    if (present) {
      const libusb_interface_descriptor& setting = config->interface[kInterface].altsetting[0];
      for (int i = 0; i < setting.bNumEndpoints; ++i) {
        const libusb_endpoint_descriptor& endpoint = setting.endpoint[i];
        endpoints_.push_back(std::make_unique<LibusbEndpoint>(context_, handle_, endpoint.bEndpointAddress,
                                                              KindOf(endpoint.bmAttributes),
                                                              endpoint.wMaxPacketSize));
      }
    }
    libusb_free_config_descriptor(config);
    return present;
  }

  int startError_ = LIBUSB_SUCCESS;  // libusb_init's, when the context did not start
  std::shared_ptr<LibusbContext> context_;
  libusb_device_handle* handle_ = nullptr;
  bool claimed_ = false;
  std::uint16_t vendorId_ = 0;
  std::uint16_t productId_ = 0;
  std::uint64_t identity_ = 0;
  std::vector<std::unique_ptr<LibusbEndpoint>> endpoints_;  // endpoint 0 first
};

}  // namespace

std::unique_ptr<UsbDevice> MakeLibusbDevice() { return std::make_unique<LibusbDevice>(); }

}  // namespace orvex::usb
