// Virtual devices on shared time: an external reference of a given frequency, devices of one clock
// group (one error, one time line, fixed start offsets), and signals that are functions of the
// instant, all held against the truth of GetSimTriggerTime and GetSimSampleRate.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "sim_fixture.h"

namespace orvex::testing {
namespace {

std::int64_t RealtimeNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Truth {
  std::int64_t triggerNs = 0;
  double rate = 0.0;
  // The instant set n was sampled, in ns since 1970, as an offset from `from` (exact to well
  // below a nanosecond for the sets of a test).
  double SetFrom(std::int64_t from, std::int64_t n) const {
    return static_cast<double>(triggerNs - from) + static_cast<double>(n) * 1e9 / rate;
  }
};

Truth TruthOf(int device) {
  Truth truth;
  EXPECT_EQ(GetSimTriggerTime(device, &truth.triggerNs), ORVEX_OK);
  EXPECT_EQ(GetSimSampleRate(device, &truth.rate), ORVEX_OK);
  return truth;
}

class SharedClock : public SimDevices {
 protected:
  SharedClock() : SimDevices(3) {}

  // Opens index `device` on its device at `rate`, channel 0 only (the fewest records), an ideal
  // front end and a quiet input, and starts its reader; sampling starts with Start.
  static void Prepare(int device, double rate) {
    ASSERT_EQ(OpenDevice(device), ORVEX_OK);
    ASSERT_EQ(SetSimFrontEnd(device, 0, 1.0, 0.0), ORVEX_OK);
    ASSERT_EQ(SetSimSignal(device, 0, 0.0, 0.0, 0.0, 0.0), ORVEX_OK);
    ASSERT_EQ(SetChanSel(device, 0x01), ORVEX_OK);
    SetInternalRate(device, rate);
    ASSERT_EQ(StartRead(device), ORVEX_OK);
  }
  static void Start(int device) { ASSERT_EQ(SetTrig(device, 0, 1, 1), ORVEX_OK); }
  static void Stop(int device) { ASSERT_EQ(StopRead(device), ORVEX_OK); }
  static std::vector<float> Read(int device, int sets) {
    std::vector<float> block(static_cast<std::size_t>(sets));
    EXPECT_GE(GetAi(device, sets, 0x01, block.data(), 5000), 0);
    return block;
  }
};

TEST_F(SharedClock, BadArgumentsAreRefused) {
  double rate = 0.0;
  for (const int device : {-1, 3, 100}) {
    EXPECT_EQ(SetSimClockGroup(device, 1, 0), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SetSimExternalClock(device, 1e7), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SetSimSharedSignal(device, 0, ORVEX_SIM_SHARED_SINE, 1.0, 10.0, 0.0, 0), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(GetSimSampleRate(device, &rate), ORVEX_ERR_INVALID_ARGUMENT);
  }
  EXPECT_EQ(GetSimSampleRate(0, nullptr), ORVEX_ERR_INVALID_ARGUMENT);
  for (const int group : {-1, 65}) EXPECT_EQ(SetSimClockGroup(0, group, 0), ORVEX_ERR_INVALID_ARGUMENT);
  for (const std::int64_t offset : {std::int64_t{-1}, std::int64_t{10'000'000'001}}) {
    EXPECT_EQ(SetSimClockGroup(0, 1, offset), ORVEX_ERR_INVALID_ARGUMENT);
  }
  for (const double hz : {-1.0, 4.3e9, std::nan("")}) EXPECT_EQ(SetSimExternalClock(0, hz), ORVEX_ERR_INVALID_ARGUMENT);
  struct Signal {
    int channel, shape;
    double volts, hz, width;
  };
  const Signal bad[] = {
      {8, ORVEX_SIM_SHARED_SINE, 1.0, 10.0, 0.0},    {0, 4, 1.0, 10.0, 0.0},
      {0, -1, 1.0, 10.0, 0.0},                       {0, ORVEX_SIM_SHARED_SINE, 1.0, 0.0, 0.0},
      {0, ORVEX_SIM_SHARED_SINE, 1.0, 2e6, 0.0},     {0, ORVEX_SIM_SHARED_SINE, INFINITY, 10.0, 0.0},
      {0, ORVEX_SIM_SHARED_PULSES, 1.0, 10.0, 0.0},  {0, ORVEX_SIM_SHARED_SQUARE, 1.0, 10.0, 0.2},
      {0, ORVEX_SIM_SHARED_PULSES, 1.0, 10.0, NAN},
  };
  for (const Signal& s : bad) {
    SCOPED_TRACE(::testing::Message() << "channel " << s.channel << ", shape " << s.shape << ", " << s.volts << " V, "
                                      << s.hz << " Hz, width " << s.width);
    EXPECT_EQ(SetSimSharedSignal(0, s.channel, s.shape, s.volts, s.hz, s.width, 0), ORVEX_ERR_INVALID_ARGUMENT);
  }
  EXPECT_EQ(SetSimSharedSignal(0, 7, ORVEX_SIM_SHARED_NONE, NAN, -1.0, NAN, 0), ORVEX_OK);
}

// The device samples at what its synthesizer makes of the reference at its input: the rate the
// library reports when SetClockSource names that reference, another one when it does not, none
// without a reference, and its error on top.
TEST_F(SharedClock, AnExternalReferenceDrivesTheSampleClockAtItsFrequency) {
  ASSERT_EQ(OpenDevice(0), ORVEX_OK);
  struct Case {
    std::uint32_t told;  // the frequency SetClockSource names
    double atInput;      // the frequency at the device's input
    double ppm;
  };
  for (const Case& c : {Case{10'000'000, 10e6, 0.0}, Case{12'288'000, 12.288e6, 0.0}, Case{10'000'000, 50e6, 0.0},
                        Case{10'000'000, 10e6, -120.0}}) {
    SCOPED_TRACE(::testing::Message() << "told " << c.told << " Hz, " << c.atInput << " Hz at the input, " << c.ppm
                                      << " ppm");
    ASSERT_EQ(SetSimExternalClock(0, c.atInput), ORVEX_OK);
    ASSERT_EQ(SetSimClockError(0, c.ppm), ORVEX_OK);
    ASSERT_EQ(SetClockSource(0, ORVEX_CLOCK_EXTERNAL, c.told), ORVEX_OK);
    double achieved = 0.0, rate = 0.0;
    ASSERT_EQ(SetSampleRate(0, 48'000.0, &achieved), ORVEX_OK);
    ASSERT_EQ(GetSimSampleRate(0, &rate), ORVEX_OK);
    EXPECT_NEAR(rate, achieved * (c.atInput / c.told) * (1.0 + c.ppm * 1e-6), achieved * 1e-12);
  }
  // The internal clock does not look at the input; changing the input while the external clock
  // is selected changes the rate at once.
  ASSERT_EQ(SetSimClockError(0, 0.0), ORVEX_OK);
  ASSERT_EQ(SetSimExternalClock(0, 10e6), ORVEX_OK);
  double achieved = 0.0, rate = 0.0;
  ASSERT_EQ(SetSampleRate(0, 48'000.0, &achieved), ORVEX_OK);
  ASSERT_EQ(SetSimExternalClock(0, 20e6), ORVEX_OK);
  ASSERT_EQ(GetSimSampleRate(0, &rate), ORVEX_OK);
  EXPECT_NEAR(rate, 2.0 * achieved, 1e-6);
  ASSERT_EQ(SetClockSource(0, ORVEX_CLOCK_INTERNAL, 0), ORVEX_OK);
  ASSERT_EQ(SetSampleRate(0, 48'000.0, &achieved), ORVEX_OK);
  ASSERT_EQ(GetSimSampleRate(0, &rate), ORVEX_OK);
  EXPECT_NEAR(rate, achieved, 1e-6);
  // Nothing at the input: the external clock gives no sample, so a stream on it gives no set.
  ASSERT_EQ(SetSimExternalClock(0, 0.0), ORVEX_OK);
  ASSERT_EQ(SetClockSource(0, ORVEX_CLOCK_EXTERNAL, 10'000'000), ORVEX_OK);
  ASSERT_EQ(GetSimSampleRate(0, &rate), ORVEX_OK);
  EXPECT_EQ(rate, 0.0);
  ASSERT_EQ(StartRead(0), ORVEX_OK);
  ASSERT_EQ(SetTrig(0, 0, 1, 1), ORVEX_OK);
  std::vector<float> block(8 * 10);
  EXPECT_EQ(GetAi(0, 10, 0xFF, block.data(), 100), ORVEX_ERR_TIMEOUT);
}

// Members of a group share one error and start on one time line: started together, they sample
// exactly their offsets apart (on the group's clock), again after every restart; a member whose
// start comes after its place on the line joins the grid whole sample periods later.
TEST_F(SharedClock, MembersOfAGroupShareTheErrorAndStartTheirOffsetsApart) {
  constexpr double kRate = 20'000.0;
  constexpr double kPpm = 180.0;
  constexpr std::int64_t kOffsetNs = 50'000'000 + 12'345;  // 50 ms and a quarter of a period
  ASSERT_EQ(SetSimClockError(2, -40.0), ORVEX_OK);        // its own error, until it joins
  ASSERT_EQ(SetSimClockGroup(0, 1, 0), ORVEX_OK);
  ASSERT_EQ(SetSimClockGroup(1, 1, kOffsetNs), ORVEX_OK);
  ASSERT_EQ(SetSimClockError(1, kPpm), ORVEX_OK);  // the group's: device 0's too
  ASSERT_EQ(SetSimClockGroup(2, 1, 0), ORVEX_OK);
  for (int device = 0; device < 3; ++device) Prepare(device, kRate);
  for (int device = 0; device < 3; ++device) {
    double rate = 0.0;
    ASSERT_EQ(GetSimSampleRate(device, &rate), ORVEX_OK);
    EXPECT_DOUBLE_EQ(rate, kRate * (1.0 + kPpm * 1e-6)) << "device " << device;
  }
  const double trueOffsetNs = static_cast<double>(kOffsetNs) / (1.0 + kPpm * 1e-6);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first start" : "after a restart");
    if (round > 0) {
      for (int device = 0; device < 3; ++device) Stop(device);
      for (int device = 0; device < 3; ++device) ASSERT_EQ(StartRead(device), ORVEX_OK);
    }
    Start(0);
    Start(1);
    Read(1, 100);  // device 1 samples once its place on the line has come
    Start(2);      // long after its place (offset 0): on the grid, whole periods later
    Read(2, 10);
    const Truth first = TruthOf(0), second = TruthOf(1), late = TruthOf(2);
    EXPECT_NEAR(static_cast<double>(second.triggerNs - first.triggerNs), trueOffsetNs, 2.0);
    const double periodsLate = static_cast<double>(late.triggerNs - first.triggerNs) * 1e-9 * late.rate;
    EXPECT_GE(periodsLate, kRate * 0.05 - 1.0);
    EXPECT_NEAR(periodsLate, std::round(periodsLate), 1e-4) << "not on the group's grid";
  }
  // Leaving the group gives the device its own error back.
  ASSERT_EQ(SetSimClockGroup(2, 0, 0), ORVEX_OK);
  double rate = 0.0;
  ASSERT_EQ(GetSimSampleRate(2, &rate), ORVEX_OK);
  EXPECT_DOUBLE_EQ(rate, kRate * (1.0 + kPpm * 1e-6)) << "still sampling: the running clock goes on";
  Stop(2);
  ASSERT_EQ(GetSimSampleRate(2, &rate), ORVEX_OK);
  EXPECT_DOUBLE_EQ(rate, kRate * (1.0 - 40e-6));
}

// A member that is unplugged no longer holds the group's line: the next member to start is the
// first again and starts at once, not on the line of a device that is gone.
TEST_F(SharedClock, AnUnpluggedMemberLeavesTheGroupsLine) {
  ASSERT_EQ(SetSimClockGroup(0, 3, 0), ORVEX_OK);
  ASSERT_EQ(SetSimClockGroup(1, 3, 900'000'000), ORVEX_OK);  // 0.9 s after device 0 on the line
  Prepare(0, 10'000.0);
  Prepare(1, 10'000.0);
  Start(0);
  ASSERT_EQ(UnplugSimDevice(0), ORVEX_OK);
  const std::int64_t before = RealtimeNowNs();
  Start(1);
  EXPECT_LT(TruthOf(1).triggerNs - before, 100'000'000);
}

// A signal on shared time is a function of the instant alone: every set of every device, whatever
// its rate, error and start, reads it as it stood when the set was sampled.
TEST_F(SharedClock, ASignalOnSharedTimeIsReadAtEachSetsTrueInstant) {
  const std::int64_t origin = RealtimeNowNs();
  constexpr double kHz = 50.0, kWidth = 0.004, kVolts = 4.0;
  const double rates[] = {20'000.0, 31'250.0, 20'000.0};
  ASSERT_EQ(SetSimClockError(1, 250.0), ORVEX_OK);
  ASSERT_EQ(SetSimClockGroup(2, 7, 0), ORVEX_OK);  // its own line, with an error of its own
  ASSERT_EQ(SetSimClockError(2, -90.0), ORVEX_OK);
  for (int device = 0; device < 3; ++device) {
    Prepare(device, rates[device]);
    ASSERT_EQ(SetSimSharedSignal(device, 0, ORVEX_SIM_SHARED_SQUARE, kVolts, kHz, kWidth, origin), ORVEX_OK);
  }
  for (int device = 0; device < 3; ++device) Start(device);
  for (int device = 0; device < 3; ++device) {
    SCOPED_TRACE(::testing::Message() << "device " << device);
    const int sets = static_cast<int>(rates[device] * 0.2);  // ten pulses
    const std::vector<float> block = Read(device, sets);
    const Truth truth = TruthOf(device);
    int high = 0, mismatched = 0;
    for (int n = 0; n < sets; ++n) {
      const double sinceOrigin = truth.SetFrom(origin, n) * 1e-9;
      const double intoPeriod = (sinceOrigin * kHz - std::floor(sinceOrigin * kHz)) / kHz;
      if (std::fabs(intoPeriod - kWidth) < 1e-9 || intoPeriod < 1e-9 || 1.0 / kHz - intoPeriod < 1e-9) continue;
      const bool expectHigh = intoPeriod < kWidth;
      high += expectHigh ? 1 : 0;
      if ((block[static_cast<std::size_t>(n)] > kVolts / 2) != expectHigh) ++mismatched;
    }
    EXPECT_EQ(mismatched, 0);
    EXPECT_NEAR(high, sets * kWidth * kHz, 10.0 * 2);
  }
  // A sine and the raised-cosine pulses, value for value.
  for (int device = 0; device < 2; ++device) Stop(device);
  ASSERT_EQ(SetSimSharedSignal(0, 0, ORVEX_SIM_SHARED_SINE, kVolts, 333.0, 0.0, origin), ORVEX_OK);
  ASSERT_EQ(SetSimSharedSignal(1, 0, ORVEX_SIM_SHARED_PULSES, kVolts, kHz, kWidth, origin + 1'234'567), ORVEX_OK);
  for (int device = 0; device < 2; ++device) {
    ASSERT_EQ(StartRead(device), ORVEX_OK);
    Start(device);
  }
  for (int device = 0; device < 2; ++device) {
    SCOPED_TRACE(::testing::Message() << "device " << device);
    const int sets = static_cast<int>(rates[device] * 0.1);
    const std::vector<float> block = Read(device, sets);
    const Truth truth = TruthOf(device);
    double worst = 0.0;
    for (int n = 0; n < sets; ++n) {
      double expected = 0.0;
      if (device == 0) {
        expected = kVolts * std::sin(2.0 * std::numbers::pi * 333.0 * truth.SetFrom(origin, n) * 1e-9);
      } else {
        const double sinceOrigin = truth.SetFrom(origin + 1'234'567, n) * 1e-9;
        const double intoPeriod = (sinceOrigin * kHz - std::floor(sinceOrigin * kHz)) / kHz;
        if (intoPeriod < kWidth) expected = kVolts * 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * intoPeriod / kWidth));
      }
      worst = std::max(worst, std::fabs(block[static_cast<std::size_t>(n)] - expected));
    }
    EXPECT_LT(worst, 5e-6) << "a code step is 1.2 uV";
  }
}

}  // namespace
}  // namespace orvex::testing
