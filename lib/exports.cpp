// The exports of orvex.h, in its order: each checks its arguments in the order the header gives
// its results, and calls the part of the library that does the work. The simulation exports of
// orvex_sim.h are in sim_exports.cpp.
//
// Locks: the calls that change an index's state run under its control lock (OnOpenIndex); GetAi,
// the counters and the other readers hold a lease of the device instead, so they never wait for
// a control call.
#include <cstdint>
#include <memory>

#include "calibration.h"
#include "commands.h"
#include "device_table.h"
#include "library_info.h"
#include "opening.h"
#include "orvex.h"
#include "protocol.h"
#include "record_kernels.h"
#include "sample_clock.h"
#include "streaming.h"
#include "transfer_size.h"

namespace orvex {
namespace {

// Runs `work` on the open device of `index` with its control lock held; -4 when the index is not
// open (or outside 0 to 127).
template <typename Work>
std::int32_t OnOpenIndex(std::int32_t index, Work&& work) {
  // The lock is taken before the open check and kept until work has returned, so the index cannot
  // change state between the check and the use of the device. This also fixes the order of
  // results: a closed index gives -4 whatever the other arguments are.
  const IndexControl control(index);
  Device* device = control.DeviceIfOpen();
  if (device == nullptr) return ORVEX_ERR_NOT_OPEN;
  return work(*device);
}

// The byte that goes out for an argument whose low 8 bits the device takes.
std::uint8_t LowByte(std::int32_t value) { return static_cast<std::uint8_t>(value & 0xFF); }

// GetAi and GetAiStamped: one block, and where it lies when `stamp` is given.
std::int32_t TakeBlock(std::int32_t index, std::int32_t count, std::int32_t mask, float* data, std::int32_t timeoutMs,
                       StampLog::Stamp* stamp) {
  // The lease keeps the device alive for this call, also when the index is closed meanwhile.
  const std::shared_ptr<Device> device = LeaseDevice(index);
  // Without a lease there is nothing to wait on, so a closed index is reported before the mask and
  // the buffer are looked at.
  if (device == nullptr) return ORVEX_ERR_NOT_OPEN;
  const auto channels = static_cast<std::uint8_t>(mask & 0xFF);
  // A null buffer is refused only when samples would be written to it. With a count of 0, or with
  // a mask such as 0x100 whose low 8 bits are 0, the call goes on to Take.
  if (data == nullptr && count > 0 && channels != 0) return ORVEX_ERR_INVALID_ARGUMENT;
  // Take gets the count as unsigned, so a negative one arrives as a very large number: -1 becomes
  // 4294967295. The taker argument marks this as a caller's take.
  return device->life.Take(IndexLife::Taker::kCaller, static_cast<std::uint32_t>(count), channels, data, timeoutMs,
                           stamp);
}

}  // namespace
}  // namespace orvex

using namespace orvex;

// ---- Finding, opening and closing ---------------------------------------------------------

extern "C" ORVEX_API int32_t FindUSBDAQ(void) { return CountAttachedDevices(); }

// Does not go through OnOpenIndex, which would answer -4 for an index that is not open yet.
extern "C" ORVEX_API int32_t OpenDevice(int32_t index) { return OpenIndex(index); }

extern "C" ORVEX_API void CloseDevice(int32_t index) { CloseIndex(index); }

// ---- Configuration ------------------------------------------------------------------------

extern "C" ORVEX_API int32_t SetOrvexAiRange(int32_t index, int32_t selector, float volts) {
  return OnOpenIndex(index, [&](Device& device) -> std::int32_t {
    const InputRange* range = RangeOf(volts);
    // Both arguments are checked before anything is sent. SelectorMask answers an unknown selector
    // such as 9 with 0, a mask of no channel, so the selector has to be refused here to be
    // reported as an error.
    if (range == nullptr || !ValidSelector(selector)) return ORVEX_ERR_INVALID_ARGUMENT;
    return SetRange(device, SelectorMask(selector), *range);
  });
}

extern "C" ORVEX_API int32_t SetInputSignal(int32_t index, int32_t selector, int32_t signal) {
  return OnOpenIndex(index, [&](Device& device) -> std::int32_t {
    if (!ValidSelector(selector)) return ORVEX_ERR_INVALID_ARGUMENT;
    // Only the selector is checked; the signal is cut to its low byte, so 0x101 goes out as 0x01
    // and -1 as 0xFF.
    return SendInputSignal(device, SelectorMask(selector), LowByte(signal));
  });
}

extern "C" ORVEX_API int32_t SetClockSource(int32_t index, int32_t source, uint32_t externalHz) {
  // Neither the source nor the frequency is checked here; both reach SelectClockSource as given,
  // and its result is the call's.
  return OnOpenIndex(index, [&](Device& device) { return SelectClockSource(device, source, externalHz); });
}

