/*
 * Keeps the process's one list of virtual devices, where a device's number is its index. Lookups
 * copy shared pointers out under the bus lock, so callers go on using a device after the lock is
 * released and even after the list is replaced. Unplugged devices stay in the list until then,
 * which keeps the other numbers steady. Clock groups live beside the list and last while a listed
 * device names them.
 */
#include "sim/sim_bus.h"

#include <map>

#include "immortal.h"
#include "protocol.h"
#include "sim/clock_group.h"

namespace orvex::sim {
namespace {

struct Bus {
  std::mutex mutex;  // lock 4 of the library's lock table (lib/device_table.h)
  bool active = false;
  std::vector<std::shared_ptr<SimDevice>> devices;  // by device number
  std::map<int, std::shared_ptr<ClockGroup>> clockGroups;  // by group number, those with members
};

Bus& TheBus() {
  static Immortal<Bus> bus;
  return bus.value;
}

// The caller holds bus.mutex. The plugged flag and the model change before NotifyWire, so a woken
// transfer finds the cable already out.
void UnplugAll(Bus& bus) {
  for (const auto& device : bus.devices) {
    device->plugged.store(false);
    device->model.Unplugged();
    device->NotifyWire();
  }
  bus.devices.clear();
  bus.clockGroups.clear();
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

// Also returns a device that is unplugged but still listed; callers that care look at its plugged
// flag.
std::shared_ptr<SimDevice> DeviceByNumber(int number) {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mutex);
  if (number < 0 || number >= static_cast<int>(bus.devices.size())) return nullptr;
  return bus.devices[static_cast<std::size_t>(number)];
}

void ReplaceDevices(int count) {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mutex);
  UnplugAll(bus);
  for (int number = 0; number < count; ++number) {
    bus.devices.push_back(std::make_shared<SimDevice>(kVendorId, kProductId));
  }
  bus.active = count > 0;
}

int AddDevice(std::uint16_t vendorId, std::uint16_t productId) {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mutex);
  if (!bus.active) {  // a fresh virtual bus
    bus.devices.clear();
    bus.clockGroups.clear();
  }
  // Unplugged devices still count here, since their numbers are not given out again.
  if (bus.devices.size() >= kMaxSimDevices) return -1;
  bus.devices.push_back(std::make_shared<SimDevice>(vendorId, productId));
  bus.active = true;
  return static_cast<int>(bus.devices.size()) - 1;
}

bool JoinClockGroup(int number, int group, std::int64_t startOffsetNs) {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mutex);
  if (number < 0 || number >= static_cast<int>(bus.devices.size()) || group < 0 || group > kMaxClockGroups) return false;
  SimDevice& device = *bus.devices[static_cast<std::size_t>(number)];
  std::shared_ptr<ClockGroup> clock;
  if (group != 0) {
    // operator[] adds an empty entry for a new group, and the reference lets the next line fill it
    // in place.
    std::shared_ptr<ClockGroup>& known = bus.clockGroups[group];
    if (known == nullptr) known = std::make_shared<ClockGroup>();
    clock = known;
  }
  const int left = device.clockGroup;
  // Set before the search for remaining members below, so that this device no longer counts for
  // the group it left.
  device.clockGroup = group;
  device.model.SetClockGroup(std::move(clock), startOffsetNs);
  if (left != 0 && left != group) {
    bool members = false;
    for (const auto& other : bus.devices) members = members || other->clockGroup == left;
    if (!members) bus.clockGroups.erase(left);  // a group without members is gone
  }
  return true;
}

std::vector<std::shared_ptr<SimDevice>> ClockGroupOf(int number) {
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> lock(bus.mutex);
  if (number < 0 || number >= static_cast<int>(bus.devices.size())) return {};
  const std::shared_ptr<SimDevice>& device = bus.devices[static_cast<std::size_t>(number)];
  if (device->clockGroup == 0) return {device};
  std::vector<std::shared_ptr<SimDevice>> members;
  for (const auto& other : bus.devices) {
    if (other->clockGroup == device->clockGroup) members.push_back(other);
  }
  return members;
}

// Returns with every lock held, so ReleaseBusAfterFork has to follow in the parent and in the
// child. The bus lock comes first and keeps the list unchanged until then.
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
    // Rebuilt while the wire's mutex is still held, so nobody can start waiting on the old
    // condition variable.
    if (inChild) RebuildWithoutDestroying((*device)->wireChanged);
    (*device)->wireMutex.unlock();
  }
  bus.mutex.unlock();
}

}  // namespace orvex::sim
