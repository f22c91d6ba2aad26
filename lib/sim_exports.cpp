// The simulation exports of orvex_sim.h: thin checks in front of the virtual devices
// (usb/virtual_devices.h).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "device_table.h"
#include "orvex_sim.h"
#include "protocol.h"
#include "usb/device_source.h"
#include "usb/virtual_devices.h"

namespace orvex {
namespace {

constexpr int kMaxSimulatedCount = 16;
// A crystal far outside this is no crystal: 1 %.
constexpr double kMaxClockErrorPpm = 10000.0;
// The same value as sim::kMaxClockGroups, which JoinClockGroup checks as well; the two have to
// change together.
constexpr int kMaxClockGroup = 64;
constexpr std::int64_t kMaxStartOffsetNs = 10'000'000'000;
constexpr double kMaxExternalClockHz = 4'294'967'295.0;
// The highest frequency for which PeriodFraction states its precision.
constexpr double kMaxSharedSignalHz = 1e6;

bool ValidChannel(std::int32_t channel) { return channel >= 0 && channel < kChannels; }

// Maps the virtual bus's yes or no to a result code: a setter that returns false is reported as an
// invalid argument.
std::int32_t Changed(bool known) { return known ? ORVEX_OK : ORVEX_ERR_INVALID_ARGUMENT; }

}  // namespace
}  // namespace orvex

using namespace orvex;
namespace virtual_bus = orvex::usb::virtual_bus;

// The three that change the device source hold its lock (usb::SourceLock), so that no count or
// open sees the change half made, and no index opens between the look at the table and the change.
extern "C" ORVEX_API int32_t UseSimulatedDevices(int32_t count) {
  // A count of 0 passes.
  if (count < 0 || count > kMaxSimulatedCount) return ORVEX_ERR_INVALID_ARGUMENT;
  const usb::SourceLock source;
  // Looked up under the source lock: replacing the devices while an index is open would take them
  // away from its user, so the call is refused instead.
  if (AnyIndexOpen()) return ORVEX_ERR_BUSY;
  virtual_bus::Replace(count);
  return ORVEX_OK;
}

extern "C" ORVEX_API int32_t AttachSimDevice(int32_t vendorId, int32_t productId) {
  if (vendorId < 0 || vendorId > 0xFFFF || productId < 0 || productId > 0xFFFF) return ORVEX_ERR_INVALID_ARGUMENT;
  const usb::SourceLock source;
  // Adding to a virtual bus that is already on is allowed while devices are open. Only the first
  // attach, which switches the device source, needs every index closed.
  if (!virtual_bus::Active() && AnyIndexOpen()) return ORVEX_ERR_BUSY;
  const std::optional<int> number =
      virtual_bus::Attach(static_cast<std::uint16_t>(vendorId), static_cast<std::uint16_t>(productId));
  // On success the result is the new device's number, from 0 up, rather than a plain OK.
  return number ? *number : ORVEX_ERR_INVALID_ARGUMENT;
}

extern "C" ORVEX_API int32_t UnplugSimDevice(int32_t device) {
  const usb::SourceLock source;
  return Changed(virtual_bus::Unplug(device));
}

extern "C" ORVEX_API int32_t SetSimSignal(int32_t device, int32_t channel, double dcVolts, double sineVolts,
                                          double sineHz, double noiseVolts) {
  // Only the channel is checked here; a false result from the virtual bus comes back through
  // Changed.
  if (!ValidChannel(channel)) return ORVEX_ERR_INVALID_ARGUMENT;
  return Changed(virtual_bus::SetSignal(device, channel, dcVolts, sineVolts, sineHz, noiseVolts));
}

extern "C" ORVEX_API int32_t SetSimFrontEnd(int32_t device, int32_t channel, double gain, double offsetVolts) {
  if (!ValidChannel(channel)) return ORVEX_ERR_INVALID_ARGUMENT;
  return Changed(virtual_bus::SetFrontEnd(device, channel, gain, offsetVolts));
}

extern "C" ORVEX_API int32_t SetSimCalReference(int32_t device, float v10, float v1, float v01) {
  return Changed(virtual_bus::SetCalReference(device, v10, v1, v01));
}

extern "C" ORVEX_API int32_t SetSimPacing(int32_t device, int32_t realTime) {
  return Changed(virtual_bus::SetPacing(device, realTime != 0));
}

extern "C" ORVEX_API int32_t SetSimCounting(int32_t device, int32_t on) {
  return Changed(virtual_bus::SetCounting(device, on != 0));
}

// Returns the length of the whole log, not the bytes copied: with 100 bytes logged and a capacity
// of 40, it copies 40 and returns 100. A null dst with capacity 0 therefore asks for the size
// alone.
extern "C" ORVEX_API int32_t GetSimCommandLog(int32_t device, unsigned char* dst, int32_t capacity) {
  if (capacity < 0 || (dst == nullptr && capacity > 0)) return ORVEX_ERR_INVALID_ARGUMENT;
  const std::optional<std::vector<std::uint8_t>> log = virtual_bus::CommandLog(device);
  if (!log) return ORVEX_ERR_INVALID_ARGUMENT;
  const std::size_t copied = std::min(log->size(), static_cast<std::size_t>(capacity));
  // memcpy must not get a null pointer even for zero bytes, and dst may be null when the capacity
  // is 0.
  if (copied > 0) std::memcpy(dst, log->data(), copied);
  return static_cast<int32_t>(std::min<std::size_t>(log->size(), std::numeric_limits<int32_t>::max()));
}

