// Where devices come from: the USB bus through libusb, the virtual devices of lib/sim, or a
// transport a test hands in.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "usb/transport.h"

namespace orvex::usb {

// The device source's lock, held for as long as this object lives. Whatever changes the source
// (the simulation exports, SetDeviceFactory) holds it, and so do counting the devices and opening
// one until the index counts as open: none of them sees a source half changed, and the source
// cannot change between a count and the open that relies on it. It is never held on the data
// path, and never taken before an index's control lock is, only after it.
class SourceLock {
 public:
  SourceLock();
  SourceLock(const SourceLock&) = delete;
  SourceLock& operator=(const SourceLock&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

// A new, closed device object of the current source; the caller holds the source lock.
std::unique_ptr<UsbDevice> MakeUsbDevice(const SourceLock& held);

// Around a fork: the source, the virtual bus and libusb's start are held while the process
// forks, so that the child's copies are whole, and let go afterwards. In the child the parent's
// libusb context is left to the parent (its events are the parent's); the child starts its own
// when it first needs one.
void HoldSourceForFork();
void ReleaseSourceAfterFork(bool inChild);

// Backends, one per source.
std::unique_ptr<UsbDevice> MakeLibusbDevice();
std::unique_ptr<UsbDevice> MakeVirtualDevice();

// The test seam: while a factory is set, every device object (for counting and for opening)
// comes from it instead of the bus or the virtual devices, so a test's own transport opens
// through OpenDevice like any device. Null hands the source back. Set it only while no index is
// open; it takes the source lock.
using DeviceFactory = std::function<std::unique_ptr<UsbDevice>()>;
void SetDeviceFactory(DeviceFactory factory);

}  // namespace orvex::usb
