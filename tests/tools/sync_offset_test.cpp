// The offset between two placements of one sync signal: synthetic series of known shape, rate
// and offset, and two virtual devices fed one signal on shared time, against their truth.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "orvex.h"
#include "orvex_sim.h"
#include "sync_offset.h"

namespace orvex::tool {
namespace {

using Outcome = SyncOffset::Outcome;

constexpr std::int64_t kEpochNs = 1'700'000'000'000'000'000;

enum class Shape { kPulses, kSquare, kSine };

// A signal of true time (ns from kEpochNs): a raised-cosine pulse of `widthNs` or a square of
// that width every `periodNs`, or a sine of that period; first pulse at `originNs`.
struct Signal {
  Shape shape = Shape::kPulses;
  double widthNs = 100e3;
  double periodNs = 20e6;
  double originNs = 3.3e6;
  double At(double ns) const {
    const double x = ns - originNs;
    if (shape == Shape::kSine) return std::sin(2.0 * std::numbers::pi * x / periodNs);
    const double into = x - std::floor(x / periodNs) * periodNs;
    if (into >= widthNs) return 0.0;
    return shape == Shape::kSquare ? 1.0 : 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * into / widthNs));
  }
};

// `count` sets at `rate` of `signal` from true instant `firstTrueNs`, placed `placementErrorNs`
// later than they were sampled, with Gaussian noise and every set of [lostFrom, lostTo) lost.
struct Sampled {
  std::vector<float> values;
  PlacedSeries placed;
};

Sampled Sample(const Signal& signal, double rate, std::size_t count, double firstTrueNs, double placementErrorNs,
               double noise = 0.0, std::size_t lostFrom = 0, std::size_t lostTo = 0) {
  Sampled sampled;
  std::mt19937 random(7);
  std::normal_distribution<double> gaussian(0.0, noise > 0.0 ? noise : 1.0);
  for (std::size_t i = 0; i < count; ++i) {
    double value = 0.25 + signal.At(firstTrueNs + static_cast<double>(i) * 1e9 / rate);
    if (noise > 0.0) value += gaussian(random);
    sampled.values.push_back(i >= lostFrom && i < lostTo ? NAN : static_cast<float>(value));
  }
  sampled.placed = {sampled.values.data(), count, kEpochNs + std::llround(firstTrueNs + placementErrorNs), rate};
  return sampled;
}

