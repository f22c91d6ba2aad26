// A stand-in for libOrvex.so with the functions the panel calls. Built a second time without
// CalibrateAi, to show a library that lacks a function.
#include "fake_orvex.h"

#include <array>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

// C linkage keeps the names unmangled, so they can be looked up by plain name in the loaded
// library, and default visibility exports them even when the build hides symbols.
#define FAKE_API extern "C" __attribute__((visibility("default")))

namespace {

struct Call {
  std::string text;
  double seconds;
};

// Holds both what the test has set and what the panel has called. Resetting assigns a fresh
// object, so each default given here is also the state after FakeReset.
struct FakeState {
  std::vector<Call> calls;
  // Keyed by the function's name as passed to record; a name without an entry gives 0.
  std::map<std::string, std::int32_t> results;
  std::int32_t deviceCount = 1;
  // While empty, SetSampleRate reports the requested rate as achieved.
  std::optional<double> achievedRate;
  std::array<float, 8> channelValues{};
  bool getAiDelivers = true;
  std::int64_t overwritten = 0;
  std::int64_t transferErrors = 0;
  std::int64_t deviceDropped = 0;
  std::array<std::int64_t, 8> clipped{};
  std::array<std::pair<float, float>, 8> fullScale;
  // Filled here because a default array would hold 0 to 0 for each channel. As a float, the low
  // end is the next value below -10, so the range is not exactly symmetric.
  FakeState() { fullScale.fill({-10.000001f, 10.0f}); }
  std::string lastFailure;
};

// Created at the first call, so it is ready whichever function is called first.
FakeState& state() {
  static FakeState fake;
  return fake;
}

// Uses the steady clock, so changes to the wall clock do not disturb the spacing of calls. Only
// differences between two values mean anything.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Records the call and gives the result it was told to give (0 unless told otherwise).
std::int32_t record(const char* function, const char* format, ...) {
  // Longer arguments are cut to fit, and vsnprintf still ends the text with a zero.
  char arguments[256];
  va_list list;
  va_start(list, format);
  std::vsnprintf(arguments, sizeof arguments, format, list);
  va_end(list);
  // Stored before the result is looked up, so calls told to fail appear in the list too.
  // OpenDevice with index 0 is stored as "OpenDevice(0)".
  state().calls.push_back({std::string(function) + "(" + arguments + ")", now()});
  const auto told = state().results.find(function);
  return told == state().results.end() ? 0 : told->second;
}

}  // namespace

// Drops the recorded calls as well, so text pointers obtained from FakeCall must not be used
// afterwards.
FAKE_API void FakeReset(void) { state() = FakeState{}; }
FAKE_API void FakeSetDeviceCount(std::int32_t count) { state().deviceCount = count; }
// Holds for each later call of that function until it is set again or the state is reset.
FAKE_API void FakeSetResult(const char* function, std::int32_t result) { state().results[function] = result; }
FAKE_API void FakeSetLastFailure(const char* text) { state().lastFailure = text; }
FAKE_API void FakeSetAchievedRate(double rate) { state().achievedRate = rate; }
// Channels run from 0 to 7; at() throws for others instead of writing outside the array.
FAKE_API void FakeSetChannelValue(std::int32_t channel, float volts) { state().channelValues.at(channel) = volts; }
FAKE_API void FakeSetGetAiDelivers(std::int32_t delivers) { state().getAiDelivers = delivers != 0; }
FAKE_API void FakeSetOverwritten(std::int64_t sets) { state().overwritten = sets; }
FAKE_API void FakeSetTransferErrors(std::int64_t transfers) { state().transferErrors = transfers; }
FAKE_API void FakeSetDeviceDropped(std::int64_t sets) { state().deviceDropped = sets; }
FAKE_API void FakeSetClipped(std::int32_t channel, std::int64_t samples) { state().clipped.at(channel) = samples; }
FAKE_API void FakeSetFullScale(std::int32_t channel, float low, float high) { state().fullScale.at(channel) = {low, high}; }
FAKE_API std::int32_t FakeCallCount(void) { return static_cast<std::int32_t>(state().calls.size()); }
// Points into the stored call, so the text should be read or copied before the next recorded call,
// which may move the list, and before a reset.
FAKE_API const char* FakeCall(std::int32_t i) { return state().calls.at(i).text.c_str(); }
FAKE_API double FakeCallSeconds(std::int32_t i) { return state().calls.at(i).seconds; }

