// The simulation exports: thin checks in front of the bus and the firmware models.
#include <algorithm>
#include <cstring>
#include <limits>

#include "device_table.h"
#include "orvex_sim.h"
#include "protocol.h"
#include "sim/sim_bus.h"
#include "usb/device_source.h"

namespace orvex::sim {
namespace {

// Bounds a single UseSimulatedDevices call; AttachSimDevice can go on adding up to kMaxSimDevices,
// 64.
constexpr int kMaxSimulatedCount = 16;

bool ValidChannel(std::int32_t channel) { return channel >= 0 && channel < kChannels; }

// Runs `change` on the device's model and wakes its waiting transfers; -9 for a bad number.
template <typename Change>
std::int32_t ChangeDevice(std::int32_t number, Change&& change) {
  // The bus lock is already released here; this pointer keeps the device alive even if
  // ReplaceDevices drops it from the bus during the change.
  const std::shared_ptr<SimDevice> device = DeviceByNumber(number);
  if (device == nullptr) return ORVEX_ERR_INVALID_ARGUMENT;
  change(device->model);
  // Wakes only after the change: a transfer woken earlier could check the old state and go back to
  // sleep.
  device->NotifyWire();
  return ORVEX_OK;
}

}  // namespace
}  // namespace orvex::sim

using namespace orvex::sim;

// The three that change the device source hold its lock (usb::SourceLock), so that no count or
// open sees the change half made, and no index opens between the look at the table and the change.
extern "C" ORVEX_API int32_t UseSimulatedDevices(int32_t count) {
  if (count < 0 || count > kMaxSimulatedCount) return ORVEX_ERR_INVALID_ARGUMENT;
  const orvex::usb::SourceLock source;
  if (orvex::AnyIndexOpen()) return ORVEX_ERR_BUSY;
  ReplaceDevices(count);
  return ORVEX_OK;
}

extern "C" ORVEX_API int32_t AttachSimDevice(int32_t vendorId, int32_t productId) {
  // Checked at full width, because the casts below keep 16 bits: 65536 would otherwise become 0.
  if (vendorId < 0 || vendorId > 0xFFFF || productId < 0 || productId > 0xFFFF) return ORVEX_ERR_INVALID_ARGUMENT;
  const orvex::usb::SourceLock source;
  // On an active bus the new device only goes after the others, so open indexes matter just when
  // this call would switch the source to simulation.
  if (!SimulationActive() && orvex::AnyIndexOpen()) return ORVEX_ERR_BUSY;
  const int number = AddDevice(static_cast<std::uint16_t>(vendorId), static_cast<std::uint16_t>(productId));
  // A full bus gives the same error as a bad id. Otherwise the result is the device number, 0 for
  // the first on a fresh bus.
  return number < 0 ? ORVEX_ERR_INVALID_ARGUMENT : number;
}

extern "C" ORVEX_API int32_t UnplugSimDevice(int32_t device) {
  const orvex::usb::SourceLock source;
  const std::shared_ptr<SimDevice> unplugged = DeviceByNumber(device);
  if (unplugged == nullptr) return ORVEX_ERR_INVALID_ARGUMENT;
  // The entry stays on the bus, so later devices keep their numbers and a second unplug of the
  // same number succeeds as well.
  unplugged->plugged.store(false);
  unplugged->NotifyWire();
  return ORVEX_OK;
}

extern "C" ORVEX_API int32_t SetSimSignal(int32_t device, int32_t channel, double dcVolts, double sineVolts,
                                          double sineHz, double noiseVolts) {
  if (!ValidChannel(channel)) return ORVEX_ERR_INVALID_ARGUMENT;
  // Capturing by reference works because ChangeDevice runs the lambda before it returns.
  return ChangeDevice(device, [&](FirmwareModel& model) {
    model.SetSignal(channel, ChannelSignal{dcVolts, sineVolts, sineHz, noiseVolts});
  });
}

extern "C" ORVEX_API int32_t SetSimFrontEnd(int32_t device, int32_t channel, double gain, double offsetVolts) {
  if (!ValidChannel(channel)) return ORVEX_ERR_INVALID_ARGUMENT;
  return ChangeDevice(device, [&](FirmwareModel& model) { model.SetFrontEnd(channel, FrontEnd{gain, offsetVolts}); });
}

extern "C" ORVEX_API int32_t SetSimCalReference(int32_t device, float v10, float v1, float v01) {
  return ChangeDevice(device, [&](FirmwareModel& model) { model.SetCalReference(v10, v1, v01); });
}

extern "C" ORVEX_API int32_t SetSimPacing(int32_t device, int32_t realTime) {
  return ChangeDevice(device, [&](FirmwareModel& model) { model.SetPacing(realTime != 0); });
}

extern "C" ORVEX_API int32_t SetSimCounting(int32_t device, int32_t on) {
  return ChangeDevice(device, [&](FirmwareModel& model) { model.SetCounting(on != 0); });
}

extern "C" ORVEX_API int32_t GetSimCommandLog(int32_t device, unsigned char* dst, int32_t capacity) {
  // A null dst is accepted with capacity 0, which asks for the log's length alone.
  if (capacity < 0 || (dst == nullptr && capacity > 0)) return ORVEX_ERR_INVALID_ARGUMENT;
  const std::shared_ptr<SimDevice> logged = DeviceByNumber(device);
  if (logged == nullptr) return ORVEX_ERR_INVALID_ARGUMENT;
  const std::vector<std::uint8_t> log = logged->model.CommandLog();
  const std::size_t copied = std::min(log.size(), static_cast<std::size_t>(capacity));
  if (copied > 0) std::memcpy(dst, log.data(), copied);
  // Returns the whole log's length, not the bytes copied: a log of 300 bytes with capacity 100
  // copies the first 100 and returns 300, which tells the caller that it was cut.
  return static_cast<int32_t>(std::min<std::size_t>(log.size(), std::numeric_limits<int32_t>::max()));
}

extern "C" ORVEX_API int32_t GetSimDroppedSets(int32_t device) {
  const std::shared_ptr<SimDevice> counted = DeviceByNumber(device);
  if (counted == nullptr) return ORVEX_ERR_INVALID_ARGUMENT;
  counted->CatchUp();  // a FIFO nobody reads overflows whether or not anyone looks
  // Clipped to 2147483647, so that a larger count cannot turn into a negative result that reads as
  // an error.
  return static_cast<int32_t>(std::min<std::int64_t>(counted->model.DroppedSets(), std::numeric_limits<int32_t>::max()));
}
