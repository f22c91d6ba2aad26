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
      number_(index),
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

std::string DeviceBlockSource::StoppedText(std::int32_t result) const {
  std::string text = "(GetAi: -7, " + ResultText(result) + "); the device stopped sending";
  // The library's reason: the USB backend's error, or the virtual device's words.
  if (const std::string why = LastFailureText(index_); !why.empty()) text += ": " + why;
  return text;
}

SourceRead DeviceBlockSource::Leave(std::int32_t result) {
  goneText_ = "the stream ended " + StoppedText(result);
  SourceRead read;
  read.kind = SourceRead::Kind::kNothingYet;
  read.text = "device " + IntegerText(number_) + " has gone (" + goneText_ + "); waiting up to " +
              ShortestText(reopener_->WaitSeconds()) + " s for it to come back";
  setBase_ = nextSet_;
  droppedBase_ += std::max<std::int64_t>(0, GetAiDeviceDropped(index_));
  overwrittenBase_ += std::max<std::int64_t>(0, GetAiOverwritten(index_));
  // The transfers queued when the device went fail with it: not sets lost.
  transferErrorsBase_ += transferErrorsSeen_;
  transferErrorsSeen_ = 0;
  clockStepsBase_ = lastClockSteps_;
  streaming_ = false;
  reopener_->Left(index_);
  awaySince_ = Clock::now();
  return read;
}

SourceRead DeviceBlockSource::AwaitReturn(std::chrono::milliseconds timeout) {
  SourceRead read;
  read.kind = SourceRead::Kind::kNothingYet;
  std::string back;
  if (const std::optional<int> index = reopener_->TryReopen(back)) {
    index_ = *index;
    try {
      Start();
    } catch (const std::exception&) {  // gone again at once: waited for as before
      streaming_ = false;
      reopener_->Left(index_);
      return read;
    }
    awaySince_.reset();
    stall_.Arrived();
    newSegmentDue_ = true;
    backText_ = back;
    return read;
  }
  const auto now = Clock::now();
  const auto deadline =
      *awaySince_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(reopener_->WaitSeconds()));
  if (now >= deadline) {
    read.stalled = true;
    read.text = goneText_ + "; it was not back within " + ShortestText(reopener_->WaitSeconds()) + " s";
    return read;
  }
  std::this_thread::sleep_for(std::min<Clock::duration>(timeout, deadline - now));
  return read;
}

SourceRead DeviceBlockSource::Read(std::size_t want, std::chrono::milliseconds timeout) {
  if (awaySince_) return AwaitReturn(timeout);
  std::size_t sets = std::min(want, data_.size() / channels_);
  SourceRead read;
  const auto asked = Clock::now();
  std::int32_t result = ReadStampedBlock(index_, static_cast<std::int32_t>(sets), mask_, data_.data(),
                                         static_cast<std::int32_t>(timeout.count()), stamped_);
  auto waited = Clock::now() - asked;
  // The library answers at once when no more sets can come (the reader ended): where the device
  // is waited for, the sets still buffered are taken first (in halves, as the library tells no
  // count), then the device is given up.
  const bool waitForDevice = reopener_ && reopener_->WaitSeconds() > 0;
  const bool ended = result == ORVEX_ERR_TIMEOUT && waited < timeout / 2;
  if (ended && waitForDevice) {
    for (std::size_t fewer = sets / 2; fewer > 0 && result == ORVEX_ERR_TIMEOUT; fewer /= 2) {
      result = ReadStampedBlock(index_, static_cast<std::int32_t>(fewer), mask_, data_.data(), 0, stamped_);
      if (result >= 0) sets = fewer;
    }
    if (result == ORVEX_ERR_TIMEOUT) return Leave(result);
  }
  if (result == ORVEX_ERR_TIMEOUT) {
    read.kind = SourceRead::Kind::kNothingYet;
    // Else the poll's time is waited out rather than spin until the silence counts as an end.
    if (waited < timeout / 2) {
      std::this_thread::sleep_for(timeout - waited);
      waited = Clock::now() - asked;
    }
    if (stall_.NothingAfter(waited)) {
      read.stalled = true;
      read.text = "no samples arrived for " + FixedText(stall_.SilentSeconds(), 1) + " s " + StoppedText(result);
    }
    return read;
  }
  Check("GetAiStamped", result);
  stall_.Arrived();
  std::int64_t steps = 0;
  std::int64_t lastStepNs = 0;
  std::int64_t lastStepSet = -1;
  Check("GetAiClockSteps", GetAiClockSteps(index_, &steps, &lastStepNs, &lastStepSet));
  read.clockSteps = clockStepsBase_ + static_cast<std::uint64_t>(steps);
  lastClockSteps_ = read.clockSteps;
  // The transfers that fail as the device goes come after the last block of a live stream.
  if (reopener_ && !ended) transferErrorsSeen_ = std::max<std::int64_t>(0, GetAiTransferErrors(index_));
  read.lastStepNs = lastStepNs;
  read.kind = SourceRead::Kind::kBlock;
  // On the source's one line of sets: the streams before this one's first.
  read.stamped = stamped_;
  read.stamped.firstSet += setBase_;
  read.stamped.deviceDropped += droppedBase_;
  nextSet_ = read.stamped.firstSet + static_cast<std::int64_t>(sets);
  read.streamSet = stamped_.firstSet;
  read.data = data_.data();
  read.stride = sets;
  read.sets = sets;
  if (newSegmentDue_) {
    newSegmentDue_ = false;
    read.newSegment = true;
    read.text = backText_;
  }
  return read;
}

SourceLosses DeviceBlockSource::Losses() const {
  SourceLosses losses;
  // A closed index (the device away) answers -4: only the streams before count.
  const bool open = !awaySince_;
  losses.overwritten = overwrittenBase_ + (open ? std::max<std::int64_t>(0, GetAiOverwritten(index_)) : 0);
  losses.transferErrors = transferErrorsBase_ + (open ? std::max<std::int64_t>(0, GetAiTransferErrors(index_)) : 0);
  // Away: as the streams before it ended, the transfers that failed as the device went left out.
  losses.deviceDropped = droppedBase_ + (open ? std::max<std::int64_t>(0, GetAiDeviceDropped(index_)) : 0);
  return losses;
}

}  // namespace orvex::tool
