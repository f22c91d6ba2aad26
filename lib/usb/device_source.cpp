#include "usb/device_source.h"

#include "sim/sim_bus.h"

namespace orvex::usb {
namespace {

struct Source {
  std::mutex lock;
  DeviceFactory injected;  // guarded by `lock`
};

Source& TheSource() {
  static Source source;
  return source;
}

}  // namespace

SourceLock::SourceLock() : lock_(TheSource().lock) {}

std::unique_ptr<UsbDevice> MakeUsbDevice(const SourceLock&) {
  const Source& source = TheSource();
  if (source.injected) return source.injected();
  return sim::SimulationActive() ? MakeVirtualDevice() : MakeLibusbDevice();
}

void SetDeviceFactory(DeviceFactory factory) {
  const SourceLock held;
  TheSource().injected = std::move(factory);
}

}  // namespace orvex::usb
