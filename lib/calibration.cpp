// Channel calibration: the passes, their means and the corrections.
#include "calibration.h"

#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include "commands.h"
#include "device_table.h"
#include "orvex.h"
#include "protocol.h"
#include "streaming.h"

namespace orvex {
namespace {

constexpr std::chrono::milliseconds kSettleBeforeStart{50};
constexpr std::int32_t kPassTimeoutMs = 2000;
// The zero pass grounds channel 7 once more, though every input is grounded already: the
// device's calibration sequence sends it so.
constexpr std::uint8_t kChannel7 = 0x80;

struct Reference {
  CalibrationSource source;
  float volts;
};

// The source and true voltage for a channel's range; none for ranges without a reference.
std::optional<Reference> ReferenceFor(float rangeVolts, const std::array<float, kReferenceCount>& calReference) {
  if (rangeVolts == 10.0f) return Reference{CalibrationSource::k10V, calReference[0]};
  if (rangeVolts == 1.0f) return Reference{CalibrationSource::k1V, calReference[1]};
  if (rangeVolts == 0.1f) return Reference{CalibrationSource::k100mV, calReference[2]};
  return std::nullopt;
}

// Calibration does not look at single sends: a device that takes no packets shows as a pass
// whose samples never arrive.
void GroundAllInputs(DeviceSlot& slot) { SendInputSignal(slot, kAllChannels, Byte(InputSignal::kGround)); }
void SendTrigger(DeviceSlot& slot, std::uint8_t trigger) { SendCommand(slot, Opcode::kTrigger, {trigger}); }

enum class Pass { kReference, kZero };

// One acquisition of samplesPerPass sets of the calibrated channels into the device's
// calibration buffer: 0, -7 when the samples did not arrive in time, -12 when the reader could
// not start, -4 once the index closes.
std::int32_t RunPass(DeviceSlot& slot, std::uint8_t mask, Pass pass, std::int32_t samplesPerPass) {
  DeviceRecord& record = *slot.record;
  if (record.rings.Closing()) return ORVEX_ERR_NOT_OPEN;
  GroundAllInputs(slot);
  SelectChannels(slot, mask);
  if (pass == Pass::kReference) {
    SendInputSignal(slot, mask, Byte(InputSignal::kCalibrationSource));
  } else {
    SendInputSignal(slot, kChannel7, Byte(InputSignal::kGround));
  }
  SendTrigger(slot, kTriggerPrepare);
  if (const std::int32_t started = StartReader(slot); started != ORVEX_OK) return started;
  std::this_thread::sleep_for(kSettleBeforeStart);
  SendTrigger(slot, kTriggerStart);
  const std::int32_t taken = record.rings.TakeSets(static_cast<std::uint32_t>(samplesPerPass), mask,
                                                    record.calibrationBuffer.data(), kPassTimeoutMs,
                                                    RingExchange::Taker::kCalibration);
  if (taken == ORVEX_ERR_NOT_OPEN) return taken;  // closing: CloseDevice stops the reader
  StopReader(slot);
  SendTrigger(slot, kTriggerPrepare);
  ClearFifoAndRings(slot);
  return taken >= 0 ? ORVEX_OK : ORVEX_ERR_TIMEOUT;
}

using ChannelMeans = std::array<float, kChannels>;

// True when a sample sits at the end of the converter's scale. Uncorrected, the top code reads
// exactly +range and the bottom one just below -range; a mean over such samples says nothing of
// the channel's gain.
bool BlockClipped(const float* values, std::int32_t count, float rangeVolts) {
  for (std::int32_t at = 0; at < count; ++at) {
    if (values[at] >= rangeVolts || values[at] < -rangeVolts) return true;
  }
  return false;
}

// The mean of every calibrated channel's block (NaN for a clipped block); blocks follow each other
// in rising channel order.
ChannelMeans PassMeans(const DeviceRecord& record, std::uint8_t mask, std::int32_t samplesPerPass) {
  ChannelMeans means{};
  std::size_t block = 0;
  for (int channel = 0; channel < kChannels; ++channel) {
    if ((mask & (1u << channel)) == 0) continue;
    const float* values = record.calibrationBuffer.data() + block * static_cast<std::size_t>(samplesPerPass);
    means[channel] = BlockClipped(values, samplesPerPass, record.range[channel].load())
                         ? std::numeric_limits<float>::quiet_NaN()
                         : BlockMean(values, samplesPerPass);
    ++block;
  }
  return means;
}

// Stores gain and offset of every calibrated channel whose means give a finite correction; the
// others keep gain 1 and offset 0. False when any channel was left so.
bool StoreCorrections(DeviceRecord& record, std::uint8_t mask, float referenceVolts, const ChannelMeans& sourceMeans,
                      const ChannelMeans& groundMeans) {
  bool allStored = true;
  for (int channel = 0; channel < kChannels; ++channel) {
    if ((mask & (1u << channel)) == 0) continue;
    const float source = sourceMeans[channel];
    const float ground = groundMeans[channel];
    if (!std::isfinite(source) || !std::isfinite(ground) || source == ground) {
      allStored = false;
      continue;
    }
    const float gain = referenceVolts / (source - ground);
    const float offset = -(gain * ground);
    if (!std::isfinite(gain) || !std::isfinite(offset)) {
      allStored = false;
      continue;
    }
    record.gain[channel].store(gain);
    record.offset[channel].store(offset);
  }
  return allStored;
}

// Both passes and the corrections, on an open slot whose control lock is held.
std::int32_t Calibrate(DeviceSlot& slot, std::int32_t selector) {
  DeviceRecord& record = *slot.record;
  // With all channels, channel 0's range picks the one reference that serves all eight.
  const int rangeChannel = selector == 255 ? 0 : selector;
  const std::optional<Reference> reference = ReferenceFor(record.range[rangeChannel].load(), record.calReference);
  if (!reference) return ORVEX_ERR_INVALID_ARGUMENT;

  const std::uint8_t mask = SelectorMask(selector);
  // Both passes measure uncorrected volts; a failed calibration leaves the channels so.
  for (int channel = 0; channel < kChannels; ++channel) {
    if ((mask & (1u << channel)) == 0) continue;
    record.gain[channel].store(1.0f);
    record.offset[channel].store(0.0f);
  }
  const std::int32_t samplesPerPass = SamplesPerPass(record.sampleRate, std::popcount(mask));

  SendCommand(slot, Opcode::kCalibrationSource, {Byte(reference->source)});
  if (const std::int32_t result = RunPass(slot, mask, Pass::kReference, samplesPerPass); result != ORVEX_OK) {
    if (result != ORVEX_ERR_NOT_OPEN) GroundAllInputs(slot);  // grounded, as after a whole calibration
    return result;
  }
  const ChannelMeans sourceMeans = PassMeans(record, mask, samplesPerPass);
  if (const std::int32_t result = RunPass(slot, mask, Pass::kZero, samplesPerPass); result != ORVEX_OK) return result;
  const ChannelMeans groundMeans = PassMeans(record, mask, samplesPerPass);

  return StoreCorrections(record, mask, reference->volts, sourceMeans, groundMeans) ? ORVEX_OK
                                                                                     : ORVEX_ERR_CALIBRATION;
}

// Marks the record calibrating for a scope: false when a calibration already runs on it.
class CalibratingMark {
 public:
  explicit CalibratingMark(DeviceRecord& record) : record_(record), taken_(!record.calibrating.exchange(true)) {}
  ~CalibratingMark() {
    if (taken_) record_.calibrating.store(false);
  }
  CalibratingMark(const CalibratingMark&) = delete;
  CalibratingMark& operator=(const CalibratingMark&) = delete;
  bool Taken() const { return taken_; }

