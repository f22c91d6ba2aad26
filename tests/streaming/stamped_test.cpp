// Stamped reads: where each block lies in the stream (the number of its first set, counting every
// set lost on the host) and in time, and the calibration the decoder applies.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "fake_transport.h"
#include "record_kernels.h"
#include "sim_fixture.h"
#include "stamp_clocks.h"
#include "testing/seam.h"

namespace orvex::testing {
namespace {

constexpr std::int32_t kWaitMs = 20'000;
constexpr std::int64_t kCountingModulus = 8388608;

struct Stamped {
  std::int32_t result = 0;
  std::int64_t firstSet = -1;
  std::int64_t timeNs = -1;
  float first = 0.0f;  // the first value of the block's first channel
  std::int32_t jump = -1;  // where a counting device's sets stop following on in that channel
};

// The set a counting device's record holds (its code, the set number modulo 2^23).
std::int64_t CountedSet(float volts) { return std::lround(static_cast<double>(volts) / 10.0 * 8388607.0); }

Stamped ReadStamped(std::int32_t index, std::int32_t count, std::int32_t mask, std::int32_t timeoutMs = kWaitMs) {
  std::vector<float> data(static_cast<std::size_t>(count) * 8 + 1);
  Stamped block;
  block.result = GetAiStamped(index, count, mask, data.data(), timeoutMs, &block.firstSet, &block.timeNs);
  block.first = data[0];
  for (std::int32_t at = 1; at < count && block.jump < 0; ++at) {
    if (CountedSet(data[static_cast<std::size_t>(at)]) != CountedSet(data[static_cast<std::size_t>(at) - 1]) + 1) {
      block.jump = at;
    }
  }
  return block;
}

// --- Host-side losses on a device whose transfers end as scripted -----------------------------

class StampedFakeTest : public FakeIndexTest {
 protected:
  StampedFakeTest() : FakeIndexTest(101) {}
};

TEST_F(StampedFakeTest, FirstSetCountsTheRequestedSizeOfEveryFailedTransfer) {
  struct Expected {
    std::int64_t firstSet;
    int request;  // the request whose first record starts the block
    int sets;     // the block's length
  };
  struct Case {
    const char* name;
    std::int32_t mask;
    std::vector<Outcome> outcomes;  // of requests 0, 1, ...
    std::vector<Expected> blocks;
  };
  using K = Outcome::Kind;
  const Case cases[] = {
      {"clean", 0x80, {{K::Deliver, 2048}, {K::Deliver, 2048}}, {{0, 0, 512}, {512, 1, 512}}},
      {"failed", 0x80, {{K::Deliver, 2048}, {K::Fail, 0}, {K::Deliver, 2048}}, {{0, 0, 512}, {1024, 2, 512}}},
      // Eight channels: a transfer of 512 records is 64 sets; one whose wait ran out lost them.
      {"expired", 0xFF, {{K::Deliver, 2048}, {K::Expire, 0}, {K::Fail, 0}, {K::Deliver, 2048}},
       {{0, 0, 64}, {192, 3, 64}}},
      // A short transfer lost nothing: the device sent less.
      {"short", 0x80, {{K::Deliver, 2048}, {K::Deliver, 8}, {K::Deliver, 2048}},
       {{0, 0, 512}, {512, 1, 2}, {514, 2, 512}}},
  };
  SetInternalRate(index_, 1000.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(ledger_->mutex);
      ledger_->script.clear();
      ledger_->begun = 0;
      for (std::size_t r = 0; r < c.outcomes.size(); ++r) ledger_->script[static_cast<int>(r)] = c.outcomes[r];
    }
    ASSERT_EQ(SetChanSel(index_, c.mask), ORVEX_OK);
    ASSERT_EQ(StartRead(index_), ORVEX_OK);
    {
      std::lock_guard<std::mutex> lock(ledger_->mutex);
      ASSERT_EQ(ledger_->transferSizeHint, 2048);  // the fewest packets, at a low rate
    }
    for (const Expected& expected : c.blocks) {
      const Stamped block = ReadStamped(index_, expected.sets, c.mask & -c.mask, 5000);
      ASSERT_GE(block.result, 0);
      EXPECT_EQ(block.firstSet, expected.firstSet);
      EXPECT_EQ(block.first, CodeToVolts(FakeCode(expected.request, 0), {}));
    }
    EXPECT_EQ(GetAiDeviceDropped(index_), 0);
    ASSERT_EQ(StopRead(index_), ORVEX_OK);
  }
}

// --- On virtual devices in counting mode: every record of set n carries code n -------------------

using StampedTest = SimDevices;

// The set a counting device's record says, as far as 23 bits tell.
::testing::AssertionResult NumberedAsCounted(const Stamped& block) {
  if (block.result < 0) return ::testing::AssertionFailure() << "result " << block.result;
  const float counted = CountingVolts(block.firstSet % kCountingModulus);
  if (block.first == counted) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "first set " << block.firstSet << " holds " << block.first << ", not "
                                       << counted;
}

TEST_F(StampedTest, FirstSetCountsOverwrittenAndClearedSets) {
  StartCounting(0, 0x80, false);  // unpaced: the rings overflow in moments
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       GetAiOverwritten(0) == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(GetAiOverwritten(0), 0);
  const Stamped afterOverwrite = ReadStamped(0, 1000, 0x80);
  EXPECT_TRUE(NumberedAsCounted(afterOverwrite));
  EXPECT_GT(afterOverwrite.firstSet, 0);

  ASSERT_EQ(ClearDataFifo(0), ORVEX_OK);
  const Stamped afterClear = ReadStamped(0, 1000, 0x80);
  EXPECT_TRUE(NumberedAsCounted(afterClear));
  EXPECT_GE(afterClear.firstSet, afterOverwrite.firstSet + 1000);
}

TEST_F(StampedTest, GetAiAndGetAiStampedShareOneStreamPosition) {
  StartCounting(0, 0xFF, true, 50000.0);
  std::vector<float> data(8 * 700);
  ASSERT_GE(GetAi(0, 700, 0xFF, data.data(), kWaitMs), 0);
  const Stamped first = ReadStamped(0, 300, 0xFF);
  EXPECT_EQ(first.firstSet, 700);
  EXPECT_TRUE(NumberedAsCounted(first));
  ASSERT_GE(GetAi(0, 500, 0xFF, data.data(), kWaitMs), 0);
  const Stamped second = ReadStamped(0, 1, 0x01);
  EXPECT_EQ(second.firstSet, 1500);
  // Paced at 50 kS/s without loss: 800 sets lie 16 ms apart. The line rests on the first arrivals
  // this early in the stream, so the bound is the loose one of the other stamp tests.
  EXPECT_NEAR(static_cast<double>(second.timeNs - first.timeNs), 16e6, 5e6);
}

TEST_F(StampedTest, TwoReadersOnOneIndexEachGetTheStampsOfTheirOwnBlocks) {
  constexpr double kRate = 50000.0;
  constexpr std::int32_t kCount = 250;
  StartCounting(0, 0xFF, true, kRate);
  std::vector<Stamped> taken[2];
  auto reader = [&](int who) {
    for (int block = 0; block < 60; ++block) taken[who].push_back(ReadStamped(0, kCount, 0xFF));
  };
  std::thread other(reader, 1);
  reader(0);
  other.join();

  std::vector<Stamped> all(taken[0]);
  all.insert(all.end(), taken[1].begin(), taken[1].end());
  std::sort(all.begin(), all.end(), [](const Stamped& a, const Stamped& b) { return a.firstSet < b.firstSet; });
  for (std::size_t b = 0; b < all.size(); ++b) {
    ASSERT_TRUE(NumberedAsCounted(all[b])) << "block " << b;
    EXPECT_EQ(all[b].firstSet, static_cast<std::int64_t>(b) * kCount) << "block " << b;
    // Each stamp is its own block's: a stamp of another block would lie a whole block (5 ms) off.
    // (How evenly the stamps step is the stamp benchmark's to measure, on a quiet machine; the
    // line settles within the first arrivals.)
    if (b > 0 && all[b - 1].firstSet >= kRate / 10) {
      EXPECT_NEAR(static_cast<double>(all[b].timeNs - all[b - 1].timeNs), kCount / kRate * 1e9, 2.5e6) << "block " << b;
    }
  }
}

// The stamps against the truth: the device's trigger plus its set's number over the device's
// true rate (its record tells the number). Loose bounds, so that a busy machine passes; the stamp
// benchmark measures how close they come.
TEST_F(StampedTest, StampsFollowTheTrueInstantsThroughClockErrorsAndDrops) {
  constexpr double kRate = 20000.0;
  constexpr std::int32_t kCount = 200;  // 10 ms
  constexpr double kBoundNs = 5e6;
  constexpr std::int64_t kDropBound = 100;  // 5 ms of sets
  struct Case {
    const char* name;
    double ppm;
    int stallMs;
    bool drops;  // the stall outlasts the FIFO (16 KB: 25.6 ms of 8 channels at 20 kS/s)
  };
  const Case cases[] = {{"clean", 0.0, 0, false},
                        {"fast clock", 200.0, 0, false},
                        {"slow clock", -200.0, 0, false},
                        {"bus stall", 0.0, 60, true},
                        {"bus stall the FIFO bridges", 0.0, 10, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(OpenDevice(0), ORVEX_OK);
    ASSERT_EQ(SetSimClockError(0, c.ppm), ORVEX_OK);
    CloseDevice(0);
    StartCounting(0, 0xFF, true, kRate);
    std::int64_t trigger = 0;
    ASSERT_EQ(GetSimTriggerTime(0, &trigger), ORVEX_OK);
    ASSERT_GT(trigger, 0);
    const double truePeriodNs = 1e9 / (seam::SettingsOf(0).sampleRate * (1.0 + c.ppm * 1e-6));
    std::int64_t dropAt = -1;  // the first set after the device's drop, in set numbers
    for (int block = 0; block < 70; ++block) {
      if (c.stallMs > 0 && block == 40) {
        ASSERT_EQ(SetSimBusStall(0, c.stallMs), ORVEX_OK);
        // Read on once the drop has shown in the arrivals (a reader that keeps up hands out a few
        // blocks before that, stamped as if nothing was lost).
        std::this_thread::sleep_for(std::chrono::milliseconds(c.stallMs + 150));
      }
      const Stamped stamped = ReadStamped(0, kCount, 0x01);
      ASSERT_GE(stamped.result, 0);
      const std::int64_t deviceSet = CountedSet(stamped.first);
      if (dropAt < 0 && deviceSet != stamped.firstSet) dropAt = stamped.firstSet;
      if (dropAt < 0 && stamped.jump >= 0) dropAt = stamped.firstSet + stamped.jump;
      if (deviceSet < kRate / 10) continue;  // the line settles within the first arrivals
      // The sets that came at once with the FIFO's backlog may lie on either side of the drop.
      if (dropAt >= 0 && stamped.firstSet >= dropAt && stamped.firstSet - dropAt < kDropBound) continue;
      const double error = static_cast<double>(stamped.timeNs - trigger) - static_cast<double>(deviceSet) * truePeriodNs;
      EXPECT_LT(std::fabs(error), kBoundNs) << "block " << block << " at device set " << deviceSet;
    }
    const std::int64_t dropped = GetSimDroppedSets(0);
    EXPECT_EQ(dropped > 0, c.drops);
    EXPECT_NEAR(static_cast<double>(GetAiDeviceDropped(0)), static_cast<double>(dropped), kDropBound);
    CloseDevice(0);
  }
}

// The system's clocks, but for a real-time clock that the test steps as a person or an NTP
// client steps the system's.
class SteppedClocks final : public StampClocks {
 public:
  std::int64_t MonotonicNs() const override { return SystemStampClocks()->MonotonicNs(); }
  std::int64_t RealtimeNs() const override { return SystemStampClocks()->RealtimeNs() + stepNs_.load(); }
  void Step(std::int64_t byNs) { stepNs_.fetch_add(byNs); }

 private:
  std::atomic<std::int64_t> stepNs_{0};
};

// A step of the real-time clock neither bends nor breaks the stamps: blocks sampled before it
// keep the clock as it was, those sampled after it (from a few milliseconds on) take it as it
// is, the stamps jump once, by the step, and GetAiClockSteps tells that block. A change below
// 0.1 ms is no step.
TEST_F(StampedTest, AStepOfTheRealTimeClockIsToldWithTheNextBlockAndAppliedFromThere) {
  constexpr double kRate = 20000.0;
  constexpr std::int32_t kCount = 200;  // 10 ms
  constexpr double kBoundNs = 1e6;
  for (const std::int64_t stepNs : {std::int64_t{2'500'000'000}, std::int64_t{-1'500'000'000}, std::int64_t{40'000}}) {
    SCOPED_TRACE(::testing::Message() << "a step of " << stepNs << " ns");
    const bool isStep = std::llabs(stepNs) >= RealtimeOffsetWatch::kLeastStepNs;
    auto clocks = std::make_shared<SteppedClocks>();
    seam::UseStampClocks(clocks);
    StartCounting(0, 0xFF, true, kRate);
    std::int64_t trigger = 0;
    ASSERT_EQ(GetSimTriggerTime(0, &trigger), ORVEX_OK);
    const double periodNs = 1e9 / seam::SettingsOf(0).sampleRate;
    std::int64_t steppedAt = 0;  // on the system's real-time clock
    int switchedAt = -1;
    Stamped previous;
    for (int block = 0; block < 60; ++block) {
      if (block == 25) {
        steppedAt = SystemStampClocks()->RealtimeNs();
        clocks->Step(stepNs);
      }
      const Stamped stamped = ReadStamped(0, kCount, 0x01);
      ASSERT_GE(stamped.result, 0);
      const double sampledAt = static_cast<double>(trigger) + static_cast<double>(CountedSet(stamped.first)) * periodNs;
      const double error = static_cast<double>(stamped.timeNs) - sampledAt;
      const bool afterStep = std::fabs(error - static_cast<double>(stepNs)) < kBoundNs;
      if (CountedSet(stamped.first) >= kRate / 10) {
        EXPECT_TRUE(std::fabs(error) < kBoundNs || (isStep && afterStep)) << "block " << block << ": " << error;
      }
      std::int64_t steps = -1, lastStepNs = -1, lastStepSet = -2;
      ASSERT_EQ(GetAiClockSteps(0, &steps, &lastStepNs, &lastStepSet), ORVEX_OK);
      if (isStep && switchedAt < 0 && steps == 1) {
        switchedAt = block;
        EXPECT_TRUE(afterStep) << "block " << block;
        EXPECT_NEAR(static_cast<double>(lastStepNs), static_cast<double>(stepNs), 50e3);
        EXPECT_EQ(lastStepSet, stamped.firstSet);
        // This block was sampled after the step, the one before it (still on the clock as it
        // was) at most a few milliseconds after it: the reader sees a step at its next arrivals.
        EXPECT_GT(sampledAt, static_cast<double>(steppedAt) - 0.5e6);
        EXPECT_LT(sampledAt - kCount * periodNs, static_cast<double>(steppedAt) + 20e6);
      }
      EXPECT_EQ(steps, switchedAt >= 0 ? 1 : 0) << "block " << block;
      if (switchedAt < 0) {
        EXPECT_EQ(lastStepSet, -1);
      }
      // The stamps follow count / rate from block to block, but for the one jump by the step.
      if (block > 0 && CountedSet(stamped.first) >= kRate / 10) {
        const double jump = block == switchedAt ? static_cast<double>(stepNs) : 0.0;
        EXPECT_NEAR(static_cast<double>(stamped.timeNs - previous.timeNs) - jump, kCount * periodNs, kBoundNs)
            << "block " << block;
      }
      previous = stamped;
    }
    EXPECT_EQ(switchedAt >= 0, isStep);
    CloseDevice(0);
    seam::UseStampClocks(nullptr);
  }
}

TEST_F(StampedTest, ResultCodesAndNullPointers) {
  std::int64_t firstSet = -1, timeNs = -1;
  float sample = 0.0f;
  EXPECT_EQ(GetAiStamped(5, 1, 0x01, &sample, 0, &firstSet, &timeNs), ORVEX_ERR_NOT_OPEN);
  EXPECT_EQ(GetAiStamped(-1, 1, 0x01, &sample, 0, &firstSet, &timeNs), ORVEX_ERR_NOT_OPEN);
  EXPECT_EQ(GetAiDeviceDropped(5), ORVEX_ERR_NOT_OPEN);
  EXPECT_EQ(GetAiDeviceDropped(128), ORVEX_ERR_NOT_OPEN);
  std::int64_t steps = -1;
  EXPECT_EQ(GetAiClockSteps(5, &steps, nullptr, nullptr), ORVEX_ERR_NOT_OPEN);
  EXPECT_EQ(GetAiClockSteps(-1, &steps, nullptr, nullptr), ORVEX_ERR_NOT_OPEN);
  EXPECT_EQ(steps, -1);
  // The faults of the virtual device, and its trigger instant (0 before sampling starts).
  EXPECT_EQ(SetSimBusStall(7, 10), ORVEX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(SetSimBusStall(0, -1), ORVEX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(SetSimClockError(7, 1.0), ORVEX_ERR_INVALID_ARGUMENT);
  for (const double ppm : {std::nan(""), 1e300, -10001.0}) EXPECT_EQ(SetSimClockError(0, ppm), ORVEX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(GetSimTriggerTime(0, nullptr), ORVEX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(GetSimTriggerTime(7, &timeNs), ORVEX_ERR_INVALID_ARGUMENT);
  ASSERT_EQ(GetSimTriggerTime(0, &timeNs), ORVEX_OK);
  EXPECT_EQ(timeNs, 0);
  timeNs = -1;

  StartCounting(0, 0x01, true, 20000.0);
  EXPECT_EQ(GetAiStamped(0, 1, 0x01, nullptr, 0, &firstSet, &timeNs), ORVEX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(GetAiStamped(0, kRingLength + 1, 0x01, &sample, 0, &firstSet, &timeNs), ORVEX_ERR_TIMEOUT);
  EXPECT_EQ(firstSet, -1);  // nothing is written on failure
  EXPECT_EQ(timeNs, -1);
  EXPECT_GE(GetAiStamped(0, 1, 0x01, &sample, kWaitMs, nullptr, nullptr), 0);
  EXPECT_GE(GetAiStamped(0, 1, 0x01, &sample, kWaitMs, nullptr, &timeNs), 0);
  EXPECT_GE(GetAiStamped(0, 1, 0x01, &sample, kWaitMs, &firstSet, nullptr), 0);
  EXPECT_EQ(firstSet, 2);
  EXPECT_EQ(GetAiDeviceDropped(0), 0);
  std::int64_t lastStepNs = -1, lastStepSet = 0;
  EXPECT_EQ(GetAiClockSteps(0, &steps, &lastStepNs, &lastStepSet), ORVEX_OK);
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(lastStepNs, 0);
  EXPECT_EQ(lastStepSet, -1);
  EXPECT_EQ(GetAiClockSteps(0, nullptr, nullptr, nullptr), ORVEX_OK);
}

TEST_F(StampedTest, GetAiCalibrationTellsWhatTheDecoderApplies) {
  float gain = -1.0f, offset = -1.0f;
  EXPECT_EQ(GetAiCalibration(3, 0, &gain, &offset), ORVEX_ERR_NOT_OPEN);
  ASSERT_EQ(OpenDevice(0), ORVEX_OK);
  struct Bad {
    std::int32_t channel;
    bool nullGain, nullOffset;
  };
  for (const Bad bad : {Bad{-1, false, false}, Bad{8, false, false}, Bad{0, true, false}, Bad{0, false, true}}) {
    EXPECT_EQ(GetAiCalibration(0, bad.channel, bad.nullGain ? nullptr : &gain, bad.nullOffset ? nullptr : &offset),
              ORVEX_ERR_INVALID_ARGUMENT)
        << "channel " << bad.channel;
  }
  EXPECT_EQ(gain, -1.0f);
  ASSERT_EQ(GetAiCalibration(0, 7, &gain, &offset), ORVEX_OK);
  EXPECT_EQ(gain, 1.0f);
  EXPECT_EQ(offset, 0.0f);
  seam::SetChannelScale(0, 7, ChannelScale{10.0f, 1.0625f, -0.003f});
  ASSERT_EQ(GetAiCalibration(0, 7, &gain, &offset), ORVEX_OK);
  EXPECT_EQ(gain, 1.0625f);
  EXPECT_EQ(offset, -0.003f);
}

}  // namespace
}  // namespace orvex::testing
