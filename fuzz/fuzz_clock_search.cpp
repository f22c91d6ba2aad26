// The library's synthesizer search over random rates and reference clocks, held against the
// literal search's rules (tests/clock/clock_rules_oracle.h): the same setting or none, and a
// setting whose rate is at or above the request truncated to the factor's step.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "clock_rules_oracle.h"
#include "clock_search.h"

namespace {

[[noreturn]] void Fail(const char* what, std::uint64_t referenceHz, double rate) {
  std::fprintf(stderr, "fuzz_clock_search: %s (reference %llu Hz, rate %.17g)\n", what,
               static_cast<unsigned long long>(referenceHz), rate);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // Mostly the internal clock and the rates an application asks for; now and then anything.
  std::uint64_t referenceHz = 50'000'000;
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: referenceHz = input.ConsumeIntegralInRange<std::uint64_t>(1, 100'000'000); break;
    case 1: referenceHz = input.ConsumeIntegral<std::uint32_t>(); break;
    default: break;
  }
  double rate = 0.0;
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: rate = input.ConsumeFloatingPoint<double>(); break;  // anything, NaN and infinities too
    case 1: rate = static_cast<double>(input.ConsumeIntegralInRange<std::uint32_t>(0, 4'000'000)); break;
    default:
      rate = static_cast<double>(input.ConsumeIntegralInRange<std::uint32_t>(0, 4'000'000)) +
             input.ConsumeProbability<double>();
      break;
  }
  const std::optional<orvex::ClockSetting> chosen = orvex::ChooseClockSetting(referenceHz, rate);
  // Outside the numbers, or a target above every synthesizer output: no setting.
  const bool numeric = rate >= 0.0 && !std::isinf(rate) && referenceHz != 0;
  const double factor = rate > 78'125.0 ? 128.0 : 512.0;
  if (!numeric || std::trunc(rate * factor) > 920'000'000.0) {
    if (chosen) Fail("a setting for a request no setting reaches", referenceHz, rate);
    return 0;
  }
  if (chosen != orvex::testing::ClockRulesOracle(referenceHz, rate)) Fail("not the literal search's setting", referenceHz, rate);
  // The search promises a rate at or above the request truncated to the factor's step.
  if (chosen && orvex::AchievedRate(referenceHz, *chosen) * factor < std::trunc(rate * factor)) {
    Fail("a rate below the truncated request", referenceHz, rate);
  }
  return 0;
}
