/*
 * Brings an open device to the state a recording needs and words channels, ranges and rates for
 * the user. Configure runs the sequence: ranges and clock first, then the rate, then calibration,
 * and last the input signal, trigger and channel selection. CalibrationPlan decides which
 * measurements are made, and Calibrate carries them out, restoring the ranges it changes. A rate
 * that can't be used ends in a UsageError, while a failed calibration pass gives a warning and the
 * setup goes on.
 */
#include "device_setup.h"

#include <algorithm>
#include <cmath>

#include "channel_list.h"
#include "library_error.h"
#include "number_text.h"
#include "orvex.h"
#include "orvex_sim.h"
#include "usb_probe.h"

namespace orvex::tool {

// Joins runs of consecutive numbers: 0,1,2,4,6,7 becomes "channels 0-2,4,6,7". The list must be
// ascending for runs to be found.
std::string ChannelsText(const std::vector<int>& channels) {
  std::string text = channels.size() == 1 ? "channel " : "channels ";
  for (std::size_t first = 0; first < channels.size();) {
    std::size_t last = first;
    while (last + 1 < channels.size() && channels[last + 1] == channels[last] + 1) ++last;
    if (first > 0) text += ',';
    text += IntegerText(channels[first]);
    // A dash needs three channels or more; a pair is written with a comma.
    if (last >= first + 2) {
      text += '-' + IntegerText(channels[last]);
    } else if (last == first + 1) {
      text += ',' + IntegerText(channels[last]);
    }
    first = last + 1;
  }
  return text;
}

std::string DeviceText(int index, bool simulated) {
  // The tool makes the virtual devices itself; USB ones are asked of libusb.
  if (simulated) return "virtual device " + IntegerText(index) + " (" + IdText(ORVEX_VENDOR_ID, ORVEX_PRODUCT_ID) + ")";
  std::vector<UsbDeviceEntry> devices = ListUsbDevices(ORVEX_VENDOR_ID);
  // The device may have left the bus since it was opened, so an index past the listing falls back
  // to its bare number.
  if (index >= static_cast<int>(devices.size())) return "device " + IntegerText(index);
  const UsbDeviceEntry& device = devices[static_cast<std::size_t>(index)];
  return IdText(device.vendorId, device.productId) + " at bus/address " + device.BusAddress();
}

namespace {

// The highest rate the internal clock gives (the synthesizer's limit at 128 times the rate).
constexpr double kHighestRate = 3593750.0;
// How far the achieved rate may be from the request before the tool asks for --nearest-rate.
constexpr double kRateTolerance = 0.01;

// The lowest rate the device sets: its answer to a request below every setting.
double LowestRate(int index) {
  double lowest = 0.0;
  // This really changes the device's rate. SetRate calls it just before throwing, so the lowest
  // rate isn't left behind in a finished configuration.
  Check("SetSampleRate", SetSampleRate(index, 1e-9, &lowest));
  return lowest;
}

}  // namespace

std::string RateText(double rate) {
  const std::string shortest = ShortestText(rate);
  const std::size_t point = shortest.find('.');
  // The length from the point on includes the point, so 4 means three decimals: 12.345 stays as it
  // is, 12.3456 is cut to three decimals. Text with an exponent is kept whole.
  if (point == std::string::npos || shortest.find('e') != std::string::npos || shortest.size() - point <= 4) {
    return shortest;
  }
  return FixedText(rate, 3);
}

bool RateIsOff(double requested, double achieved) {
  // The limit itself still passes: for 1000 S/s requested, 1010 is accepted and 1011 is off.
  return std::abs(achieved - requested) > kRateTolerance * requested;
}

Streaming::Streaming(int index) : index_(index) { Check("StartRead", StartRead(index_)); }

void Streaming::Stop() {
  // Clearing the flag makes a second Stop harmless.
  if (running_) StopRead(index_);
  running_ = false;
}

namespace {

// Exact comparison works because ranges are expected to be the library's own constants; another
// value counts as having no reference.
bool HasReference(float range) {
  return range == ORVEX_RANGE_10V || range == ORVEX_RANGE_1V || range == ORVEX_RANGE_100MV;
}

// The recorded channels on `range`, as "channel 4" or "channels 4-7".
std::vector<int> ChannelsOn(const SourceSettings& source, float range) {
  std::vector<int> channels;
  for (int channel : source.channels) {
    // Ranges are indexed by channel number, not by position in the channel list, so they cover
    // channels that aren't recorded too.
    if (source.ranges[static_cast<std::size_t>(channel)] == range) channels.push_back(channel);
  }
  return channels;
}

std::string RangeName(float range) { return range == ORVEX_RANGE_10MV ? "10 mV" : ShortestText(range) + " V"; }

}  // namespace

// Measures the most used range in one pass over all channels, then the remaining channels singly.
// With channels 0-3 on 10 V and 4 on 1 V the plan is all channels at 10 V, then channel 4 at 1 V.
// If channel 5 is added on 10 mV, the shared pass is dropped and channels 0 to 4 get one pass
// each.
std::vector<CalibrationPass> CalibrationPlan(const SourceSettings& source) {
  constexpr float kCalibrated[] = {ORVEX_RANGE_10V, ORVEX_RANGE_1V, ORVEX_RANGE_100MV};
  float shared = 0.0f;
  std::size_t sharedBy = 0;
  for (float range : kCalibrated) {
    // The strict comparison settles ties by list order: two channels on 10 V and two on 1 V share
    // the 10 V pass.
    if (const std::size_t count = ChannelsOn(source, range).size(); count > sharedBy) {
      shared = range;
      sharedBy = count;
    }
  }
  // No recorded channel has a range with a reference, so there is nothing to measure.
  if (sharedBy == 0) return {};
  std::vector<CalibrationPass> passes;
  // A pass over all channels would also take in those on 10 mV, which Configure reports as
  // uncorrected.
  const bool uncorrectedAmong = !ChannelsOn(source, ORVEX_RANGE_10MV).empty();
  if (!uncorrectedAmong) passes.push_back({ORVEX_ALL_CHANNELS, shared});
  for (int channel : source.channels) {
    const float range = source.ranges[static_cast<std::size_t>(channel)];
    if (HasReference(range) && (uncorrectedAmong || range != shared)) passes.push_back({channel, range});
  }
  return passes;
}

// Channels 0-3 on 1 V and 5 on 10 V read "channels 0-3,5 (0-3 at 1 V, 5 at 10 V)". The channel
// list must not be empty, as its first entry is read when all share a range.
std::string ChannelsAndRangesText(const SourceSettings& source) {
  const std::string channels = ChannelsText(source.channels);
  if (source.OneRange()) return channels + ", " + RangeName(source.ranges[static_cast<std::size_t>(source.channels[0])]);
  // Each range's channels, in the order of their first channel.
  std::vector<std::pair<int, float>> groups;
  for (float range : {ORVEX_RANGE_10V, ORVEX_RANGE_1V, ORVEX_RANGE_100MV, ORVEX_RANGE_10MV}) {
    if (const std::vector<int> on = ChannelsOn(source, range); !on.empty()) groups.emplace_back(on.front(), range);
  }
  // Pairs sort by their first member, the range's first channel. No two groups share it, since a
  // channel has one range.
  std::ranges::sort(groups);
  std::string text;
  for (const auto& [first, range] : groups) {
    std::string runs = ChannelsText(ChannelsOn(source, range));
    runs = runs.substr(runs.find(' ') + 1);  // "channels 0-3" less its word
    text += (text.empty() ? "" : ", ") + runs + " at " + RangeName(range);
  }
  return channels + " (" + text + ")";
}

namespace {

void SetRanges(int index, const SourceSettings& source) {
  const auto& ranges = source.ranges;
  // Looks at the ranges of all channels, recorded or not, since the single call sets them all.
  if (std::ranges::all_of(ranges, [&](float range) { return range == ranges[0]; })) {
    Check("SetOrvexAiRange", SetOrvexAiRange(index, ORVEX_ALL_CHANNELS, ranges[0]));
    return;
  }
  for (int channel = 0; channel < kSourceChannels; ++channel) {
    Check("SetOrvexAiRange", SetOrvexAiRange(index, channel, ranges[static_cast<std::size_t>(channel)]));
  }
}

// Runs the calibration passes; the first failure (or 0), with a warning for each.
int Calibrate(int index, const SourceSettings& source, void (*say)(const std::string&)) {
  int answer = ORVEX_OK;
  for (const CalibrationPass& pass : CalibrationPlan(source)) {
    if (pass.selector == ORVEX_ALL_CHANNELS) {
      // The shared pass measures all channels on one range, so they are moved there first.
      // SetRanges has to put them back before the single passes, which measure a channel on the
      // range it has.
      Check("SetOrvexAiRange", SetOrvexAiRange(index, ORVEX_ALL_CHANNELS, pass.rangeVolts));
    }
    const std::int32_t result = CalibrateAi(index, pass.selector);
    // Each channel back on its own range; the passes of single channels follow.
    if (pass.selector == ORVEX_ALL_CHANNELS) SetRanges(index, source);
    if (result < 0) {
      // The channels concerned stay uncorrected; the recording is still worth making.
      say("warning: CalibrateAi: " + IntegerText(result) + ", " + ResultText(result) +
          "; channels it could not measure stay uncorrected");
      // Later failures are still warned about, but the first code is the one returned.
      if (answer == ORVEX_OK) answer = result;
    }
  }
  return answer;
}

double SetRate(int index, const SourceSettings& source, bool nearestRate) {
  const ClockChoice& clock = source.clock;
  double achieved = 0.0;
  const std::int32_t rateResult = SetSampleRate(index, source.rate, &achieved);
  const std::string reference =
      clock.external ? "from an external reference of " + IntegerText(clock.hz) + " Hz" : "with the internal clock";
  // Handled ahead of Check so that an unreachable rate is reported as a fault of the --rate
  // option, with the clock it was tried on.
  if (rateResult == ORVEX_ERR_INVALID_ARGUMENT) {
    throw UsageError("--rate: no sample clock setting reaches " + ShortestText(source.rate) + " S/s " + reference +
                     (clock.external ? "" : " (at most " + RateText(kHighestRate) + ")"));
  }
  Check("SetSampleRate", rateResult);
  // With nearestRate any achieved rate is accepted, however far off; the caller must go by the
  // returned value, not the request.
  if (!nearestRate && RateIsOff(source.rate, achieved)) {
    const std::string taken = RateText(achieved);
    const std::string settable = clock.external ? reference
                                                : "it sets " + RateText(LowestRate(index)) + " to " +
                                                      RateText(kHighestRate) + " S/s";
    throw UsageError("--rate: the device takes " + taken + " S/s for " + ShortestText(source.rate) +
                     ", more than 1 % off (" + settable + "); --nearest-rate records at " + taken + " S/s");
  }
  return achieved;
}

}  // namespace

// The order matters: the rate depends on the clock source, and the corrections are read back after
// calibration so that they include its results. Device settings made before a throw are not undone
// here.
Configured Configure(const SourceSettings& source, const AcquireOptions& options, void (*say)(const std::string&)) {
  const int index = source.device;
  Configured configured;
  SetRanges(index, source);
  // The tool made the virtual devices itself, so device number and index agree: a virtual device
  // is given the reference its clock is said to have.
  if (source.clock.external && options.simulated > 0) {
    Check("SetSimExternalClock", SetSimExternalClock(index, static_cast<double>(source.clock.hz)));
  }
  // Has to come before SetRate, whose reachable rates follow from the chosen reference.
  Check("SetClockSource", SetClockSource(index, source.clock.external ? ORVEX_CLOCK_EXTERNAL : ORVEX_CLOCK_INTERNAL,
                                         source.clock.hz));
  configured.achievedRate = SetRate(index, source, options.nearestRate);
  if (options.calibrate) {
    if (!CalibrationPlan(source).empty()) configured.calibration = Calibrate(index, source, say);
    configured.uncorrected = ChannelsOn(source, ORVEX_RANGE_10MV);
    if (!configured.uncorrected.empty()) {
      say("note: " + ChannelsText(configured.uncorrected) + " on the 10 mV range " +
          (configured.uncorrected.size() == 1 ? "stays" : "stay") +
          " uncorrected: the device has no calibration reference for it");
    }
  }
  // Runs whether or not calibration was asked for. Entries are added in the order of
  // source.channels, so corrections[1] belongs to the second recorded channel, not to channel 1.
  for (int channel : source.channels) {
    float gain = 1.0f;
    float offset = 0.0f;
    Check("GetAiCalibration", GetAiCalibration(index, channel, &gain, &offset));
    configured.corrections.emplace_back(gain, offset);
    FullScale levels;
    Check("GetAiFullScale", GetAiFullScale(index, channel, &levels.low, &levels.high));
    configured.fullScale.push_back(levels);
  }
  Check("SetInputSignal", SetInputSignal(index, ORVEX_ALL_CHANNELS,
                                         source.coupling == "ground" ? ORVEX_SIGNAL_GROUND : ORVEX_SIGNAL_DC));
  // DeviceBlockSource::Start makes the same call with a final 1 once StartRead has been made, so
  // sampling doesn't begin here.
  Check("SetTrig", SetTrig(index, 0, 1, 0));
  // Channels 0 and 3 give the mask 9.
  Check("SetChanSel", SetChanSel(index, ChannelMask(source.channels)));
  // After calibration, which needs the analog signal.
  if (options.counting) Check("SetSimCounting", SetSimCounting(index, 1));
  return configured;
}

}  // namespace orvex::tool
