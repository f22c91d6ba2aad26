/*
 * Presents one plugged-in firmware model as a UsbDevice. Open picks the n-th entry of the list of
 * plugged devices as it stands at that moment and builds three endpoints sharing that model; Close
 * takes them down again. Endpoint pointers handed out here end with the next Open or Close, so
 * callers must fetch them anew.
 */
#include "usb/virtual_backend.h"

#include <algorithm>
#include <cstdint>

#include "protocol.h"
#include "sim/sim_bus.h"
#include "usb/device_source.h"
#include "usb/virtual_endpoints.h"

namespace orvex::usb {
namespace {

constexpr int kMaxCount = 255;

class VirtualDevice final : public UsbDevice {
 public:
  ~VirtualDevice() override { Close(); }

  int CountDevices() override { return std::min<int>(kMaxCount, static_cast<int>(sim::PluggedDevices().size())); }

  bool Open(std::uint8_t n) override {
    Close();
    const std::vector<std::shared_ptr<sim::SimDevice>> plugged = sim::PluggedDevices();
    if (n >= plugged.size()) {
      Failures().Note("no virtual device number %d (%zu plugged in)", n, plugged.size());
      return false;
    }
    device_ = plugged[n];
    control_ = std::make_unique<VirtualControlEndpoint>(device_);
    stream_ = std::make_unique<VirtualStreamEndpoint>(device_);
    // Built after stream_: it keeps a reference to it and has the stream serve due requests before
    // each command.
    command_ = std::make_unique<VirtualCommandEndpoint>(device_, *stream_);
    return true;
  }

  std::uint16_t VendorId() const override { return device_ ? device_->model.VendorId() : 0; }
  std::uint16_t ProductId() const override { return device_ ? device_->model.ProductId() : 0; }
  // While open, device_ keeps the model alive, so its address cannot pass to another one; a null
  // pointer gives the 0 of a closed device.
  std::uint64_t DeviceIdentity() const override { return reinterpret_cast<std::uintptr_t>(device_.get()); }

  UsbEndpoint* EndpointAt(std::uint8_t address) override {
    switch (address) {
      case kControlEndpoint: return control_.get();
      case kCommandEndpoint: return command_.get();
      case kDataEndpoint: return stream_.get();
      default: return nullptr;
    }
  }
  UsbEndpoint* ControlEndpoint() override { return control_.get(); }

  // A bus reset leaves the firmware's settings alone.
  bool Reset() override {
    if (device_ != nullptr && device_->plugged.load()) return true;
    Failures().Note("the virtual device is unplugged");
    return false;
  }

  void Close() override {
    // command_ goes before the stream_ it refers to. Resetting empty pointers does nothing, so a
    // closed device may be closed again.
    command_.reset();
    stream_.reset();
    control_.reset();
    device_.reset();
  }

 private:
  std::shared_ptr<sim::SimDevice> device_;
  std::unique_ptr<VirtualControlEndpoint> control_;
  std::unique_ptr<VirtualStreamEndpoint> stream_;
  std::unique_ptr<VirtualCommandEndpoint> command_;  // refers to stream_
};

}  // namespace

std::unique_ptr<UsbDevice> MakeVirtualDevice() { return std::make_unique<VirtualDevice>(); }

}  // namespace orvex::usb
