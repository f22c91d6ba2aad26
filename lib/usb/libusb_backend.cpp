// Placeholder until the libusb backend lands: the bus has no devices.
#include "usb/device_source.h"

namespace orvex::usb {
namespace {
class NoBus final : public UsbDevice {
 public:
  int CountDevices() override { return 0; }
  bool Open(std::uint8_t) override { return false; }
  std::uint16_t VendorId() const override { return 0; }
  std::uint16_t ProductId() const override { return 0; }
  UsbEndpoint* EndpointAt(std::uint8_t) override { return nullptr; }
  UsbEndpoint* ControlEndpoint() override { return nullptr; }
  bool Reset() override { return false; }
  void Close() override {}
};
}  // namespace
std::unique_ptr<UsbDevice> MakeLibusbDevice() { return std::make_unique<NoBus>(); }
}  // namespace orvex::usb
