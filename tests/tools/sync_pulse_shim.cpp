// Preloaded (LD_PRELOAD) into `orvex acquire --simulate=N`: before each StartRead it feeds one
// pulse train on shared time to a channel of the virtual device, each device's reaching it a
// delay of its own later, so that a test knows the offsets the tool should find. Set by the
// environment (without ORVEX_TEST_SYNC_DELAYS_NS it does nothing):
//   ORVEX_TEST_SYNC_DELAYS_NS  "d0,d1,...": device i's pulses di ns after the origin
//   ORVEX_TEST_SYNC_ORIGIN_NS  the origin, ns since 1970 on CLOCK_REALTIME (default 0)
//   ORVEX_TEST_SYNC_CHANNEL    the channel (default 0)
//   ORVEX_TEST_SYNC_PPM        "p0,p1,...": each device's clock error (default 0)
// The pulses: raised cosines 1 V high and 300 us wide, 10 a second.
#include <dlfcn.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "orvex.h"
#include "orvex_sim.h"

namespace {

std::vector<double> Numbers(const char* text) {
  std::vector<double> numbers;
  if (text == nullptr) return numbers;
  std::istringstream fields(text);
  std::string field;
  while (std::getline(fields, field, ',')) numbers.push_back(std::atof(field.c_str()));
  return numbers;
}

double At(const std::vector<double>& numbers, int32_t index) {
  return index >= 0 && static_cast<std::size_t>(index) < numbers.size() ? numbers[static_cast<std::size_t>(index)]
                                                                          : 0.0;
}

}  // namespace

extern "C" ORVEX_API int32_t StartRead(int32_t index) {
  using Function = int32_t (*)(int32_t);
  static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "StartRead"));
  if (real == nullptr) return ORVEX_ERR_INVALID_ARGUMENT;
  if (const char* delays = std::getenv("ORVEX_TEST_SYNC_DELAYS_NS")) {
    const char* origin = std::getenv("ORVEX_TEST_SYNC_ORIGIN_NS");
    const char* channel = std::getenv("ORVEX_TEST_SYNC_CHANNEL");
    const auto delayNs = static_cast<int64_t>(At(Numbers(delays), index));
    SetSimSharedSignal(index, channel != nullptr ? std::atoi(channel) : 0, ORVEX_SIM_SHARED_PULSES, 1.0, 10.0, 300e-6,
                       (origin != nullptr ? std::atoll(origin) : 0) + delayNs);
    SetSimClockError(index, At(Numbers(std::getenv("ORVEX_TEST_SYNC_PPM")), index));
  }
  return real(index);
}
