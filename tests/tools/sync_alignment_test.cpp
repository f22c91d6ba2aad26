// acquire --align-on's measure: virtual devices fed one pulse train on shared time, each with its
// own delay, read in blocks and stamped with their true instants (so that the placement is exact
// and the offset found is the delay), and synthetic blocks for when it cannot be measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "orvex.h"
#include "orvex_sim.h"
#include "sync_alignment.h"

namespace orvex::tool {
namespace {

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A block of one source, stamped.
struct Stamped {
  std::size_t source;
  std::int64_t firstSet;
  std::int64_t timeNs;
  std::vector<float> values;
};

void AddInOrder(SyncAlignment& alignment, std::vector<Stamped>& blocks) {
  std::stable_sort(blocks.begin(), blocks.end(),
                   [](const Stamped& a, const Stamped& b) { return a.timeNs < b.timeNs; });
  for (const Stamped& block : blocks) {
    alignment.Add(block.source, block.firstSet, block.timeNs, block.values.data(), block.values.size());
  }
}

TEST(SyncAlignment, FindsEachDevicesDelayAgainstTheFirst) {
  struct Device {
    double rate;
    double ppm;
    std::int64_t delayNs;  // of the pulses reaching it
    bool pulses = true;
  };
  const Device devices[] = {
      {100000.0, 0.0, 0},          // the reference
      {40000.0, 200.0, 432'100},   // slower, 200 ppm fast, the pulses 0.4321 ms later
      {100000.0, -50.0, -123'400}, // the pulses 0.1234 ms earlier
      {100000.0, 0.0, 0, false},   // nothing on the channel
  };
  constexpr int kCount = 4;
  constexpr double kSeconds = 2.0;
  ASSERT_EQ(UseSimulatedDevices(kCount), ORVEX_OK);
  const std::int64_t originNs = NowNs();
  std::vector<double> rates;
  for (int i = 0; i < kCount; ++i) {
    double achieved = 0.0;
    ASSERT_EQ(OpenDevice(i), ORVEX_OK);
    ASSERT_EQ(SetChanSel(i, 0x01), ORVEX_OK);
    ASSERT_EQ(SetClockSource(i, ORVEX_CLOCK_INTERNAL, 0), ORVEX_OK);
    ASSERT_EQ(SetSampleRate(i, devices[i].rate, &achieved), ORVEX_OK);
    ASSERT_EQ(SetSimClockError(i, devices[i].ppm), ORVEX_OK);
    if (devices[i].pulses) {
      ASSERT_EQ(SetSimSharedSignal(i, 0, ORVEX_SIM_SHARED_PULSES, 2.0, 10.0, 300e-6, originNs + devices[i].delayNs),
                ORVEX_OK);
    }
    ASSERT_EQ(StartRead(i), ORVEX_OK);
    rates.push_back(achieved);
  }
  // Read as a recorder does, each in its own thread, blocks of 50 ms; kept to be stamped by the
  // truth once each device's start is known.
  struct Read {
    std::vector<float> values;
    std::vector<std::int64_t> firstSets;
  };
  std::vector<Read> reads(kCount);
  std::vector<std::thread> readers;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(SetTrig(i, 0, 1, 1), ORVEX_OK);
    readers.emplace_back([&, i] {
      const auto block = static_cast<int>(rates[static_cast<std::size_t>(i)] / 20);
      reads[i].values.resize(static_cast<std::size_t>(kSeconds * rates[static_cast<std::size_t>(i)]));
      for (std::size_t first = 0; first + static_cast<std::size_t>(block) <= reads[i].values.size(); first += block) {
        std::int64_t firstSet = -1, timeNs = 0;
        if (GetAiStamped(i, block, 0x01, reads[i].values.data() + first, 5000, &firstSet, &timeNs) < 0) return;
        reads[i].firstSets.push_back(firstSet);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(7));  // independent starts
  }
  for (std::thread& reader : readers) reader.join();
  // Handed over in the order of their instants, as the sources' threads of a recording would.
  std::vector<Stamped> blocks;
  for (int i = 0; i < kCount; ++i) {
    std::int64_t triggerNs = 0;
    double trueRate = 0.0;
    ASSERT_EQ(GetSimTriggerTime(i, &triggerNs), ORVEX_OK);
    ASSERT_EQ(GetSimSampleRate(i, &trueRate), ORVEX_OK);
    ASSERT_EQ(GetSimDroppedSets(i), 0);
    const auto block = static_cast<std::size_t>(rates[static_cast<std::size_t>(i)] / 20);
    ASSERT_EQ(reads[i].firstSets.size(), reads[i].values.size() / block);
    for (std::size_t b = 0; b < reads[i].firstSets.size(); ++b) {
      const std::int64_t firstSet = reads[i].firstSets[b];
      const float* values = reads[i].values.data() + b * block;
      blocks.push_back({static_cast<std::size_t>(i), firstSet,
                        triggerNs + std::llround(static_cast<double>(firstSet) * 1e9 / trueRate),
                        std::vector<float>(values, values + block)});
    }
  }
  SyncAlignment alignment(0, rates);
  AddInOrder(alignment, blocks);
  for (int i = 0; i < kCount; ++i) CloseDevice(i);
  ASSERT_EQ(UseSimulatedDevices(0), ORVEX_OK);

  ASSERT_TRUE(alignment.Covered());
  const AlignmentResult result = alignment.Finish();
  EXPECT_GT(result.windowStartNs, originNs);
  ASSERT_EQ(result.sources.size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(result.sources[0].outcome, "reference");
  EXPECT_EQ(result.sources[3].outcome, "no signal");
  EXPECT_TRUE(std::isnan(result.sources[3].offsetNs));
  for (int i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    const SourceAlignment& source = result.sources[static_cast<std::size_t>(i)];
    ASSERT_EQ(source.outcome, "found");
    EXPECT_NEAR(source.offsetNs, static_cast<double>(devices[i].delayNs), source.boundNs);
    // A tenth of the coarser of the two samples, and the noise's share.
    EXPECT_LT(source.boundNs, 0.15e9 / std::min(rates[0], rates[static_cast<std::size_t>(i)]));
    EXPECT_GT(source.correlation, 0.9);
  }
}

// Synthetic blocks of 10 ms at 10 kS/s of one pulse train (1 ms wide, every 100 ms), stamped
// exactly from `firstNs` (ns after `originNs`), the pulses reaching the source `delayNs` later.
void Make(std::vector<Stamped>& blocks, std::size_t source, std::int64_t originNs, std::int64_t firstNs,
          double seconds, double delayNs) {
  constexpr double kRate = 10000.0;
  constexpr std::size_t kBlock = 100;
  for (std::int64_t first = 0; static_cast<double>(first) < seconds * kRate; first += kBlock) {
    std::vector<float> values(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) {
      const double ns = static_cast<double>(firstNs) + static_cast<double>(first + static_cast<std::int64_t>(i)) * 1e5 -
                        delayNs;
      const double into = std::fmod(ns, 1e8);
      values[i] = into < 1e6 ? static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * into / 1e6)) : 0.0f;
    }
    blocks.push_back({source, first, originNs + firstNs + first * 100'000, std::move(values)});
  }
}

TEST(SyncAlignment, WaitsForTheLastSourceAndSaysWhatItCouldNotMeasure) {
  constexpr std::int64_t kStartNs = 1'700'000'000'000'000'000;
  struct Case {
    const char* what;
    double secondsEach[2];
    std::int64_t lateNs;  // source 1 begins this much later
    bool covered;
    const char* outcome;
  };
  const Case cases[] = {
      {"both long enough", {2.0, 2.0}, 0, true, "found"},
      {"source 1 begins 3 s later: the window follows it", {5.0, 2.0}, 3'000'000'000, true, "found"},
      {"the recording ends within the window", {1.2, 1.2}, 0, false, "not measured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncAlignment alignment(2, {10000.0, 10000.0});
    std::vector<Stamped> blocks;
    Make(blocks, 0, kStartNs, 0, c.secondsEach[0], 0.0);
    Make(blocks, 1, kStartNs, c.lateNs, c.secondsEach[1], 2'340.0);
    // Among them, 1 s into source 1, a block of sets it gave before (a stream that began again):
    // it changes nothing.
    blocks.push_back({1, 0, kStartNs + c.lateNs + 1'000'000'001, std::vector<float>(100, 1.0f)});
    AddInOrder(alignment, blocks);
    EXPECT_EQ(alignment.Covered(), c.covered);
    const AlignmentResult result = alignment.Finish();
    EXPECT_EQ(result.channel, 2);
    ASSERT_EQ(result.sources.size(), 2u);
    EXPECT_EQ(result.sources[1].outcome, c.outcome);
    if (!c.covered) {
      EXPECT_EQ(result.windowStartNs, 0);
      continue;
    }
    EXPECT_EQ(result.windowStartNs, kStartNs + c.lateNs + 500'000'000);
    EXPECT_NEAR(result.sources[1].offsetNs, 2'340.0, result.sources[1].boundNs);
  }
}

}  // namespace
}  // namespace orvex::tool
