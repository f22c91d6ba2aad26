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
  std::optional<int> calibration;  // CalibrateAi's answer; empty when not calibrated
  std::vector<std::pair<float, float>> corrections;  // GetAiCalibration's gain and offset per channel
};

// Configures the device for the recording, calibrating it unless told not to; a warning is
// printed (with `say`) when calibration could not measure every channel.
Configured Configure(const AcquireOptions& options, void (*say)(const std::string&));

}  // namespace orvex::tool
