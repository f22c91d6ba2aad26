// The synthesizer search: worst and mean time over a sweep of requests, and the literal search
// against it on requests without an exact hit (the ratio is measured in the same run).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "../tests/clock/literal_clock_search.h"
#include "clock_search.h"

namespace {

using Clock = std::chrono::steady_clock;

double MicrosecondsOf(Clock::duration elapsed) { return std::chrono::duration<double, std::micro>(elapsed).count(); }

// Requests from 0 to 4,000,000 samples per second: half on a log scale, half evenly spread, all
// with fractional parts so that most have no exact hit.
std::vector<double> SweepRates() {
  std::vector<double> rates{0.0, 78'125.0, 78'126.0, 3'593'750.0};
  constexpr int kEach = 1000;
  for (int step = 0; step < kEach; ++step) {
    rates.push_back(std::exp(std::log(4.0e6) * (step + 0.5) / kEach) + 0.123);
    rates.push_back(4.0e6 * (step + 0.29) / kEach);
  }
  return rates;
}

// Per request the fastest of a few runs, so that the worst case is the slowest request rather
// than the unluckiest interruption.
void BM_SearchSweep(benchmark::State& state) {
  const std::uint64_t referenceHz = static_cast<std::uint64_t>(state.range(0));
  const std::vector<double> rates = SweepRates();
  double worstUs = 0.0;
  double totalUs = 0.0;
  for (auto _ : state) {
    worstUs = 0.0;
    totalUs = 0.0;
    for (double rate : rates) {
      double fastestUs = 1e30;
      for (int repeat = 0; repeat < 3; ++repeat) {
        const Clock::time_point start = Clock::now();
        benchmark::DoNotOptimize(orvex::ChooseClockSetting(referenceHz, rate));
        fastestUs = std::min(fastestUs, MicrosecondsOf(Clock::now() - start));
      }
      worstUs = std::max(worstUs, fastestUs);
      totalUs += fastestUs;
    }
  }
  state.counters["worst_us"] = worstUs;
  state.counters["mean_us"] = totalUs / static_cast<double>(rates.size());
  state.counters["requests"] = static_cast<double>(rates.size());
}
BENCHMARK(BM_SearchSweep)
    ->Arg(50'000'000)
    ->Arg(10'000'000)
    ->Arg(12'288'000)
    ->Arg(48'000'000)
    ->Arg(300'000'000)  // about the reference with the most (j, k) pairs inside the window
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One literal search (seconds) against the fast one on the same request, side by side.
void BM_LiteralAgainstFast(benchmark::State& state, double rate) {
  constexpr std::uint64_t kReferenceHz = 50'000'000;
  double literalUs = 0.0;
  double fastUs = 1e30;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(orvex::testing::LiteralClockSearch(kReferenceHz, rate));
    literalUs = MicrosecondsOf(Clock::now() - start);
    for (int repeat = 0; repeat < 20; ++repeat) {
      const Clock::time_point fastStart = Clock::now();
      benchmark::DoNotOptimize(orvex::ChooseClockSetting(kReferenceHz, rate));
      fastUs = std::min(fastUs, MicrosecondsOf(Clock::now() - fastStart));
    }
  }
  state.counters["literal_ms"] = literalUs / 1000.0;
  state.counters["fast_us"] = fastUs;
  state.counters["ratio"] = literalUs / fastUs;
}
BENCHMARK_CAPTURE(BM_LiteralAgainstFast, rate_0, 0.0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LiteralAgainstFast, rate_78126, 78'126.0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LiteralAgainstFast, rate_12345_678, 12'345.678)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LiteralAgainstFast, rate_2500000_5, 2'500'000.5)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
