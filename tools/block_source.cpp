#include "block_source.h"

#include <sys/timex.h>

#include <algorithm>
#include <thread>

#include "channel_list.h"
#include "device_session.h"
#include "library_error.h"
#include "number_text.h"
#include "orvex.h"

namespace orvex::tool {

namespace {

using Clock = std::chrono::steady_clock;

// Records per data transfer at most (4,096 bytes); sets reach GetAi a transfer at a time.
constexpr double kRecordsPerTransfer = 1024.0;
// How long one read may wait, so that a stop request is seen promptly.
constexpr std::chrono::milliseconds kPollMs{200};

}  // namespace

namespace {

// Blocks of about 50 ms.
std::size_t BlockSets(double rate) { return static_cast<std::size_t>(std::clamp(rate / 20.0, 1.0, 131072.0)); }

std::chrono::duration<double> StallLimit(double rate, std::size_t channels) {
  return std::chrono::duration<double>(2.0 + 2.0 * kRecordsPerTransfer / (rate * static_cast<double>(channels)) +
                                       2.0 * static_cast<double>(BlockSets(rate)) / rate);
}

}  // namespace

SourceClock HostClock() {
  timex kernel{};
  kernel.modes = 0;  // read only
  const int answer = adjtimex(&kernel);
  SourceClock clock;
  clock.synchronised = answer >= 0 && answer != TIME_ERROR && (kernel.status & STA_UNSYNC) == 0;
  clock.estimatedErrorNs = kernel.esterror < 0 ? 0 : static_cast<std::int64_t>(kernel.esterror) * 1000;
  clock.maximumErrorNs = kernel.maxerror < 0 ? 0 : static_cast<std::int64_t>(kernel.maxerror) * 1000;
  return clock;
}

DeviceBlockSource::DeviceBlockSource(int index, const std::vector<int>& channels, double rate, int latencyMs)
    : index_(index),
      latencyMs_(latencyMs),
      mask_(ChannelMask(channels)),
      channels_(channels.size()),
      data_(BlockSets(rate) * channels.size()),
      stall_(StallLimit(rate, channels.size()), kPollMs) {}

DeviceBlockSource::~DeviceBlockSource() { Stop(); }

void DeviceBlockSource::Start() {
  Check("SetReadLatency", SetReadLatency(index_, latencyMs_));
  Check("StartRead", StartRead(index_));
  streaming_ = true;
  Check("SetTrig", SetTrig(index_, 0, 1, 1));
}

void DeviceBlockSource::Stop() {
  if (streaming_) StopRead(index_);
  streaming_ = false;
}

SourceRead DeviceBlockSource::Read(std::size_t want, std::chrono::milliseconds timeout) {
  const std::size_t sets = std::min(want, data_.size() / channels_);
  SourceRead read;
  const auto asked = Clock::now();
  const std::int32_t result = ReadStampedBlock(index_, static_cast<std::int32_t>(sets), mask_, data_.data(),
                                               static_cast<std::int32_t>(timeout.count()), stamped_);
  if (result == ORVEX_ERR_TIMEOUT) {
    read.kind = SourceRead::Kind::kNothingYet;
    auto waited = Clock::now() - asked;
    // The library answers at once when no more sets can come (the reader ended): wait out the
    // poll's time rather than spin until the silence counts as an end.
    if (waited < timeout / 2) {
      std::this_thread::sleep_for(timeout - waited);
      waited = Clock::now() - asked;
    }
    if (stall_.NothingAfter(waited)) {
      read.stalled = true;
      read.text = "no samples arrived for " + FixedText(stall_.SilentSeconds(), 1) + " s (GetAi: -7, " +
                  ResultText(result) + "); the device stopped sending";
      // The library's reason: the USB backend's error, or the virtual device's words.
      if (const std::string why = LastFailureText(index_); !why.empty()) read.text += ": " + why;
    }
    return read;
  }
  Check("GetAiStamped", result);
  stall_.Arrived();
  std::int64_t steps = 0;
  std::int64_t lastStepNs = 0;
  std::int64_t lastStepSet = -1;
  Check("GetAiClockSteps", GetAiClockSteps(index_, &steps, &lastStepNs, &lastStepSet));
  read.clockSteps = static_cast<std::uint64_t>(steps);
  read.lastStepNs = lastStepNs;
  read.kind = SourceRead::Kind::kBlock;
  read.stamped = stamped_;
  read.streamSet = stamped_.firstSet;
  read.data = data_.data();
  read.stride = sets;
  read.sets = sets;
  return read;
}

SourceLosses DeviceBlockSource::Losses() const {
  SourceLosses losses;
  losses.overwritten = std::max<std::int64_t>(0, GetAiOverwritten(index_));
  losses.transferErrors = std::max<std::int64_t>(0, GetAiTransferErrors(index_));
  losses.deviceDropped = std::max<std::int64_t>(0, GetAiDeviceDropped(index_));
  return losses;
}

}  // namespace orvex::tool
