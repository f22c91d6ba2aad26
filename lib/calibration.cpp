// CalibrateAi.
#include "calibration.h"

#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <thread>

#include "commands.h"
#include "device_table.h"
#include "orvex.h"

namespace orvex {
namespace {

constexpr std::chrono::milliseconds kSettleBeforeStart{50};
constexpr std::int32_t kPassTimeoutMs = 2000;
constexpr std::uint8_t kSignalCalibrationSource = 2;
constexpr std::uint8_t kSignalGround = 3;
constexpr std::uint8_t kTriggerPrepare = 0x10;
constexpr std::uint8_t kTriggerStart = 0x11;

// Both passes land here; the zero pass's samples stay after a calibration.
std::array<float, kCalibrationBufferLength> calibrationBuffer;

struct Reference {
  std::uint8_t sourceCode;  // opcode 10
  float volts;
};

// The source and true voltage for a channel's range; none for ranges without a reference.
std::optional<Reference> ReferenceFor(float rangeVolts, const std::array<float, 3>& calReference) {
  if (rangeVolts == 10.0f) return Reference{0, calReference[0]};
  if (rangeVolts == 1.0f) return Reference{5, calReference[1]};
  if (rangeVolts == 0.1f) return Reference{4, calReference[2]};
  return std::nullopt;
}

// Calibration does not look at single sends: a device that takes no packets shows as a pass
// whose samples never arrive.
void Send(DeviceSlot& slot, std::initializer_list<std::uint8_t> packet) {
  SendPacket(slot, packet.begin(), static_cast<int>(packet.size()));
}

enum class Pass { kReference, kZero };

// One acquisition of samplesPerPass sets of the calibrated channels into calibrationBuffer.
// False when the samples did not arrive in time.
bool RunPass(std::int32_t index, DeviceSlot& slot, std::int32_t selector, std::uint8_t mask, Pass pass,
             std::int32_t samplesPerPass) {
  Send(slot, {0x02, 0xFF, kSignalGround});
  slot.record->channelMask.store(mask);
  Send(slot, {0x07, mask});
  if (pass == Pass::kReference) {
    SetInputSignal(index, selector, kSignalCalibrationSource);
  } else {
    Send(slot, {0x02, 0x80, kSignalGround});
  }
  Send(slot, {0x05, kTriggerPrepare});
  StartRead(index);
  std::this_thread::sleep_for(kSettleBeforeStart);
  Send(slot, {0x05, kTriggerStart});
  const std::int32_t taken = GetAi(index, samplesPerPass, mask, calibrationBuffer.data(), kPassTimeoutMs);
  StopRead(index);
  Send(slot, {0x05, kTriggerPrepare});
  ClearDataFifo(index);
  return taken >= 0;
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
    const float* values = calibrationBuffer.data() + block * static_cast<std::size_t>(samplesPerPass);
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

}  // namespace orvex

using namespace orvex;

extern "C" ORVEX_API int32_t CalibrateAi(int32_t index, int32_t selector) {
  DeviceSlot* slot = OpenSlotAt(index);
  if (slot == nullptr) return ORVEX_ERR_NOT_OPEN;
  if (!((selector >= 0 && selector <= 7) || selector == 255)) return ORVEX_ERR_INVALID_ARGUMENT;
  DeviceRecord& record = *slot->record;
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

  Send(*slot, {0x0A, reference->sourceCode});
  if (!RunPass(index, *slot, selector, mask, Pass::kReference, samplesPerPass)) {
    Send(*slot, {0x02, 0xFF, kSignalGround});  // inputs grounded, as after a whole calibration
    return ORVEX_ERR_TIMEOUT;
  }
  const ChannelMeans sourceMeans = PassMeans(record, mask, samplesPerPass);
  if (!RunPass(index, *slot, selector, mask, Pass::kZero, samplesPerPass)) return ORVEX_ERR_TIMEOUT;
  const ChannelMeans groundMeans = PassMeans(record, mask, samplesPerPass);

  return StoreCorrections(record, mask, reference->volts, sourceMeans, groundMeans) ? ORVEX_OK
                                                                                     : ORVEX_ERR_CALIBRATION;
}
