/*
 * Keeps the process-wide list of virtual devices behind one mutex. A device's place in the vector
 * is its number, so an unplugged device keeps its entry, and only a replacement or a fresh bus
 * clears the list. Lookups hand out shared pointers, so callers go on using a device after the bus
 * lock is released. Where locks nest, the order is bus, wire, model, and the fork pair holds all
 * of them from one call to the other.
 */
#include "sim/sim_bus.h"

#include "immortal.h"
#include "protocol.h"

namespace orvex::sim {
namespace {

struct Bus {
  std::mutex mutex;  // lock 4 of the library's lock table (lib/device_table.h)
  bool active = false;
  std::vector<std::shared_ptr<SimDevice>> devices;  // by device number
};

Bus& TheBus() {
  static Immortal<Bus> bus;
  return bus.value;
}

// Call with the bus mutex held. The flag is cleared before the wake, so a woken transfer finds the
// cable out.
void UnplugAll(std::vector<std::shared_ptr<SimDevice>>& devices) {
  for (const auto& device : devices) {
    device->plugged.store(false);
    device->NotifyWire();
  }
  devices.clear();
}

}  // namespace

bool SimulationActive() {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mutex);
  return bus.active;
}

std::vector<std::shared_ptr<SimDevice>> PluggedDevices() {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mutex);
  std::vector<std::shared_ptr<SimDevice>> plugged;
  for (const auto& device : bus.devices) {
    if (device->plugged.load()) plugged.push_back(device);
  }
  return plugged;
}

// Unplugged devices are still found; only a number outside the vector gives null.
std::shared_ptr<SimDevice> DeviceByNumber(int number) {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mutex);
  if (number < 0 || number >= static_cast<int>(bus.devices.size())) return nullptr;
  return bus.devices[static_cast<std::size_t>(number)];
}

void ReplaceDevices(int count) {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mutex);
  UnplugAll(bus.devices);
  for (int number = 0; number < count; ++number) {
    bus.devices.push_back(std::make_shared<SimDevice>(kVendorId, kProductId));
  }
  bus.active = count > 0;
}

int AddDevice(std::uint16_t vendorId, std::uint16_t productId) {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mutex);
  if (!bus.active) bus.devices.clear();  // a fresh virtual bus
  // Unplugged devices count too, since they keep their numbers.
  if (bus.devices.size() >= kMaxSimDevices) return -1;
  bus.devices.push_back(std::make_shared<SimDevice>(vendorId, productId));
  bus.active = true;
  return static_cast<int>(bus.devices.size()) - 1;
}

void HoldBusForFork() {
  Bus& bus = TheBus();
  bus.mutex.lock();
  for (const auto& device : bus.devices) {
    device->wireMutex.lock();  // wire before model, as the wire's own calls take them
    device->model.LockForFork();
  }
}

void ReleaseBusAfterFork(bool inChild) {
  Bus& bus = TheBus();
  for (auto device = bus.devices.rbegin(); device != bus.devices.rend(); ++device) {
    (*device)->model.UnlockAfterFork();
    // Rebuilt while the wire mutex is still held, so no thread can wait on it before it is fresh.
    if (inChild) RebuildWithoutDestroying((*device)->wireChanged);
    (*device)->wireMutex.unlock();
  }
  bus.mutex.unlock();
}

}  // namespace orvex::sim