extern "C" ORVEX_API int32_t SetPfi(int32_t index, int32_t upper, int32_t lower) {
  // Both settings travel in one argument byte, so each call sets the two together; one cannot be
  // changed without giving the other.
  return OnOpenIndex(index, [&](Device& device) { return SendCommand(device, Opcode::kPfi, {PfiByte(upper, lower)}); });
}

extern "C" ORVEX_API int32_t SetTrig(int32_t index, int32_t upper, int32_t middle, int32_t lower) {
  return OnOpenIndex(index, [&](Device& device) {
    // As with SetPfi, the three settings are packed into one byte and always sent together.
    return SendCommand(device, Opcode::kTrigger, {TriggerByte(upper, middle, lower)});
  });
}

extern "C" ORVEX_API int32_t ClearTrigger(int32_t index) {
  // Sends the stop-sampling packet and nothing else; the reader thread is ended by StopRead.
  return OnOpenIndex(index, [](Device& device) { return SendCommand(device, Opcode::kStopSampling, {kCommandArgument}); });
}

extern "C" ORVEX_API int32_t SetChanSel(int32_t index, int32_t mask) {
  // The mask is handed on whole, with no cut to 8 bits at this point, unlike the mask of GetAi.
  return OnOpenIndex(index, [&](Device& device) { return SelectChannels(device, mask); });
}

extern "C" ORVEX_API int32_t SetCaliSource(int32_t index, int32_t source) {
  return OnOpenIndex(index, [&](Device& device) {
    // The source is not checked; its low 8 bits go out, so 0x102 is sent as 0x02.
    return SendCommand(device, Opcode::kCalibrationSource, {LowByte(source)});
  });
}

// Clears the device's FIFO and the rings in one hold of the control lock, so no other control call
// on this index comes between the two.
extern "C" ORVEX_API int32_t ClearDataFifo(int32_t index) { return OnOpenIndex(index, ClearFifoAndRings); }

// ---- Sample clock -------------------------------------------------------------------------

extern "C" ORVEX_API int32_t SetSampleRate(int32_t index, double rate, double* achieved) {
  return OnOpenIndex(index, [&](Device& device) -> std::int32_t {
    // Checked before the clock is touched, so a call that could not report the achieved rate
    // leaves the old rate in place.
    if (achieved == nullptr) return ORVEX_ERR_INVALID_ARGUMENT;
    return SetClockRate(device, rate, *achieved);
  });
}

// ---- Streaming and retrieval --------------------------------------------------------------

extern "C" ORVEX_API int32_t StartRead(int32_t index) { return OnOpenIndex(index, StartReader); }

// Runs under the same control lock as StartRead, so a start and a stop of one index never overlap.
extern "C" ORVEX_API int32_t StopRead(int32_t index) { return OnOpenIndex(index, StopReader); }

extern "C" ORVEX_API int32_t SetReadLatency(int32_t index, int32_t milliseconds) {
  return OnOpenIndex(index, [&](Device& device) -> std::int32_t {
    if (milliseconds < kMinReadLatencyMs || milliseconds > kMaxReadLatencyMs) return ORVEX_ERR_INVALID_ARGUMENT;
    // Only noted here, with no packet sent: transfers are sized from it at StartRead, so a stream
    // already running keeps its size until it is started again.
    device.readLatencyMs = milliseconds;
    return ORVEX_OK;
  });
}

extern "C" ORVEX_API int32_t GetAi(int32_t index, int32_t count, int32_t mask, float* data, int32_t timeoutMs) {
  // The null stamp tells Take that the block's place and time are not wanted.
  return TakeBlock(index, count, mask, data, timeoutMs, nullptr);
}

extern "C" ORVEX_API int32_t GetAiStamped(int32_t index, int32_t count, int32_t mask, float* data, int32_t timeoutMs,
                                          int64_t* firstSet, int64_t* timeNs) {
  // Filled by the take and copied out only on success, so the caller's variables keep their values
  // when the call fails.
  StampLog::Stamp stamp;
  const std::int32_t result = TakeBlock(index, count, mask, data, timeoutMs, &stamp);
  // Zero and above count as success here; only a negative result skips the outputs.
  if (result < 0) return result;
  if (firstSet != nullptr) *firstSet = stamp.set;
  if (timeNs != nullptr) *timeNs = stamp.timeNs;
  return result;
}

extern "C" ORVEX_API int64_t GetAiOverwritten(int32_t index) {
  // A lease rather than the control lock, so the counter can be polled while a calibration or
  // another control call holds that lock. The same holds for the counters below.
  const std::shared_ptr<Device> device = LeaseDevice(index);
  if (device == nullptr) return ORVEX_ERR_NOT_OPEN;
  // Counts and the error share one return value: a negative result is an error code and anything
  // else is the count of sets.
  return device->stream.OverwrittenSets();
}

extern "C" ORVEX_API int64_t GetAiTransferErrors(int32_t index) {
  const std::shared_ptr<Device> device = LeaseDevice(index);
  if (device == nullptr) return ORVEX_ERR_NOT_OPEN;
  return device->stream.FailedTransfers();
}

