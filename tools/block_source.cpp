#include "block_source.h"

#include <algorithm>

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

}  // namespace

DeviceBlockSource::DeviceBlockSource(int index, const std::vector<int>& channels, double rate)
    : index_(index),
      mask_(ChannelMask(channels)),
      channels_(channels.size()),
      stallLimit_(2.0 + 2.0 * kRecordsPerTransfer / (rate * static_cast<double>(channels.size()))) {
  // Blocks of about 50 ms.
  const std::size_t block = static_cast<std::size_t>(std::clamp(rate / 20.0, 1.0, 131072.0));
  data_.resize(block * channels_);
  stallLimit_ += std::chrono::duration<double>(2.0 * static_cast<double>(block) / rate);
}

DeviceBlockSource::~DeviceBlockSource() { Stop(); }

void DeviceBlockSource::Start() {
  Check("StartRead", StartRead(index_));
  streaming_ = true;
  Check("SetTrig", SetTrig(index_, 0, 1, 1));
  lastData_ = Clock::now();
}

void DeviceBlockSource::Stop() {
  if (streaming_) StopRead(index_);
  streaming_ = false;
}

SourceRead DeviceBlockSource::Read(std::size_t want, std::chrono::milliseconds timeout) {
  const std::size_t sets = std::min(want, data_.size() / channels_);
  SourceRead read;
  const std::int32_t result = ReadStampedBlock(index_, static_cast<std::int32_t>(sets), mask_, data_.data(),
                                               static_cast<std::int32_t>(timeout.count()), stamped_);
  if (result == ORVEX_ERR_TIMEOUT) {
    read.kind = SourceRead::Kind::kNothingYet;
    if (Clock::now() - lastData_ > stallLimit_) {
      read.stalled = true;
      read.text = "no samples arrived for " + FixedText(stallLimit_.count(), 1) + " s (GetAi: -7, " +
                  ResultText(result) + "); the device stopped sending";
    }
    return read;
  }
  Check("GetAiStamped", result);
  lastData_ = Clock::now();
  read.kind = SourceRead::Kind::kBlock;
  read.stamped = stamped_;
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
