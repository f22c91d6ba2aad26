#include "device_setup.h"

#include <cmath>

#include "channel_list.h"
#include "library_error.h"
#include "number_text.h"
#include "orvex.h"
#include "orvex_sim.h"
#include "usb_probe.h"

namespace orvex::tool {

std::string ChannelsText(const std::vector<int>& channels) {
  std::string text = channels.size() == 1 ? "channel " : "channels ";
  for (std::size_t first = 0; first < channels.size();) {
    std::size_t last = first;
    while (last + 1 < channels.size() && channels[last + 1] == channels[last] + 1) ++last;
    if (first > 0) text += ',';
    text += IntegerText(channels[first]);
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
  Check("SetSampleRate", SetSampleRate(index, 1e-9, &lowest));
  return lowest;
}

}  // namespace

std::string RateText(double rate) {
  const std::string shortest = ShortestText(rate);
  const std::size_t point = shortest.find('.');
  if (point == std::string::npos || shortest.find('e') != std::string::npos || shortest.size() - point <= 4) {
    return shortest;
  }
  return FixedText(rate, 3);
}

bool RateIsOff(double requested, double achieved) {
  return std::abs(achieved - requested) > kRateTolerance * requested;
}

Streaming::Streaming(int index) : index_(index) { Check("StartRead", StartRead(index_)); }

void Streaming::Stop() {
  if (running_) StopRead(index_);
  running_ = false;
}

Configured Configure(const AcquireOptions& options, void (*say)(const std::string&)) {
  const int index = options.device;
  Configured configured;
  Check("SetOrvexAiRange", SetOrvexAiRange(index, ORVEX_ALL_CHANNELS, options.rangeVolts));
  Check("SetClockSource", SetClockSource(index, ORVEX_CLOCK_INTERNAL, 0));
  std::int32_t rateResult = SetSampleRate(index, options.rate, &configured.achievedRate);
  if (rateResult == ORVEX_ERR_INVALID_ARGUMENT) {
    throw UsageError("--rate: no sample clock setting reaches " + ShortestText(options.rate) +
                     " S/s (at most " + RateText(kHighestRate) + " with the internal clock)");
  }
  Check("SetSampleRate", rateResult);
  if (!options.nearestRate && RateIsOff(options.rate, configured.achievedRate)) {
    const std::string achieved = RateText(configured.achievedRate);
    throw UsageError("--rate: the device takes " + achieved + " S/s for " + ShortestText(options.rate) +
                     ", more than 1 % off (it sets " + RateText(LowestRate(index)) + " to " + RateText(kHighestRate) +
                     " S/s); --nearest-rate records at " + achieved + " S/s");
  }
  if (options.calibrate) {
    configured.calibration = CalibrateAi(index, ORVEX_ALL_CHANNELS);
    if (*configured.calibration < 0) {
      // The channels concerned stay uncorrected; the recording is still worth making.
      say("warning: CalibrateAi: " + IntegerText(*configured.calibration) + ", " +
          ResultText(*configured.calibration) + "; channels it could not measure stay uncorrected");
    }
  }
  for (int channel : options.channels) {
    float gain = 1.0f;
    float offset = 0.0f;
    Check("GetAiCalibration", GetAiCalibration(index, channel, &gain, &offset));
    configured.corrections.emplace_back(gain, offset);
  }
  Check("SetInputSignal", SetInputSignal(index, ORVEX_ALL_CHANNELS,
                                             options.coupling == "ground" ? ORVEX_SIGNAL_GROUND : ORVEX_SIGNAL_DC));
  Check("SetTrig", SetTrig(index, 0, 1, 0));
  Check("SetChanSel", SetChanSel(index, ChannelMask(options.channels)));
  // After calibration, which needs the analog signal. The tool made the virtual devices itself,
  // so device number and index agree.
  if (options.counting) Check("SetSimCounting", SetSimCounting(index, 1));
  return configured;
}

}  // namespace orvex::tool
