/*
 * Chooses the backend for each new device object under one lock: an injected factory comes first,
 * then the virtual bus while it is active, then libusb.
 */
#include "usb/device_source.h"

#include "immortal.h"
#include "usb/libusb_context.h"
#include "usb/virtual_devices.h"

namespace orvex::usb {
namespace {

struct Source {
  std::mutex lock;  // lock 2 of the lock table (device_table.h)
  DeviceFactory injected;  // guarded by `lock`
};

Source& TheSource() {
  static Immortal<Source> source;
  return source.value;
}

}  // namespace

SourceLock::SourceLock() : lock_(TheSource().lock) {}

std::unique_ptr<UsbDevice> MakeUsbDevice(const SourceLock&) {
  const Source& source = TheSource();
  if (source.injected) return source.injected();
  return virtual_bus::Active() ? MakeVirtualDevice() : MakeLibusbDevice();
}

void HoldSourceForFork() {
  TheSource().lock.lock();
  virtual_bus::HoldForFork();
  LibusbContext::HoldForFork();
}

// Lets go in the reverse of the hold order. The source lock goes last, so no device is made before
// both backends can be used again.
void ReleaseSourceAfterFork(bool inChild) {
  LibusbContext::ReleaseAfterFork(inChild);
  virtual_bus::ReleaseAfterFork(inChild);
  TheSource().lock.unlock();
}

void SetDeviceFactory(DeviceFactory factory) {
  const SourceLock held;
  TheSource().injected = std::move(factory);
}

}  // namespace orvex::usb