 private:
  DeviceRecord& record_;
  bool taken_;
};

// The rings belong to the calibration for a scope: GetAi calls from other threads wait meanwhile
// (and answer -7 when the calibration stops reading).
class RingsForCalibration {
 public:
  explicit RingsForCalibration(DeviceRecord& record) : record_(record) { record_.rings.OwnForCalibration(true); }
  ~RingsForCalibration() { record_.rings.OwnForCalibration(false); }
  RingsForCalibration(const RingsForCalibration&) = delete;
  RingsForCalibration& operator=(const RingsForCalibration&) = delete;

 private:
  DeviceRecord& record_;
};

}  // namespace

std::int32_t SamplesPerPass(double sampleRate, int channels) {
  const double perPass = std::trunc(sampleRate / 10.0);
  const double fitting = static_cast<double>(kCalibrationBufferLength / channels);
  if (!(perPass > 0.0)) return 0;
  return static_cast<std::int32_t>(perPass < fitting ? perPass : fitting);
}

float BlockMean(const float* values, std::int32_t count) {
  if (count <= 0) return std::numeric_limits<float>::quiet_NaN();
  double sum = 0.0;
  for (std::int32_t at = 0; at < count; ++at) sum += values[at];
  return static_cast<float>(sum / count);
}

std::int32_t CalibrateLeasedIndex(std::int32_t index, const std::shared_ptr<DeviceRecord>& record,
                                  std::int32_t selector) {
  // Looked at before the control lock, so that a second calibration does not queue up behind the
  // first: it answers busy at once.
  const CalibratingMark mark(*record);
  if (!mark.Taken()) return ORVEX_ERR_BUSY;
  const IndexControl control(index);
  DeviceSlot* slot = control.OpenSlot();
  if (slot == nullptr || slot->record != record || record->rings.Closing()) return ORVEX_ERR_NOT_OPEN;
  const RingsForCalibration rings(*record);
  return Calibrate(*slot, selector);
}

}  // namespace orvex
