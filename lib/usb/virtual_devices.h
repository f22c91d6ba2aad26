// The virtual devices that take the USB bus's place: the firmware models of lib/sim, as the
// simulation exports (orvex_sim.h) and the device source drive them. A device number is the
// attach order (0 to count - 1 after Replace, then one more for every Attach), never reused.
//
// Replace, Attach and Unplug change the device source: the caller holds its lock (SourceLock).
// Every function here takes the virtual bus's lock for a moment, never while waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace orvex::usb::virtual_bus {

// True while the device source is the virtual devices.
bool Active();

// Replaces every device by `count` new ones at their power-on defaults; 0 turns the virtual bus
// off (the USB bus is the source again). The old devices count as unplugged.
void Replace(int count);
// Adds a device with this identity after the others (turning the virtual bus on); its number, or
// none when every number is used.
std::optional<int> Attach(std::uint16_t vendorId, std::uint16_t productId);
// As pulling the cable: every later transfer on the device fails and it leaves the count. False
// for a bad number.
bool Unplug(int number);

// The simulation knobs of one device, each false for a bad number (the channel is the caller's
// to check). Requests waiting on the device are looked at again afterwards.
bool SetSignal(int number, int channel, double dcVolts, double sineVolts, double sineHz, double noiseVolts);
bool SetFrontEnd(int number, int channel, double gain, double offsetVolts);
bool SetCalReference(int number, float v10, float v1, float v01);
bool SetPacing(int number, bool realTime);
bool SetCounting(int number, bool on);
// Faults: the bus completes none of the device's data requests for `length` from now; the
// device's sample clock runs `ppm` off its nominal rate.
bool StallBus(int number, std::chrono::milliseconds length);
// For a member of a clock group, `ppm` is the group's error: every member runs it from now on.
bool SetClockError(int number, double ppm);

// Shared clocks and signals: the device's clock group (0: its own) and start offset; the
// frequency at its external clock input; a channel's signal on shared time (the channel is the
// caller's to check).
bool SetClockGroup(int number, int group, std::int64_t startOffsetNs);
bool SetExternalClock(int number, double hz);
struct SharedSignalSetting {
  int shape = 0;  // 0 none, 1 sine, 2 raised-cosine pulses, 3 square pulses
  double volts = 0.0, hz = 0.0, widthSeconds = 0.0;
  std::int64_t originNs = 0;
};
bool SetSharedSignal(int number, int channel, const SharedSignalSetting& setting);

// What a device has received and dropped; none for a bad number.
std::optional<std::vector<std::uint8_t>> CommandLog(int number);
std::optional<std::int64_t> DroppedSets(int number);
// CLOCK_REALTIME in ns since 1970 at the device's last start of sampling (0 before the first).
std::optional<std::int64_t> TriggerRealtimeNs(int number);
// The rate the device samples at now: its synthesizer's from its reference, with the error.
std::optional<double> TrueSampleRate(int number);

// Around a fork: the bus and every device are held while the process forks (see device_source.h).
void HoldForFork();
void ReleaseAfterFork(bool inChild);

}  // namespace orvex::usb::virtual_bus
