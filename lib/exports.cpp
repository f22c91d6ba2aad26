// The exports of orvex.h, in its order: each checks its arguments in the order the header gives
// its results, and calls the part of the library that does the work. The simulation exports of
// orvex_sim.h are in sim_exports.cpp.
//
// Locks: the calls that change an index's state run under its control lock (OnOpenIndex); GetAi
// and the counters hold a lease of the record (and the stream) instead, so they never wait for a
// control call.
#include <cstdint>
#include <memory>
#include <optional>

#include "calibration.h"
#include "commands.h"
#include "device_table.h"
#include "library_info.h"
#include "opening.h"
#include "orvex.h"
#include "protocol.h"
#include "record_kernels.h"
#include "sample_clock.h"
#include "stream.h"
#include "streaming.h"
#include "transfer_size.h"

namespace orvex {
namespace {

// Runs `work` on the open slot of `index` with its control lock held; -4 when the index is not
// open (or outside 0 to 127).
template <typename Work>
std::int32_t OnOpenIndex(std::int32_t index, Work&& work) {
  const IndexControl control(index);
  DeviceSlot* slot = control.OpenSlot();
  if (slot == nullptr) return ORVEX_ERR_NOT_OPEN;
  return work(*slot);
}

// The byte that goes out for an argument whose low 8 bits the device takes.
std::uint8_t LowByte(std::int32_t value) { return static_cast<std::uint8_t>(value & 0xFF); }

// GetAi and GetAiStamped: one block, and where it lies when `stamp` is given.
std::int32_t TakeBlock(std::int32_t index, std::int32_t count, std::int32_t mask, float* data, std::int32_t timeoutMs,
                       StampLog::Stamp* stamp) {
  // The lease keeps the record alive for this call, also when the index is closed meanwhile.
  const std::shared_ptr<DeviceRecord> record = LeaseRecord(index);
  if (record == nullptr) return ORVEX_ERR_NOT_OPEN;
  const auto channels = static_cast<std::uint8_t>(mask & 0xFF);
  if (data == nullptr && count > 0 && channels != 0) return ORVEX_ERR_INVALID_ARGUMENT;
  return record->rings.TakeSets(static_cast<std::uint32_t>(count), channels, data, timeoutMs,
                                RingExchange::Taker::kCaller, stamp);
}

}  // namespace
}  // namespace orvex

using namespace orvex;

// ---- Finding, opening and closing ---------------------------------------------------------

extern "C" ORVEX_API int32_t FindUSBDAQ(void) { return CountAttachedDevices(); }

extern "C" ORVEX_API int32_t OpenDevice(int32_t index) { return OpenIndex(index); }

extern "C" ORVEX_API void CloseDevice(int32_t index) { CloseIndex(index); }

// ---- Configuration ------------------------------------------------------------------------

extern "C" ORVEX_API int32_t SetOrvexAiRange(int32_t index, int32_t selector, float volts) {
  return OnOpenIndex(index, [&](DeviceSlot& slot) -> std::int32_t {
    const std::optional<RangeCode> code = RangeCodeOf(volts);
    if (!code || !ValidSelector(selector)) return ORVEX_ERR_INVALID_ARGUMENT;
    return SetRange(slot, SelectorMask(selector), *code, volts);
  });
}

extern "C" ORVEX_API int32_t SetInputSignal(int32_t index, int32_t selector, int32_t signal) {
  return OnOpenIndex(index, [&](DeviceSlot& slot) -> std::int32_t {
    if (!ValidSelector(selector)) return ORVEX_ERR_INVALID_ARGUMENT;
    return SendInputSignal(slot, SelectorMask(selector), LowByte(signal));
  });
}

extern "C" ORVEX_API int32_t SetClockSource(int32_t index, int32_t source, uint32_t externalHz) {
  return OnOpenIndex(index, [&](DeviceSlot& slot) { return SelectClockSource(slot, source, externalHz); });
}

extern "C" ORVEX_API int32_t SetPfi(int32_t index, int32_t upper, int32_t lower) {
  return OnOpenIndex(index, [&](DeviceSlot& slot) {
    return SendCommand(slot, Opcode::kPfi, {PfiByte(upper, lower)});
  });
}

extern "C" ORVEX_API int32_t SetTrig(int32_t index, int32_t upper, int32_t middle, int32_t lower) {
  return OnOpenIndex(index, [&](DeviceSlot& slot) {
    return SendCommand(slot, Opcode::kTrigger, {TriggerByte(upper, middle, lower)});
  });
}

extern "C" ORVEX_API int32_t ClearTrigger(int32_t index) {
  return OnOpenIndex(index, [](DeviceSlot& slot) {
    return SendCommand(slot, Opcode::kStopSampling, {kCommandArgument});
  });
}

extern "C" ORVEX_API int32_t SetChanSel(int32_t index, int32_t mask) {
  return OnOpenIndex(index, [&](DeviceSlot& slot) { return SelectChannels(slot, mask); });
}

extern "C" ORVEX_API int32_t SetCaliSource(int32_t index, int32_t source) {
  return OnOpenIndex(index, [&](DeviceSlot& slot) {
    return SendCommand(slot, Opcode::kCalibrationSource, {LowByte(source)});
  });
}

extern "C" ORVEX_API int32_t ClearDataFifo(int32_t index) { return OnOpenIndex(index, ClearFifoAndRings); }

// ---- Sample clock -------------------------------------------------------------------------

extern "C" ORVEX_API int32_t SetSampleRate(int32_t index, double rate, double* achieved) {
  return OnOpenIndex(index, [&](DeviceSlot& slot) -> std::int32_t {
    if (achieved == nullptr) return ORVEX_ERR_INVALID_ARGUMENT;
    return SetClockRate(slot, rate, *achieved);
  });
}

