// Channel calibration: the passes and the corrections they give.
#include "calibration.h"

#include <array>
#include <bit>
#include <chrono>
#include <optional>
#include <thread>

#include "calibration_math.h"
#include "commands.h"
#include "device_table.h"
#include "orvex.h"
#include "protocol.h"
#include "streaming.h"

namespace orvex {
namespace {

constexpr std::chrono::milliseconds kSettleBeforeStart{50};
constexpr std::int32_t kPassTimeoutMs = 2000;
// The zero pass grounds channel 7 once more, though every input is grounded already: a packet
// that changes nothing, kept so that every calibration sends the same packets in the same order.
constexpr std::uint8_t kChannel7 = 0x80;

// Calibration does not look at single sends: a device that takes no packets shows as a pass
// whose samples never arrive.
void GroundAllInputs(Device& device) { SendInputSignal(device, kAllChannels, Byte(InputSignal::kGround)); }
void SendTrigger(Device& device, std::uint8_t trigger) { SendCommand(device, Opcode::kTrigger, {trigger}); }

enum class Pass { kReference, kZero };

// One acquisition of samplesPerPass sets of the calibrated channels into the device's
// calibration buffer: 0, -7 when the samples did not arrive in time, -12 when the reader could
// not start, -4 once the index closes.
std::int32_t RunPass(Device& device, std::uint8_t mask, Pass pass, std::int32_t samplesPerPass) {
  if (device.life.Closing()) return ORVEX_ERR_NOT_OPEN;
  GroundAllInputs(device);
  SelectChannels(device, mask);
  if (pass == Pass::kReference) {
    SendInputSignal(device, mask, Byte(InputSignal::kCalibrationSource));
  } else {
    SendInputSignal(device, kChannel7, Byte(InputSignal::kGround));
  }
  SendTrigger(device, kTriggerPrepare);
  if (const std::int32_t started = StartReader(device); started != ORVEX_OK) return started;
  std::this_thread::sleep_for(kSettleBeforeStart);
  SendTrigger(device, kTriggerStart);
  const std::int32_t taken = device.life.Take(IndexLife::Taker::kCalibration, static_cast<std::uint32_t>(samplesPerPass),
                                              mask, device.calibrationBuffer.data(), kPassTimeoutMs);
  if (taken == ORVEX_ERR_NOT_OPEN) return taken;  // closing: CloseDevice stops the reader
  StopReader(device);
  SendTrigger(device, kTriggerPrepare);
  ClearFifoAndRings(device);
  return taken >= 0 ? ORVEX_OK : ORVEX_ERR_TIMEOUT;
}

using ChannelMeans = std::array<float, kChannels>;

// The mean of every calibrated channel's block in the calibration buffer (NaN for a clipped
// block); blocks follow each other in rising channel order.
ChannelMeans PassMeans(const Device& device, std::uint8_t mask, std::int32_t samplesPerPass) {
  ChannelMeans means{};
  std::size_t block = 0;
  for (int channel = 0; channel < kChannels; ++channel) {
    if ((mask & (1u << channel)) == 0) continue;
    const float* values = device.calibrationBuffer.data() + block * static_cast<std::size_t>(samplesPerPass);
    means[channel] = PassMean(values, samplesPerPass, device.channels.Range(channel));
    ++block;
  }
  return means;
}

// Stores gain and offset of every calibrated channel whose means give a correction; the others
// keep gain 1 and offset 0. False when any channel was left so.
bool StoreCorrections(Device& device, std::uint8_t mask, float referenceVolts, const ChannelMeans& sourceMeans,
                      const ChannelMeans& groundMeans) {
  bool allStored = true;
  for (int channel = 0; channel < kChannels; ++channel) {
    if ((mask & (1u << channel)) == 0) continue;
    const std::optional<Correction> correction = CorrectionFor(referenceVolts, sourceMeans[channel], groundMeans[channel]);
    if (!correction) {
      allStored = false;
      continue;
    }
    device.channels.SetCorrection(channel, correction->gain, correction->offset);
  }
  return allStored;
}

// Both passes and the corrections, on an open index's device whose control lock is held.
std::int32_t Calibrate(Device& device, std::int32_t selector) {
  // With all channels, channel 0's range picks the one reference that serves all eight.
  const int rangeChannel = selector == 255 ? 0 : selector;
  const InputRange* range = RangeOf(device.channels.Range(rangeChannel));
  if (range == nullptr || !range->hasReference) return ORVEX_ERR_INVALID_ARGUMENT;
  const float referenceVolts = device.calReference[static_cast<std::size_t>(range->reference)];

  const std::uint8_t mask = SelectorMask(selector);
  // Both passes measure uncorrected volts; a failed calibration leaves the channels so.
  for (int channel = 0; channel < kChannels; ++channel) {
    if ((mask & (1u << channel)) != 0) device.channels.SetCorrection(channel, 1.0f, 0.0f);
  }
  const std::int32_t samplesPerPass = SamplesPerPass(device.sampleRate, std::popcount(mask));

  SendCommand(device, Opcode::kCalibrationSource, {Byte(range->source)});
  if (const std::int32_t result = RunPass(device, mask, Pass::kReference, samplesPerPass); result != ORVEX_OK) {
    if (result != ORVEX_ERR_NOT_OPEN) GroundAllInputs(device);  // grounded, as after a whole calibration
    return result;
  }
  const ChannelMeans sourceMeans = PassMeans(device, mask, samplesPerPass);
  if (const std::int32_t result = RunPass(device, mask, Pass::kZero, samplesPerPass); result != ORVEX_OK) return result;
  const ChannelMeans groundMeans = PassMeans(device, mask, samplesPerPass);

  return StoreCorrections(device, mask, referenceVolts, sourceMeans, groundMeans) ? ORVEX_OK : ORVEX_ERR_CALIBRATION;
}

// The index's life marks a calibration running for a scope: false when one runs already.
class CalibratingMark {
 public:
  explicit CalibratingMark(IndexLife& life) : life_(life), taken_(life.BeginCalibration()) {}
  ~CalibratingMark() {
    if (taken_) life_.EndCalibration();
  }
  CalibratingMark(const CalibratingMark&) = delete;
  CalibratingMark& operator=(const CalibratingMark&) = delete;
  bool Taken() const { return taken_; }

 private:
  IndexLife& life_;
  bool taken_;
};

// The rings belong to the calibration for a scope: GetAi calls from other threads wait meanwhile
// (and answer -7 when the calibration stops reading).
class RingsForCalibration {
 public:
  explicit RingsForCalibration(IndexLife& life) : life_(life) { life_.HoldRingsForCalibration(true); }
  ~RingsForCalibration() { life_.HoldRingsForCalibration(false); }
  RingsForCalibration(const RingsForCalibration&) = delete;
  RingsForCalibration& operator=(const RingsForCalibration&) = delete;

 private:
  IndexLife& life_;
};

}  // namespace

std::int32_t CalibrateLeasedIndex(std::int32_t index, const std::shared_ptr<Device>& device, std::int32_t selector) {
  // Looked at before the control lock, so that a second calibration does not queue up behind the
  // first: it answers busy at once.
  const CalibratingMark mark(device->life);
  if (!mark.Taken()) return ORVEX_ERR_BUSY;
  const IndexControl control(index);
  if (control.DeviceIfOpen() != device.get() || device->life.Closing()) return ORVEX_ERR_NOT_OPEN;
  const RingsForCalibration rings(device->life);
  return Calibrate(*device, selector);
}

}  // namespace orvex
