// The list of virtual devices that replaces the USB bus while simulation is on.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/firmware_model.h"

namespace orvex::sim {

// The queued IN requests of an open virtual device object (the virtual backend's data endpoint).
class WireQueue {
 public:
  virtual ~WireQueue() = default;
  // Ends the queued requests that the model can answer at `now`, in order. Called with the
  // device's wire mutex held.
  virtual void ServeDueLocked(Clock::time_point now) = 0;
};

// One attached virtual device: its firmware and whether its cable is in. Shared by the bus and
// every open device object, so unplugging never frees a model that a transfer still uses.
struct SimDevice {
  explicit SimDevice(std::uint16_t vendorId, std::uint16_t productId) : model(vendorId, productId) {}
  FirmwareModel model;
  std::atomic<bool> plugged{true};
  // The clock group it belongs to (0: its own clock); guarded by the bus's lock.
  int clockGroup = 0;

  // The wire's side of the device: transfers waiting for it sleep on `wireChanged` under
  // `wireMutex` (which also guards the wire's request queues). Whatever may let a waiting request
  // end (a command, a simulation knob, the cable) calls NotifyWire afterwards.
  std::mutex wireMutex;  // lock 5 of the library's lock table (lib/device_table.h)
  std::condition_variable wireChanged;
  void NotifyWire() {
    { std::lock_guard<std::mutex> lock(wireMutex); }  // a waiter is either asleep or not yet checking
    wireChanged.notify_all();
  }

  // The data endpoint of the device object that has the device open, if any; guarded by
  // wireMutex.
  WireQueue* openQueue = nullptr;

  // A stalled bus (a starved host controller): until busStalledUntil the wire completes none of
  // the data requests, so the sets due meanwhile have only the FIFO to go to. Guarded by
  // wireMutex.
  Clock::time_point busStalledUntil{};
  bool stallToSettle = false;  // the model has not yet taken the sets due during the last stall
  // Stalls the bus for `length` from now (what was due before is served first).
  void StallBus(Clock::duration length) {
    const Clock::time_point now = Clock::now();
    {
      std::lock_guard<std::mutex> lock(wireMutex);
      if (openQueue != nullptr) openQueue->ServeDueLocked(now);
      busStalledUntil = std::max(busStalledUntil, now + length);
      stallToSettle = true;
    }
    wireChanged.notify_all();
  }
  // With wireMutex held: true while the bus is stalled at `now`. At the first look after a stall
  // the model takes the sets that came during it, into the FIFO alone (dropping what does not
  // fit), as the device did meanwhile.
  bool BusStalledLocked(Clock::time_point now) {
    if (now < busStalledUntil) return true;
    if (stallToSettle) {
      model.Update(busStalledUntil);
      stallToSettle = false;
    }
    return false;
  }

  // Brings wire and model up to `now`, as if the device had run meanwhile: queued requests take
  // what was due and the FIFO the rest. For observations made from outside the wire.
  void CatchUp(Clock::time_point now = Clock::now()) {
    {
      std::lock_guard<std::mutex> lock(wireMutex);
      if (openQueue != nullptr) openQueue->ServeDueLocked(now);
      model.Update(now);
    }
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

// Clock groups (SetSimClockGroup) are numbered 1 to kMaxClockGroups on the bus; a group exists
// while it has members, and a new bus has none.
inline constexpr int kMaxClockGroups = kMaxSimDevices;
// Makes device `number` a member of `group` (0: its own clock again) with its start offset on the
// group's line, from its next start of sampling on. False for a bad number.
bool JoinClockGroup(int number, int group, std::int64_t startOffsetNs);
// The device `number` and every other member of its clock group, or none for a bad number.
std::vector<std::shared_ptr<SimDevice>> ClockGroupOf(int number);

// Around a fork: the bus, and every device's wire and model, are held while the process forks,
// so that the child's copies are whole; afterwards they are let go, and in the child every
// wire's condition variable is a fresh one (the parent's waiters do not exist there).
void HoldBusForFork();
void ReleaseBusAfterFork(bool inChild);

}  // namespace orvex::sim
