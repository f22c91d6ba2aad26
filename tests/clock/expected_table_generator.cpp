// Writes expected_clock_settings.inc: the literal search's answer for a spread of requests. It runs
// the literal search on many threads and takes a few minutes, so it is a disabled test:
//
//   export ORVEX_CLOCK_TABLE=tests/clock/expected_clock_settings.inc
//   build/tests/clock_tests --gtest_also_run_disabled_tests --gtest_filter='*WriteExpectedTable'
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "literal_clock_search.h"

namespace orvex::testing {
namespace {

struct Request {
  std::uint64_t referenceHz;
  double rate;
};

// Requests spread evenly on a log scale from 1 to 4,000,000, with fractional parts.
void AddLogSpread(std::vector<Request>& requests, std::uint64_t referenceHz, int count) {
  for (int step = 0; step < count; ++step) {
    const double rate = std::exp(std::log(4.0e6) * (step + 0.37) / count);
    requests.push_back({referenceHz, std::round(rate * 1000.0) / 1000.0});
  }
}

// Requests drawn evenly from 0 to 4,000,000 by a fixed linear congruential sequence.
void AddUniformSpread(std::vector<Request>& requests, std::uint64_t referenceHz, int count) {
  std::uint64_t state = 0x2545F4914F6CDD1Dull ^ referenceHz;
  for (int step = 0; step < count; ++step) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const double unit = static_cast<double>(state >> 11) / 9007199254740992.0;
    requests.push_back({referenceHz, std::round(unit * 4.0e9) / 1000.0});
  }
}

void AddRoundRates(std::vector<Request>& requests, std::uint64_t referenceHz) {
  for (double rate : {0.0, 1.0, 3.0, 10.0, 100.0, 500.0, 1000.0, 2000.0, 5000.0, 10000.0, 20000.0,
                      25000.0, 44100.0, 48000.0, 50000.0, 78125.0, 78126.0, 96000.0, 100000.0,
                      192000.0, 200000.0, 250000.0, 500000.0, 1.0e6, 2.0e6, 3.0e6, 4.0e6}) {
    requests.push_back({referenceHz, rate});
  }
}

// The requests around every target range above 290 MHz where no candidate lies less than 1 MHz
// above the target. Candidates there come only from the products i * s of 2 and 3, so the ranges
// are the wide gaps between those candidates: targets from gapLow + 1 to gapHigh - 1 MHz.
void AddGapEdges(std::vector<Request>& requests, std::uint64_t referenceHz) {
  std::set<std::uint64_t> candidates;
  for (std::uint64_t j = 1; j <= 255; ++j) {
    for (std::uint64_t k = 1; k <= 255; ++k) {
      const std::uint64_t intermediate = referenceHz * k / j;
      if (intermediate < 100'000'000 || intermediate > 920'000'000) continue;
      candidates.insert(intermediate / 2);
      candidates.insert(intermediate / 3);
    }
  }
  std::vector<std::uint64_t> sorted(candidates.lower_bound(290'000'000), candidates.end());
  for (std::size_t at = 1; at < sorted.size(); ++at) {
    const std::uint64_t low = sorted[at - 1];
    const std::uint64_t high = sorted[at];
    if (high - low <= 1'000'000) continue;
    const std::uint64_t firstTarget = low + 1;
    const std::uint64_t lastTarget = high - 1'000'000;
    for (std::uint64_t target : {low, firstTarget, (firstTarget + lastTarget) / 2, lastTarget, lastTarget + 1}) {
      requests.push_back({referenceHz, static_cast<double>(target) / 128.0});
    }
    std::printf("no setting for rates %.7f to below %.7f\n", firstTarget / 128.0, (lastTarget + 1) / 128.0);
  }
  const std::uint64_t largest = sorted.back();
  for (std::uint64_t target : {largest, largest + 1}) requests.push_back({referenceHz, target / 128.0});
}

std::vector<Request> AllRequests() {
  std::vector<Request> requests;
  const std::uint64_t internalHz = 50'000'000;
  AddRoundRates(requests, internalHz);
  AddLogSpread(requests, internalHz, 150);
  AddUniformSpread(requests, internalHz, 100);
  AddGapEdges(requests, internalHz);
  for (std::uint64_t externalHz : {10'000'000ull, 12'288'000ull, 48'000'000ull, 4'294'967'295ull}) {
    AddRoundRates(requests, externalHz);
    AddLogSpread(requests, externalHz, 20);
    AddUniformSpread(requests, externalHz, 10);
  }
  for (double rate : {0.0, 1000.0, 100000.0}) requests.push_back({1, rate});
  return requests;
}

TEST(ClockTable, DISABLED_WriteExpectedTable) {
  const std::vector<Request> requests = AllRequests();
  std::vector<std::optional<ClockSetting>> results(requests.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  const unsigned threadCount = std::max(1u, std::min(12u, std::thread::hardware_concurrency()));
  for (unsigned worker = 0; worker < threadCount; ++worker) {
    workers.emplace_back([&] {
      for (std::size_t at = next++; at < requests.size(); at = next++) {
        results[at] = LiteralClockSearch(requests[at].referenceHz, requests[at].rate);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();

  const char* path = std::getenv("ORVEX_CLOCK_TABLE");
  std::FILE* out = std::fopen(path != nullptr ? path : "expected_clock_settings.inc", "w");
  ASSERT_NE(out, nullptr);
  std::fprintf(out, "// Generated by the literal search (expected_table_generator.cpp): reference Hz, rate,\n"
                    "// found, post divider, reference divider, multiplier, count A, count B, rate mode.\n");
  for (std::size_t at = 0; at < requests.size(); ++at) {
    const ClockSetting setting = results[at].value_or(ClockSetting{});
    std::fprintf(out, "{%lluu, %a, %s, %u, %u, %u, %u, %u, %u},\n",
                 static_cast<unsigned long long>(requests[at].referenceHz), requests[at].rate,
                 results[at] ? "true" : "false", setting.postDivider, setting.referenceDivider,
                 setting.multiplier, setting.countA, setting.countB, setting.rateMode);
  }
  std::fclose(out);
}

}  // namespace
}  // namespace orvex::testing