TEST(SyncOffset, FindsTheOffsetToAFractionOfASample) {
  struct Case {
    const char* what;
    Signal signal;
    double otherRate;
    double offsetNs;       // the other's placement error less the reference's
    double noise = 0.0;
    double spanNs = 2e6;
    std::size_t lostFrom = 0, lostTo = 0;
    double resolution = 0.1;  // the bound stated, in reference samples, noise aside
  };
  // The reference: 100 kS/s (10 us a sample), 0.2 s from 1 ms.
  const Case cases[] = {
      {"pulses 10 samples wide, a quarter sample", {}, 1e5, 2'500.0},
      {"pulses 10 samples wide, 77.31 samples late", {}, 1e5, 773'100.0},
      {"pulses 10 samples wide, 41.6 samples early", {}, 1e5, -416'000.0},
      {"pulses 5 samples wide, 0.4 samples", {Shape::kPulses, 50e3}, 1e5, 4'000.0},
      {"pulses 2.5 samples wide: told to a sample", {Shape::kPulses, 25e3}, 1e5, 4'000.0, 0.0, 2e6, 0, 0, 1.0},
      {"pulses 100 samples wide, 0.63 samples", {Shape::kPulses, 1e6}, 1e5, 6'300.0},
      {"a sine of 4 ms, 0.81 samples", {Shape::kSine, 0.0, 4e6}, 1e5, -8'100.0, 0.0, 1.5e6},
      {"the other at 50 kS/s: a tenth of its sample", {Shape::kPulses, 200e3}, 5e4, 13'700.0, 0.0, 2e6, 0, 0, 0.2},
      {"the other at 200 ppm more", {}, 1e5 * 1.0002, 5'200.0},
      {"a span of 60 ms, searched coarse first", {Shape::kPulses, 100e3, 200e6}, 1e5, 23'456'700.0, 0.0, 60e6},
      {"a span of 0.4 s, 0.3 s off", {Shape::kPulses, 100e3, 2e9}, 1e5, 300'012'300.0, 0.0, 400e6},
      {"sets of the other lost on a pulse's flank", {}, 1e5, 3'300.0, 0.0, 2e6, 1'700, 1'732},
      {"noise of 1 % of the pulse", {}, 1e5, 1'900.0, 0.01},
      {"a square: its edges are seen to a sample", {Shape::kSquare, 2e6, 20e6, 3.3037e6}, 1e5, 4'400.0, 0.0, 2e6, 0, 0,
       1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Sampled reference = Sample(c.signal, 1e5, 20'000, 1e6, 0.0, c.noise / 2);
    // The other starts 0.31 ms later by the true clock and holds a little more, so that the
    // reference's window lies within it.
    const Sampled other = Sample(c.signal, c.otherRate, static_cast<std::size_t>(0.21 * c.otherRate), 0.69e6,
                                 c.offsetNs, c.noise / 2, c.lostFrom, c.lostTo);
    const SyncOffset found = MeasureSyncOffset(reference.placed, other.placed, c.spanNs);
    ASSERT_EQ(found.outcome, Outcome::kFound);
    EXPECT_GT(found.correlation, 0.8);
    EXPECT_NEAR(found.offsetNs, c.offsetNs, found.boundNs);
    EXPECT_GE(found.boundNs, c.resolution * 1e4);
    EXPECT_LT(found.boundNs, (c.resolution * 1.1 + (c.noise > 0 ? 0.3 : 0.0)) * 1e4);
  }
}

TEST(SyncOffset, SaysWhenNoOffsetCanBeTold) {
  const Signal pulses;
  const Sampled reference = Sample(pulses, 1e5, 20'000, 1e6, 0.0);
  const Sampled other = Sample(pulses, 1e5, 21'000, 0.69e6, 1'500e3);
  Signal wide = pulses;
  wide.widthNs = 2e6;
  const Sampled wideReference = Sample(wide, 1e5, 20'000, 1e6, 0.0);
  const Sampled wideOther = Sample(wide, 1e5, 21'000, 0.69e6, 1'500e3);
  Signal flat = pulses;
  flat.widthNs = 0.0;
  const Sampled quiet = Sample(flat, 1e5, 21'000, 0.69e6, 0.0);
  const Sampled noise = Sample(flat, 1e5, 21'000, 0.69e6, 0.0, 0.1);
  Signal often = pulses;
  often.periodNs = 1e6;  // a pulse every 1 ms: every 1 ms of the span fits
  const Sampled oftenReference = Sample(often, 1e5, 20'000, 1e6, 0.0);
  const Sampled oftenOther = Sample(often, 1e5, 21'000, 0.69e6, 0.0);
  struct Case {
    const char* what;
    const PlacedSeries& reference;
    const PlacedSeries& other;
    double spanNs;
    Outcome outcome;
  };
  const PlacedSeries tooShort{reference.values.data(), 5, reference.placed.firstNs, 1e5};
  const Case cases[] = {
      {"the other is flat", reference.placed, quiet.placed, 2e6, Outcome::kNoSignal},
      {"the other is noise", reference.placed, noise.placed, 2e6, Outcome::kNoSignal},
      {"the other is noise, in a span of 0.5 ms", reference.placed, noise.placed, 0.5e6, Outcome::kNoSignal},
      {"five sets", tooShort, other.placed, 2e6, Outcome::kNoSignal},
      {"no span", reference.placed, other.placed, 0.0, Outcome::kNoSignal},
      {"pulses every 1 ms in a span of 2 ms", oftenReference.placed, oftenOther.placed, 2e6, Outcome::kAmbiguous},
      {"1.5 ms off in a span of 1 ms", reference.placed, other.placed, 1e6, Outcome::kNoSignal},
      {"pulses of 2 ms 1.5 ms off in a span of 1 ms", wideReference.placed, wideOther.placed, 1e6,
       Outcome::kBeyondSpan},
      {"1.5 ms off in a span of 2 ms", reference.placed, other.placed, 2e6, Outcome::kFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MeasureSyncOffset(c.reference, c.other, c.spanNs).outcome, c.outcome);
  }
}

// Two virtual devices at different rates, one of them 200 ppm fast, fed one pulse train on
// shared time, the second's 0.4321 ms later: placed by their true instants
// (GetSimTriggerTime + n / GetSimSampleRate) the offset is that delay; placed by their stamps,
// it is the delay plus how much later the second's stamps run than the first's, which the truth
// tells too.
TEST(SyncOffset, MeasuresVirtualDevicesFedOneSignal) {
  constexpr double kRates[2] = {100000.0, 40000.0};
  constexpr std::int64_t kDelayNs = 432'100;
  constexpr int kSets[2] = {30'000, 12'000};  // 0.3 s
  ASSERT_EQ(UseSimulatedDevices(2), ORVEX_OK);
  const std::int64_t originNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<float> values[2];
  std::int64_t stampNs[2] = {}, triggerNs[2] = {};
  double trueRate[2] = {};
  for (int device = 0; device < 2; ++device) {
    double achieved = 0.0;
    ASSERT_EQ(OpenDevice(device), ORVEX_OK);
    ASSERT_EQ(SetChanSel(device, 0x01), ORVEX_OK);
    ASSERT_EQ(SetClockSource(device, ORVEX_CLOCK_INTERNAL, 0), ORVEX_OK);
    ASSERT_EQ(SetSampleRate(device, kRates[device], &achieved), ORVEX_OK);
    ASSERT_EQ(SetSimClockError(device, device == 1 ? 200.0 : 0.0), ORVEX_OK);
    ASSERT_EQ(SetSimSharedSignal(device, 0, ORVEX_SIM_SHARED_PULSES, 2.0, 20.0, 200e-6,
                                 originNs + (device == 1 ? kDelayNs : 0)),
              ORVEX_OK);
    ASSERT_EQ(StartRead(device), ORVEX_OK);
  }
  for (int device = 0; device < 2; ++device) {
    ASSERT_EQ(SetTrig(device, 0, 1, 1), ORVEX_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // independent starts
  }
  // Read in blocks of 0.05 s; the stamps are taken from the third block on, when they have
  // settled (the first rest on the stream's first arrivals).
  for (int device = 0; device < 2; ++device) {
    values[device].resize(static_cast<std::size_t>(kSets[device]));
    const int block = kSets[device] / 6;
    for (int first = 0; first < kSets[device]; first += block) {
      std::int64_t firstSet = -1, timeNs = 0;
      ASSERT_GE(GetAiStamped(device, block, 0x01, values[device].data() + first, 5000, &firstSet, &timeNs), 0);
      ASSERT_EQ(firstSet, first);
      if (first == 2 * block) stampNs[device] = timeNs;
    }
    ASSERT_EQ(GetSimTriggerTime(device, &triggerNs[device]), ORVEX_OK);
    ASSERT_EQ(GetSimSampleRate(device, &trueRate[device]), ORVEX_OK);
    // Where the stamp of that block puts set 0.
    stampNs[device] -= std::llround(2 * block * 1e9 / trueRate[device]);
    EXPECT_EQ(GetSimDroppedSets(device), 0);
  }
  for (int device = 0; device < 2; ++device) CloseDevice(device);
  ASSERT_EQ(UseSimulatedDevices(0), ORVEX_OK);

  // The reference: 0.2 s from 0.05 s in; the other whole.
  const PlacedSeries byTruth[2] = {
      {values[0].data() + 5'000, 20'000, triggerNs[0] + std::llround(5'000 * 1e9 / trueRate[0]), trueRate[0]},
      {values[1].data(), values[1].size(), triggerNs[1], trueRate[1]}};
  const SyncOffset truly = MeasureSyncOffset(byTruth[0], byTruth[1], 2e6);
  ASSERT_EQ(truly.outcome, Outcome::kFound);
  EXPECT_NEAR(truly.offsetNs, static_cast<double>(kDelayNs), truly.boundNs);
  EXPECT_LT(truly.boundNs, 0.15 * 1e9 / kRates[1]);  // a tenth of the slower one's sample, and the noise

  // Placed by their stamps at 0.1 s, at their true rates (as a time table of stamps follows them).
  const PlacedSeries byStamps[2] = {
      {values[0].data() + 5'000, 20'000, stampNs[0] + std::llround(5'000 * 1e9 / trueRate[0]), trueRate[0]},
      {values[1].data(), values[1].size(), stampNs[1], trueRate[1]}};
  const double stampsLaterNs = static_cast<double>((stampNs[1] - triggerNs[1]) - (stampNs[0] - triggerNs[0]));
  const SyncOffset stamped = MeasureSyncOffset(byStamps[0], byStamps[1], 2e6);
  ASSERT_EQ(stamped.outcome, Outcome::kFound);
  EXPECT_NEAR(stamped.offsetNs, static_cast<double>(kDelayNs) + stampsLaterNs, stamped.boundNs);
}

}  // namespace
}  // namespace orvex::tool
