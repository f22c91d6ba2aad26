// Getting a device ready to record: its configuration in the order it needs, streaming for as
// long as an object lives, and how the tool names the device and its channels in messages.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "acquisition.h"

namespace orvex::tool {

// A bad argument that only the device could judge (exit status 2).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "channels 0-3,6": runs of three or more as ranges.
std::string ChannelsText(const std::vector<int>& channels);

// A rate in messages: as typed, or to three decimals ("2.998", "78186.323", "3593750").
std::string RateText(double rate);
// Whether the achieved rate is more than 1 % from the request: the recording then needs
// --nearest-rate.
bool RateIsOff(double requested, double achieved);

// "virtual device 0", "04b4:1004 at bus/address 001/004".
std::string DeviceText(int index, bool simulated);

// Sampling stays on between StartRead and the end of this object.
class Streaming {
 public:
  explicit Streaming(int index);
  ~Streaming() { Stop(); }
  Streaming(const Streaming&) = delete;
  Streaming& operator=(const Streaming&) = delete;
  void Stop();

 private:
  int index_;
  bool running_ = true;
};

struct Configured {
  double achievedRate = 0.0;
  // CalibrateAi's answer (the first failure of several passes, else 0); empty when not
  // calibrated.
  std::optional<int> calibration;
  std::vector<std::pair<float, float>> corrections;  // GetAiCalibration's gain and offset per channel
  std::vector<FullScale> fullScale;                  // GetAiFullScale's levels per channel
  std::vector<int> uncorrected;  // recorded channels on a range without a calibration reference
};

// One CalibrateAi of a source's calibration: `selector` 255 sets every channel to `rangeVolts`
// first and calibrates all eight against that range's reference; a channel 0 to 7 is calibrated
// alone on its own range.
struct CalibrationPass {
  int selector = 255;
  float rangeVolts = 10.0f;
  bool operator==(const CalibrationPass&) const = default;
};

// How the recorded channels of `source` are calibrated: CalibrateAi(255) measures every channel
// against channel 0's range and a range change keeps a channel's correction, so one pass of all
// eight on the range most channels share serves them, then each channel on another range alone.
// A range without a reference (10 mV) keeps its channels uncorrected: with one among the
// recorded channels, each of the others is calibrated alone, so that no pass of all eight gives
// it a correction measured on another range.
std::vector<CalibrationPass> CalibrationPlan(const SourceSettings& source);

// Configures the device of `source` for the recording, calibrating it unless `options` say not
// to; a warning is printed (with `say`) when calibration could not measure every channel, and a
// note for channels that stay uncorrected.
Configured Configure(const SourceSettings& source, const AcquireOptions& options, void (*say)(const std::string&));

// "channels 0-7, 10 V" or "channels 0-7 (0-3 at 10 V, 4-7 at 0.1 V)".
std::string ChannelsAndRangesText(const SourceSettings& source);

}  // namespace orvex::tool