// Returns the device count and ignores a result set for this name; 0 devices is set through
// FakeSetDeviceCount.
FAKE_API std::int32_t FindUSBDAQ(void) {
  record("FindUSBDAQ", "");
  return state().deviceCount;
}
FAKE_API std::int32_t OpenDevice(std::int32_t index) { return record("OpenDevice", "%d", index); }
FAKE_API void CloseDevice(std::int32_t index) { record("CloseDevice", "%d", index); }
FAKE_API std::int32_t SetOrvexAiRange(std::int32_t index, std::int32_t selector, float volts) {
  // %g drops trailing zeros, so 10 volts is recorded as "10".
  return record("SetOrvexAiRange", "%d,%d,%g", index, selector, volts);
}
FAKE_API std::int32_t SetInputSignal(std::int32_t index, std::int32_t selector, std::int32_t signal) {
  return record("SetInputSignal", "%d,%d,%d", index, selector, signal);
}
FAKE_API std::int32_t SetClockSource(std::int32_t index, std::int32_t source, std::uint32_t externalHz) {
  return record("SetClockSource", "%d,%d,%u", index, source, externalHz);
}
FAKE_API std::int32_t SetTrig(std::int32_t index, std::int32_t upper, std::int32_t middle, std::int32_t lower) {
  return record("SetTrig", "%d,%d,%d,%d", index, upper, middle, lower);
}
FAKE_API std::int32_t ClearTrigger(std::int32_t index) { return record("ClearTrigger", "%d", index); }
FAKE_API std::int32_t SetChanSel(std::int32_t index, std::int32_t mask) {
  return record("SetChanSel", "%d,%d", index, mask);
}
FAKE_API std::int32_t ClearDataFifo(std::int32_t index) { return record("ClearDataFifo", "%d", index); }
FAKE_API std::int32_t SetSampleRate(std::int32_t index, double rate, double* achieved) {
  // Fifteen digits keep a rate such as 1664062.5 whole, where plain %g would record 1.66406e+06.
  const std::int32_t result = record("SetSampleRate", "%d,%.15g", index, rate);
  // Written only on result 0, so after a failure the caller's variable keeps its old value.
  if (result == 0) *achieved = state().achievedRate.value_or(rate);
  return result;
}
FAKE_API std::int32_t StartRead(std::int32_t index) { return record("StartRead", "%d", index); }
FAKE_API std::int32_t StopRead(std::int32_t index) { return record("StopRead", "%d", index); }
FAKE_API std::int32_t GetAi(std::int32_t index, std::int32_t count, std::int32_t mask, float* data,
                            std::int32_t timeoutMs) {
  const std::int32_t result = record("GetAi", "%d,%d,%d,%d", index, count, mask, timeoutMs);
  // The call is recorded first, and this code then overrides a result set for GetAi. The data
  // buffer stays untouched.
  if (!state().getAiDelivers) return -7;
  std::size_t position = 0;
  // Fills channel by channel in ascending order, without gaps for unselected ones. Mask 9 with
  // count 2 puts channel 0 in data[0] and data[1], and channel 3 in data[2] and data[3], so the
  // buffer needs count floats per selected channel.
  for (int channel = 0; channel < 8; ++channel) {
    if ((mask >> channel & 1) == 0) continue;
    for (std::int32_t i = 0; i < count; ++i) data[position++] = state().channelValues[channel];
  }
  return result;
}
FAKE_API std::int64_t GetAiOverwritten(std::int32_t index) {
  const std::int32_t result = record("GetAiOverwritten", "%d", index);
  // A negative result set by the test stands for an error and replaces the counter; zero or a
  // positive result leaves the counter to be returned.
  return result < 0 ? result : state().overwritten;
}
FAKE_API std::int64_t GetAiTransferErrors(std::int32_t index) {
  const std::int32_t result = record("GetAiTransferErrors", "%d", index);
  return result < 0 ? result : state().transferErrors;
}
// The older library, without CalibrateAi, lacks the drop estimate and the clipping functions too.
#ifndef FAKE_WITHOUT_CALIBRATE_AI
FAKE_API std::int64_t GetAiDeviceDropped(std::int32_t index) {
  const std::int32_t result = record("GetAiDeviceDropped", "%d", index);
  return result < 0 ? result : state().deviceDropped;
}
FAKE_API std::int64_t GetAiClipped(std::int32_t index, std::int32_t channel) {
  const std::int32_t result = record("GetAiClipped", "%d,%d", index, channel);
  // The channel is looked up only when no error is set, so an error can be returned even for a
  // channel outside 0 to 7.
  return result < 0 ? result : state().clipped.at(channel);
}
FAKE_API std::int32_t GetAiFullScale(std::int32_t index, std::int32_t channel, float* low, float* high) {
  const std::int32_t result = record("GetAiFullScale", "%d,%d", index, channel);
  // The tie assigns the stored pair to both outputs at once; on a nonzero result neither is
  // written.
  if (result == 0) std::tie(*low, *high) = state().fullScale.at(channel);
  return result;
}
#endif
#ifndef FAKE_WITHOUT_CALIBRATE_AI
// Leaving the symbol out of the second build makes its lookup fail, which is how the panel meets a
// library without it.
FAKE_API std::int32_t CalibrateAi(std::int32_t index, std::int32_t selector) {
  return record("CalibrateAi", "%d,%d", index, selector);
}
#endif
// The older library lacks the reasons too.
#ifndef FAKE_WITHOUT_CALIBRATE_AI
FAKE_API std::int32_t GetOrvexLastFailure(std::int32_t index, char* text, std::int32_t size) {
  const std::int32_t result = record("GetOrvexLastFailure", "%d", index);
  if (result < 0) return result;
  // The size includes the closing zero, and a longer text is cut. With size 3, "busy" is written
  // as "bu" while the return value is still 4, so a caller can notice the cut. Size 0 writes
  // nothing and just gives the length.
  if (size > 0) std::snprintf(text, static_cast<std::size_t>(size), "%s", state().lastFailure.c_str());
  return static_cast<std::int32_t>(state().lastFailure.size());
}
#endif
FAKE_API const char* GetOrvexErrorText(std::int32_t code) {
  record("GetOrvexErrorText", "%d", code);
  // Kept outside the shared state, so FakeReset does not free the texts. Map entries stay in place
  // when others are added, so asking for one code leaves the pointers for other codes valid.
  static std::map<std::int32_t, std::string> texts;
  auto& text = texts[code];
  text = "fake meaning of " + std::to_string(code);
  return text.c_str();
}
