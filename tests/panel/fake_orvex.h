// Controls of the fake libOrvex.so that the panel tests load in place of the real one. It records
// every call with its arguments and when it came, and answers as told.
#pragma once

#include <cstdint>

extern "C" {

void FakeReset(void);                                 // no calls, one device, every call succeeds
void FakeSetDeviceCount(std::int32_t count);          // what FindUSBDAQ answers
void FakeSetResult(const char* function, std::int32_t result);  // a failing SetSampleRate writes nothing
void FakeSetAchievedRate(double rate);                // what SetSampleRate writes (default: the rate asked for)
void FakeSetChannelValue(std::int32_t channel, float volts);  // every sample GetAi delivers for it
void FakeSetGetAiDelivers(std::int32_t delivers);     // 0: GetAi times out and writes nothing
void FakeSetOverwritten(std::int64_t sets);           // what GetAiOverwritten answers
void FakeSetTransferErrors(std::int64_t transfers);   // what GetAiTransferErrors answers
void FakeSetDeviceDropped(std::int64_t sets);         // what GetAiDeviceDropped answers
void FakeSetClipped(std::int32_t channel, std::int64_t samples);  // what GetAiClipped answers
void FakeSetFullScale(std::int32_t channel, float low, float high);  // GetAiFullScale (default +-10 V)
void FakeSetLastFailure(const char* text);            // what GetOrvexLastFailure tells (default: none)

std::int32_t FakeCallCount(void);
const char* FakeCall(std::int32_t i);                 // "SetTrig(0,0,1,0)"
double FakeCallSeconds(std::int32_t i);               // steady-clock time of the call
}