extern "C" ORVEX_API int64_t GetAiDeviceDropped(int32_t index) {
  const std::shared_ptr<Device> device = LeaseDevice(index);
  if (device == nullptr) return ORVEX_ERR_NOT_OPEN;
  return device->stream.DeviceDroppedSets();
}

extern "C" ORVEX_API int32_t GetAiClockSteps(int32_t index, int64_t* steps, int64_t* lastStepNs, int64_t* lastStepSet) {
  const std::shared_ptr<Device> device = LeaseDevice(index);
  if (device == nullptr) return ORVEX_ERR_NOT_OPEN;
  const StampLog::ClockSteps told = device->stream.ClockStepsHandedOut();
  // The values come from one call made above, and a null pointer just means that the caller does
  // not want that one.
  if (steps != nullptr) *steps = told.steps;
  if (lastStepNs != nullptr) *lastStepNs = told.lastStepNs;
  if (lastStepSet != nullptr) *lastStepSet = told.lastStepSet;
  return ORVEX_OK;
}

extern "C" ORVEX_API int64_t GetAiClipped(int32_t index, int32_t channel) {
  const std::shared_ptr<Device> device = LeaseDevice(index);
  if (device == nullptr) return ORVEX_ERR_NOT_OPEN;
  // This takes a single channel number, not a selector, so 255 is refused. The check also keeps
  // the index into the per-channel counts in range.
  if (channel < 0 || channel >= kChannels) return ORVEX_ERR_INVALID_ARGUMENT;
  return device->stream.ClippedSamples(channel);
}

// ---- Calibration --------------------------------------------------------------------------

extern "C" ORVEX_API int32_t CalibrateAi(int32_t index, int32_t selector) {
  const std::shared_ptr<Device> device = LeaseDevice(index);
  // A lease can still be had while the index is being closed, so the life is asked as well;
  // otherwise a calibration could begin on a device about to go.
  if (device == nullptr || device->life.Closing()) return ORVEX_ERR_NOT_OPEN;
  if (!ValidSelector(selector)) return ORVEX_ERR_INVALID_ARGUMENT;
  // Not run through OnOpenIndex: the index goes along with the lease, which keeps the device alive
  // until the calibration returns.
  return CalibrateLeasedIndex(index, device, selector);
}

extern "C" ORVEX_API int32_t GetAiCalibration(int32_t index, int32_t channel, float* gain, float* offset) {
  const std::shared_ptr<Device> device = LeaseDevice(index);
  if (device == nullptr) return ORVEX_ERR_NOT_OPEN;
  if (channel < 0 || channel >= kChannels || gain == nullptr || offset == nullptr) return ORVEX_ERR_INVALID_ARGUMENT;
  // Gain and offset are read in one call, so both belong to the same scale even if a calibration
  // writes a new one meanwhile.
  const ChannelScale scale = device->channels.Scale(channel);
  *gain = scale.gain;
  *offset = scale.offset;
  return ORVEX_OK;
}

extern "C" ORVEX_API int32_t GetAiFullScale(int32_t index, int32_t channel, float* low, float* high) {
  const std::shared_ptr<Device> device = LeaseDevice(index);
  if (device == nullptr) return ORVEX_ERR_NOT_OPEN;
  if (channel < 0 || channel >= kChannels || low == nullptr || high == nullptr) return ORVEX_ERR_INVALID_ARGUMENT;
  // Both limits are worked out from one copy of the scale, so a range change between the two
  // conversions cannot mix old and new. As the scale holds the channel's gain and offset, the
  // limits move with a calibration.
  const ChannelScale scale = device->channels.Scale(channel);
  *low = CodeToVolts(kLowestCode, scale);
  *high = CodeToVolts(kFullScaleCode, scale);
  return ORVEX_OK;
}

// ---- About the library --------------------------------------------------------------------

extern "C" ORVEX_API const char* GetOrvexErrorText(int32_t code) { return ResultText(code); }

extern "C" ORVEX_API int32_t GetOrvexLastFailure(int32_t index, char* text, int32_t size) {
  // Asks for the slot, not for a lease, so that the reason for a failed open can be read while the
  // index is closed. Here -4 means only that the index lies outside 0 to 127.
  if (SlotAt(index) == nullptr) return ORVEX_ERR_NOT_OPEN;
  // A null text is accepted with a size of 0. A negative size has to be refused before the cast
  // below, where -1 would become the largest std::size_t and the copy would have no real bound.
  if (size < 0 || (text == nullptr && size > 0)) return ORVEX_ERR_INVALID_ARGUMENT;
  return static_cast<std::int32_t>(CopyLastFailure(index, text, static_cast<std::size_t>(size)));
}

extern "C" ORVEX_API const char* GetOrvexVersion(void) { return VersionText(); }