extern "C" ORVEX_API int32_t GetSimDroppedSets(int32_t device) {
  const std::optional<std::int64_t> dropped = virtual_bus::DroppedSets(device);
  if (!dropped) return ORVEX_ERR_INVALID_ARGUMENT;
  // The count is 64 bits wide inside; past the 32-bit maximum the result stays there instead of
  // wrapping to a negative number, which could be taken for an error.
  return static_cast<int32_t>(std::min<std::int64_t>(*dropped, std::numeric_limits<int32_t>::max()));
}

extern "C" ORVEX_API int32_t SetSimBusStall(int32_t device, int32_t milliseconds) {
  if (milliseconds < 0) return ORVEX_ERR_INVALID_ARGUMENT;
  return Changed(virtual_bus::StallBus(device, std::chrono::milliseconds(milliseconds)));
}

extern "C" ORVEX_API int32_t SetSimClockError(int32_t device, double ppm) {
  // NaN needs the isfinite test, because every ordering comparison with it is false and the limit
  // alone would let it through.
  if (!std::isfinite(ppm) || std::fabs(ppm) > kMaxClockErrorPpm) return ORVEX_ERR_INVALID_ARGUMENT;
  return Changed(virtual_bus::SetClockError(device, ppm));
}

extern "C" ORVEX_API int32_t SetSimClockGroup(int32_t device, int32_t group, int64_t startOffsetNs) {
  // Group 0 is valid and gives the device its own clock again. The start offset can't be negative
  // and is at most ten seconds.
  if (group < 0 || group > kMaxClockGroup || startOffsetNs < 0 || startOffsetNs > kMaxStartOffsetNs) {
    return ORVEX_ERR_INVALID_ARGUMENT;
  }
  return Changed(virtual_bus::SetClockGroup(device, group, startOffsetNs));
}

extern "C" ORVEX_API int32_t SetSimExternalClock(int32_t device, double hz) {
  // Written as a negated range so that NaN is refused too: it fails both comparisons. 0 is
  // accepted.
  if (!(hz >= 0.0 && hz <= kMaxExternalClockHz)) return ORVEX_ERR_INVALID_ARGUMENT;
  return Changed(virtual_bus::SetExternalClock(device, hz));
}

extern "C" ORVEX_API int32_t SetSimSharedSignal(int32_t device, int32_t channel, int32_t shape, double volts, double hz,
                                                double widthSeconds, int64_t originNs) {
  // The range test relies on the shape codes running without gaps from NONE to SQUARE; a new shape
  // has to extend the upper bound.
  if (!ValidChannel(channel) || shape < ORVEX_SIM_SHARED_NONE || shape > ORVEX_SIM_SHARED_SQUARE) {
    return ORVEX_ERR_INVALID_ARGUMENT;
  }
  // For the shape NONE the setting keeps its defaults, and the volts, frequency, width and origin
  // arguments are neither checked nor used.
  virtual_bus::SharedSignalSetting setting;
  if (shape != ORVEX_SIM_SHARED_NONE) {
    const bool pulses = shape != ORVEX_SIM_SHARED_SINE;
    if (!std::isfinite(volts) || !(hz > 0.0 && hz <= kMaxSharedSignalHz)) return ORVEX_ERR_INVALID_ARGUMENT;
    // A pulse has to end before the next begins: at 50 Hz the width may be at most 0.02 s. The
    // line above has already ruled out a frequency of 0, so the division is defined.
    if (pulses && !(widthSeconds > 0.0 && widthSeconds <= 1.0 / hz)) return ORVEX_ERR_INVALID_ARGUMENT;
    // A sine has no width, so whatever the caller passed for it is ignored and stored as 0.
    setting = {shape, volts, hz, pulses ? widthSeconds : 0.0, originNs};
  }
  return Changed(virtual_bus::SetSharedSignal(device, channel, setting));
}

extern "C" ORVEX_API int32_t GetSimTriggerTime(int32_t device, int64_t* realtimeNs) {
  if (realtimeNs == nullptr) return ORVEX_ERR_INVALID_ARGUMENT;
  // An empty result is reported as an invalid argument, and the caller's variable is then left
  // untouched.
  const std::optional<std::int64_t> trigger = virtual_bus::TriggerRealtimeNs(device);
  if (!trigger) return ORVEX_ERR_INVALID_ARGUMENT;
  *realtimeNs = *trigger;
  return ORVEX_OK;
}

extern "C" ORVEX_API int32_t GetSimSampleRate(int32_t device, double* rate) {
  if (rate == nullptr) return ORVEX_ERR_INVALID_ARGUMENT;
  // Handled like the trigger time: the rate is written only when the virtual bus has one to give.
  const std::optional<double> sampling = virtual_bus::TrueSampleRate(device);
  if (!sampling) return ORVEX_ERR_INVALID_ARGUMENT;
  *rate = *sampling;
  return ORVEX_OK;
}