// ---- Streaming and retrieval --------------------------------------------------------------

extern "C" ORVEX_API int32_t StartRead(int32_t index) { return OnOpenIndex(index, StartReader); }

extern "C" ORVEX_API int32_t StopRead(int32_t index) { return OnOpenIndex(index, StopReader); }

extern "C" ORVEX_API int32_t SetReadLatency(int32_t index, int32_t milliseconds) {
  return OnOpenIndex(index, [&](DeviceSlot& slot) -> std::int32_t {
    if (milliseconds < kMinReadLatencyMs || milliseconds > kMaxReadLatencyMs) return ORVEX_ERR_INVALID_ARGUMENT;
    slot.record->readLatencyMs = milliseconds;
    return ORVEX_OK;
  });
}

extern "C" ORVEX_API int32_t GetAi(int32_t index, int32_t count, int32_t mask, float* data, int32_t timeoutMs) {
  return TakeBlock(index, count, mask, data, timeoutMs, nullptr);
}

extern "C" ORVEX_API int32_t GetAiStamped(int32_t index, int32_t count, int32_t mask, float* data, int32_t timeoutMs,
                                          int64_t* firstSet, int64_t* timeNs) {
  StampLog::Stamp stamp;
  const std::int32_t result = TakeBlock(index, count, mask, data, timeoutMs, &stamp);
  if (result < 0) return result;
  if (firstSet != nullptr) *firstSet = stamp.set;
  if (timeNs != nullptr) *timeNs = stamp.timeNs;
  return result;
}

extern "C" ORVEX_API int64_t GetAiDeviceDropped(int32_t index) {
  const IndexLease lease = LeaseIndex(index);
  if (lease.record == nullptr) return ORVEX_ERR_NOT_OPEN;
  return lease.stream != nullptr ? lease.stream->DeviceDroppedSets() : 0;
}

extern "C" ORVEX_API int64_t GetAiOverwritten(int32_t index) {
  const IndexLease lease = LeaseIndex(index);
  if (lease.record == nullptr) return ORVEX_ERR_NOT_OPEN;
  return lease.stream != nullptr ? lease.stream->OverwrittenSets() : 0;
}

extern "C" ORVEX_API int64_t GetAiTransferErrors(int32_t index) {
  const IndexLease lease = LeaseIndex(index);
  if (lease.record == nullptr) return ORVEX_ERR_NOT_OPEN;
  return lease.stream != nullptr ? lease.stream->FailedTransfers() : 0;
}

extern "C" ORVEX_API int64_t GetAiClipped(int32_t index, int32_t channel) {
  const IndexLease lease = LeaseIndex(index);
  if (lease.record == nullptr) return ORVEX_ERR_NOT_OPEN;
  if (channel < 0 || channel >= kChannels) return ORVEX_ERR_INVALID_ARGUMENT;
  return lease.stream != nullptr ? lease.stream->ClippedSamples(channel) : 0;
}

extern "C" ORVEX_API int32_t GetAiClockSteps(int32_t index, int64_t* steps, int64_t* lastStepNs, int64_t* lastStepSet) {
  const IndexLease lease = LeaseIndex(index);
  if (lease.record == nullptr) return ORVEX_ERR_NOT_OPEN;
  const StampLog::ClockSteps told = lease.stream != nullptr ? lease.stream->ClockStepsHandedOut() : StampLog::ClockSteps{};
  if (steps != nullptr) *steps = told.steps;
  if (lastStepNs != nullptr) *lastStepNs = told.lastStepNs;
  if (lastStepSet != nullptr) *lastStepSet = told.lastStepSet;
  return ORVEX_OK;
}

// ---- Calibration --------------------------------------------------------------------------

extern "C" ORVEX_API int32_t CalibrateAi(int32_t index, int32_t selector) {
  const std::shared_ptr<DeviceRecord> record = LeaseRecord(index);
  if (record == nullptr || record->rings.Closing()) return ORVEX_ERR_NOT_OPEN;
  if (!ValidSelector(selector)) return ORVEX_ERR_INVALID_ARGUMENT;
  return CalibrateLeasedIndex(index, record, selector);
}

extern "C" ORVEX_API int32_t GetAiCalibration(int32_t index, int32_t channel, float* gain, float* offset) {
  const std::shared_ptr<DeviceRecord> record = LeaseRecord(index);
  if (record == nullptr) return ORVEX_ERR_NOT_OPEN;
  if (channel < 0 || channel >= kChannels || gain == nullptr || offset == nullptr) return ORVEX_ERR_INVALID_ARGUMENT;
  *gain = record->gain[channel].load(std::memory_order_relaxed);
  *offset = record->offset[channel].load(std::memory_order_relaxed);
  return ORVEX_OK;
}

extern "C" ORVEX_API int32_t GetAiFullScale(int32_t index, int32_t channel, float* low, float* high) {
  const std::shared_ptr<DeviceRecord> record = LeaseRecord(index);
  if (record == nullptr) return ORVEX_ERR_NOT_OPEN;
  if (channel < 0 || channel >= kChannels || low == nullptr || high == nullptr) return ORVEX_ERR_INVALID_ARGUMENT;
  const ChannelScale scale{record->range[channel].load(std::memory_order_relaxed),
                           record->gain[channel].load(std::memory_order_relaxed),
                           record->offset[channel].load(std::memory_order_relaxed)};
  *low = CodeToVolts(kLowestCode, scale);
  *high = CodeToVolts(kFullScaleCode, scale);
  return ORVEX_OK;
}

// ---- About the library --------------------------------------------------------------------

extern "C" ORVEX_API const char* GetOrvexErrorText(int32_t code) { return ResultText(code); }

extern "C" ORVEX_API const char* GetOrvexVersion(void) { return VersionText(); }
