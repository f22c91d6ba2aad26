// USB devices emulated by umockdev and served in this process by the virtual device's firmware
// model, so that the libusb backend runs against the real libusb. The test binary must run under
// umockdev-wrapper (the preload library), and the bus must exist before libusb first starts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/firmware_model.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace orvex::emulated {

// One device node whose usbfs ioctls are answered by a FirmwareModel. The ioctl handler runs on
// umockdev's own thread and never blocks it: IN requests on 0x86 stay queued until the model has
// their data, and a reap that finds nothing is held back for about a millisecond.
class EmulatedDevice {
 public:
  EmulatedDevice(UMockdevTestbed* testbed, int number, std::uint16_t vendorId, std::uint16_t productId);
  ~EmulatedDevice();
  EmulatedDevice(const EmulatedDevice&) = delete;
  EmulatedDevice& operator=(const EmulatedDevice&) = delete;

  // The firmware model now serving the device.
  std::shared_ptr<sim::FirmwareModel> Model();
  // Replaces the model by one at power-on state; only while the device is not open.
  void PowerCycle();
  // IN requests on 0x86 answered by a zero-length packet so far.
  int ZeroLengthReads() const { return zeroLengthReads_.load(); }
  // IN requests on 0x86 waiting for data.
  int QueuedReads() const { return queuedReads_.load(); }
  // The lengths of the IN requests submitted on 0x86 since the last power cycle, in order.
  std::vector<int> ReadLengths();
  // What the host has sent the device so far: control requests, bulk OUT packets and resets.
  int RequestsFromHost() const { return requestsFromHost_.load(); }
  // Its place on the bus: the sysfs and node number, and the USB address (number + 1).
  int Number() const { return number_; }
  int Address() const { return number_ + 1; }
  // For `length` from now the device answers none of the IN requests on 0x86 (a stalled bus, a
  // device that sends nothing); they stay queued and can still be cancelled. 0 ends a hold.
  void HoldReads(std::chrono::milliseconds length) {
    holdReadsUntil_.store(length.count() > 0 ? sim::Clock::now() + length : sim::Clock::time_point{});
  }
  // From now on the device is gone, as usbfs shows it (or no longer): its queued requests end
  // with -ESHUTDOWN, as the host controller ends them, and may still be reaped; once they are,
  // a reap fails with ENODEV, and so does every other ioctl at once.
  void Disconnect(bool gone) { disconnected_.store(gone); }

 private:
  struct Urb {
    UMockdevIoctlData* urb = nullptr;     // the client's usbdevfs_urb (reference held)
    UMockdevIoctlData* buffer = nullptr;  // its data buffer (reference held), or null
  };

  static int OnIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
  static int OnHeldReap(void* self);
  bool HandleIoctl(UMockdevIoctlClient* client);
  void Submit(UMockdevIoctlClient* client);
  void Discard(UMockdevIoctlClient* client);
  void Reap(UMockdevIoctlClient* client);
  void AnswerReap(UMockdevIoctlClient* client);
  void ExecuteAtOnce(const Urb& urb);
  void CompleteReadyReads();
  bool HandleWhileDisconnected(UMockdevIoctlClient* client);
  void EndReadsAsRemoved();
  std::int64_t QueuedReadBytes() const;
  static void Release(Urb& urb);

  int number_;
  std::uint16_t vendorId_;
  std::uint16_t productId_;
  UMockdevIoctlBase* handler_ = nullptr;
  std::mutex modelMutex_;
  std::shared_ptr<sim::FirmwareModel> model_;
  // Touched only on umockdev's thread.
  std::deque<Urb> reads_;     // IN requests on 0x86, oldest first
  std::deque<Urb> reapable_;  // ended requests, in the order they ended
  std::mutex readLengthsMutex_;
  std::vector<int> readLengths_;  // guarded by readLengthsMutex_
  UMockdevIoctlClient* heldReap_ = nullptr;
  std::atomic<int> zeroLengthReads_{0};
  std::atomic<int> queuedReads_{0};
  std::atomic<int> requestsFromHost_{0};
  std::atomic<bool> disconnected_{false};
  std::atomic<sim::Clock::time_point> holdReadsUntil_{};
};

// The emulated bus: a data-acquisition device, a second device of the same vendor with another
// product, and a device of another vendor that the library must not count.
class EmulatedBus {
 public:
  static constexpr std::uint16_t kOtherProductId = 0x1005;

  // The bus of this process, made at the first call.
  static EmulatedBus& Instance();

  EmulatedDevice& Daq() { return *daq_; }
  EmulatedDevice& OtherProduct() { return *otherProduct_; }
  // A second data-acquisition device, plugged in at the first call (its "add" event goes out);
  // afterwards as Unplug and Replug leave it.
  EmulatedDevice& SecondDaq();

  // Pulls a device's cable: its node and sysfs entry go, the "remove" event goes out (unless the
  // system passes on no hotplug events, as without udev), and every later ioctl on a handle still
  // open fails with ENODEV.
  void Unplug(EmulatedDevice& device, bool announced);
  // Plugs a fresh one in at the same place (power-on state).
  void Replug(EmulatedDevice& device);
  void UnplugDaq(bool announced) { Unplug(*daq_, announced); }
  void ReplugDaq() { Replug(*daq_); }

 private:
  EmulatedBus();
  ~EmulatedBus();

  UMockdevTestbed* testbed_;
  std::unique_ptr<EmulatedDevice> daq_;
  std::unique_ptr<EmulatedDevice> otherProduct_;
  std::unique_ptr<EmulatedDevice> secondDaq_;
};

}  // namespace orvex::emulated
