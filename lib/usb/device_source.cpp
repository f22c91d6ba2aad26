#include "usb/device_source.h"

#include <mutex>

#include "sim/sim_bus.h"

namespace orvex::usb {
namespace {

struct InjectedFactory {
  std::mutex mutex;
  DeviceFactory factory;
};

InjectedFactory& Injected() {
  static InjectedFactory injected;
  return injected;
}

}  // namespace

std::unique_ptr<UsbDevice> MakeUsbDevice() {
  InjectedFactory& injected = Injected();
  {
    std::lock_guard<std::mutex> lock(injected.mutex);
    if (injected.factory) return injected.factory();
  }
  return sim::SimulationActive() ? MakeVirtualDevice() : MakeLibusbDevice();
}

void SetDeviceFactory(DeviceFactory factory) {
  InjectedFactory& injected = Injected();
  std::lock_guard<std::mutex> lock(injected.mutex);
  injected.factory = std::move(factory);
}

}  // namespace orvex::usb
