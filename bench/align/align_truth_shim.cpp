// Preloaded (LD_PRELOAD) into `orvex serve --simulate` for the remote case of align_accuracy,
// and into `orvex acquire --simulate=N` for recording_bench.py: before each StartRead it feeds
// channel 0 of the virtual device the sync pulses of align_accuracy (one signal on shared time)
// and gives it its clock error and clock group, and after each start of sampling
// (SetTrig(index, 0, 1, 1)) it appends "device trigger_ns true_rate" to a file, the truth that
// the stamps are held against. Set by the environment (lists: one entry per device, in order):
//   ORVEX_ALIGN_TRUTH             the file (required: without it the shim does nothing)
//   ORVEX_ALIGN_ORIGIN            the pulses' origin, ns since 1970 on CLOCK_REALTIME
//   ORVEX_ALIGN_PPM               each device's clock error, "p0,p1,..." (default 0)
//   ORVEX_ALIGN_GROUP_OFFSETS_NS  "o0,o1,...": the devices share clock group 1, each starting its
//                                 offset after the group's start (default: each its own clock)
// The pulses are align_accuracy's: 1 V, 10 per second, 200 us wide.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "orvex.h"
#include "orvex_sim.h"

namespace {

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

const char* Setting(const char* name) { return std::getenv(name); }

// Entry `index` of a list "a,b,...", if there is one.
bool Entry(const char* name, int32_t index, double& value) {
  const char* text = Setting(name);
  if (text == nullptr) return false;
  std::istringstream fields(text);
  std::string field;
  for (int32_t i = 0; std::getline(fields, field, ','); ++i) {
    if (i == index) {
      value = std::atof(field.c_str());
      return true;
    }
  }
  return false;
}

std::mutex fileLock;

void WriteTruth(int32_t index) {
  const char* path = Setting("ORVEX_ALIGN_TRUTH");
  if (path == nullptr) return;
  int64_t triggerNs = 0;
  double rate = 0.0;
  if (GetSimTriggerTime(index, &triggerNs) != ORVEX_OK || GetSimSampleRate(index, &rate) != ORVEX_OK) return;
  const std::lock_guard<std::mutex> hold(fileLock);
  if (std::FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%d %lld %.9f\n", index, static_cast<long long>(triggerNs), rate);
    std::fclose(file);
  }
}

}  // namespace

extern "C" {

ORVEX_API int32_t StartRead(int32_t index) {
  using Function = int32_t (*)(int32_t);
  static const auto real = Next<Function>("StartRead");
  if (real == nullptr) return ORVEX_ERR_INVALID_ARGUMENT;
  if (Setting("ORVEX_ALIGN_TRUTH") != nullptr) {
    const char* origin = Setting("ORVEX_ALIGN_ORIGIN");
    SetSimSharedSignal(index, 0, ORVEX_SIM_SHARED_PULSES, 1.0, 10.0, 200e-6,
                       origin != nullptr ? std::atoll(origin) : 0);
    double offsetNs = 0.0;
    if (Entry("ORVEX_ALIGN_GROUP_OFFSETS_NS", index, offsetNs)) {
      SetSimClockGroup(index, 1, static_cast<int64_t>(offsetNs));
    }
    double ppm = 0.0;
    Entry("ORVEX_ALIGN_PPM", index, ppm);
    SetSimClockError(index, ppm);
  }
  return real(index);
}

ORVEX_API int32_t SetTrig(int32_t index, int32_t upper, int32_t middle, int32_t lower) {
  using Function = int32_t (*)(int32_t, int32_t, int32_t, int32_t);
  static const auto real = Next<Function>("SetTrig");
  if (real == nullptr) return ORVEX_ERR_INVALID_ARGUMENT;
  const int32_t result = real(index, upper, middle, lower);
  if (result == ORVEX_OK && upper == 0 && middle == 1 && lower == 1) WriteTruth(index);
  return result;
}

}  // extern "C"
