/*
 * Turns calls by device number into changes to, and readings of, the firmware models on the
 * simulated bus. A lookup yields a shared pointer, which keeps the device alive for the call even
 * if it leaves the bus meanwhile. Setters that write to a model here finish with NotifyWire, so
 * that sleeping transfers work out their due time again. Those for clocks and shared signals first
 * call CatchUp, which settles what was due under the old setting.
 */
#include "usb/virtual_devices.h"

#include <memory>
#include <vector>

#include "sim/sim_bus.h"

namespace orvex::usb::virtual_bus {
namespace {

// Runs `change` on the device's model and wakes its waiting transfers; false for a bad number.
template <typename Change>
bool ChangeDevice(int number, Change&& change) {
  // `change` runs before this returns, so the callers' lambdas may capture their arguments by
  // reference.
  const std::shared_ptr<sim::SimDevice> device = sim::DeviceByNumber(number);
  if (device == nullptr) return false;
  change(device->model);
  device->NotifyWire();
  return true;
}

}  // namespace

bool Active() { return sim::SimulationActive(); }

void Replace(int count) { sim::ReplaceDevices(count); }

std::optional<int> Attach(std::uint16_t vendorId, std::uint16_t productId) {
  const int number = sim::AddDevice(vendorId, productId);
  // Only a negative result means no number was left; 0 is the valid number of a first device.
  if (number < 0) return std::nullopt;
  return number;
}

bool Unplug(int number) {
  const std::shared_ptr<sim::SimDevice> unplugged = sim::DeviceByNumber(number);
  if (unplugged == nullptr) return false;
  // The flag must be cleared before NotifyWire: a woken waiter tests it and ends all queued
  // requests as failed. Woken earlier, it would find the device still plugged and could go back to
  // sleep.
  unplugged->plugged.store(false);
  unplugged->model.Unplugged();
  unplugged->NotifyWire();
  return true;
}

bool SetSignal(int number, int channel, double dcVolts, double sineVolts, double sineHz, double noiseVolts) {
  return ChangeDevice(number, [&](sim::FirmwareModel& model) {
    model.SetSignal(channel, sim::ChannelSignal{dcVolts, sineVolts, sineHz, noiseVolts});
  });
}

bool SetFrontEnd(int number, int channel, double gain, double offsetVolts) {
  return ChangeDevice(number,
                      [&](sim::FirmwareModel& model) { model.SetFrontEnd(channel, sim::FrontEnd{gain, offsetVolts}); });
}

bool SetCalReference(int number, float v10, float v1, float v01) {
  return ChangeDevice(number, [&](sim::FirmwareModel& model) { model.SetCalReference(v10, v1, v01); });
}

bool SetPacing(int number, bool realTime) {
  // The wake matters when pacing is turned off: a waiter may be asleep until a due time worked out
  // for the paced stream.
  return ChangeDevice(number, [&](sim::FirmwareModel& model) { model.SetPacing(realTime); });
}

bool SetCounting(int number, bool on) {
  return ChangeDevice(number, [&](sim::FirmwareModel& model) { model.SetCounting(on); });
}

bool StallBus(int number, std::chrono::milliseconds length) {
  const std::shared_ptr<sim::SimDevice> device = sim::DeviceByNumber(number);
  if (device == nullptr) return false;
  // Data requests stay queued during the stall rather than fail: with a stall of 250 ms, a
  // WaitTransfer of 100 ms returns false and its request is still outstanding. Commands reach the
  // model all the same.
  device->StallBus(length);
  return true;
}

bool SetClockError(int number, double ppm) {
  const std::vector<std::shared_ptr<sim::SimDevice>> members = sim::ClockGroupOf(number);
  if (members.empty()) return false;
  // Were the clock read per member, the rates would change at different moments and the group
  // would drift apart: at 100 ppm, a switch 1 ms later leaves a lasting 100 ns difference.
  const sim::Clock::time_point now = sim::Clock::now();  // one instant for every member
  for (const auto& device : members) {
    device->CatchUp(now);  // the sets due so far came at the old rate, into the requests as they could
    device->model.SetClockError(ppm, now);
    device->NotifyWire();
  }
  return true;
}

bool SetClockGroup(int number, int group, std::int64_t startOffsetNs) {
  return sim::JoinClockGroup(number, group, startOffsetNs);
}

bool SetExternalClock(int number, double hz) {
  const std::shared_ptr<sim::SimDevice> device = sim::DeviceByNumber(number);
  if (device == nullptr) return false;
  const sim::Clock::time_point now = sim::Clock::now();
  // CatchUp and SetExternalClock get the same `now`, so no stretch of time is left out or counted
  // at both rates.
  device->CatchUp(now);  // the sets due so far came at the old rate
  device->model.SetExternalClock(hz, now);
  device->NotifyWire();
  return true;
}

bool SetSharedSignal(int number, int channel, const SharedSignalSetting& setting) {
  const std::shared_ptr<sim::SimDevice> device = sim::DeviceByNumber(number);
  if (device == nullptr) return false;
  device->CatchUp();  // the sets sampled so far had the old signal
  sim::SharedSignal signal;
  // The number is cast as it stands, so the values listed in SharedSignalSetting and the
  // enumerators of Shape must stay in step.
  signal.shape = static_cast<sim::SharedSignal::Shape>(setting.shape);
  signal.volts = setting.volts;
  signal.hz = setting.hz;
  signal.widthSeconds = setting.widthSeconds;
  signal.originNs = setting.originNs;
  device->model.SetSharedSignal(channel, signal);
  device->NotifyWire();
  return true;
}

std::optional<std::vector<std::uint8_t>> CommandLog(int number) {
  const std::shared_ptr<sim::SimDevice> logged = sim::DeviceByNumber(number);
  if (logged == nullptr) return std::nullopt;
  return logged->model.CommandLog();
}

std::optional<std::int64_t> DroppedSets(int number) {
  const std::shared_ptr<sim::SimDevice> counted = sim::DeviceByNumber(number);
  if (counted == nullptr) return std::nullopt;
  counted->CatchUp();  // a FIFO nobody reads overflows whether or not anyone looks
  return counted->model.DroppedSets();
}

std::optional<std::int64_t> TriggerRealtimeNs(int number) {
  const std::shared_ptr<sim::SimDevice> device = sim::DeviceByNumber(number);
  if (device == nullptr) return std::nullopt;
  return device->model.TriggerRealtimeNs();
}

std::optional<double> TrueSampleRate(int number) {
  const std::shared_ptr<sim::SimDevice> device = sim::DeviceByNumber(number);
  if (device == nullptr) return std::nullopt;
  return device->model.TrueSampleRate();
}

// Each hold needs its ReleaseAfterFork, in the parent and in the child: fork copies locks in the
// state they are in, and only the forking thread goes on in the child to release them.
void HoldForFork() { sim::HoldBusForFork(); }

void ReleaseAfterFork(bool inChild) { sim::ReleaseBusAfterFork(inChild); }

}  // namespace orvex::usb::virtual_bus
