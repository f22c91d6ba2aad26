// The list of virtual devices that replaces the USB bus while simulation is on.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/firmware_model.h"

namespace orvex::sim {

// One attached virtual device: its firmware and whether its cable is in. Shared by the bus and
// every open device object, so unplugging never frees a model that a transfer still uses.
struct SimDevice {
  explicit SimDevice(std::uint16_t vendorId, std::uint16_t productId) : model(vendorId, productId) {}
  FirmwareModel model;
  std::atomic<bool> plugged{true};
};

// True while the device source is the virtual devices.
bool SimulationActive();

// The devices still plugged in, in enumeration order.
std::vector<std::shared_ptr<SimDevice>> PluggedDevices();

// The device of a device number (attach order), or null.
std::shared_ptr<SimDevice> DeviceByNumber(int number);

}  // namespace orvex::sim
