// The list of virtual devices that replaces the USB bus while simulation is on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/firmware_model.h"

namespace orvex::sim {

// One attached virtual device: its firmware and whether its cable is in. Shared by the bus and
// every open device object, so unplugging never frees a model that a transfer still uses.
struct SimDevice {
  explicit SimDevice(std::uint16_t vendorId, std::uint16_t productId) : model(vendorId, productId) {}
  FirmwareModel model;
  std::atomic<bool> plugged{true};

  // The wire's side of the device: transfers waiting for it sleep on `wireChanged` under
  // `wireMutex` (which also guards the wire's request queues). Whatever may let a waiting request
  // end (a command, a simulation knob, the cable) calls NotifyWire afterwards.
  std::mutex wireMutex;
  std::condition_variable wireChanged;
  void NotifyWire() {
    { std::lock_guard<std::mutex> lock(wireMutex); }  // a waiter is either asleep or not yet checking
    wireChanged.notify_all();
  }
};

// True while the device source is the virtual devices.
bool SimulationActive();

// The devices still plugged in, in enumeration order.
std::vector<std::shared_ptr<SimDevice>> PluggedDevices();

// The device of a device number (attach order), or null.
std::shared_ptr<SimDevice> DeviceByNumber(int number);

// The bus itself, for the simulation exports. Each takes the bus lock.
inline constexpr int kMaxSimDevices = 64;
// Replaces every device by `count` new ones at their defaults (numbers from 0); 0 turns the
// virtual bus off. The old devices count as unplugged.
void ReplaceDevices(int count);
// Adds a device after the others (turning the virtual bus on); its number, or -1 when
// kMaxSimDevices numbers are used.
int AddDevice(std::uint16_t vendorId, std::uint16_t productId);

}  // namespace orvex::sim
