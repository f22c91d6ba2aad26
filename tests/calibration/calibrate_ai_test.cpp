// CalibrateAi against virtual devices with known front-end errors and reference voltages.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "calibration_math.h"
#include "capacities.h"
#include "sim_fixture.h"
#include "testing/seam.h"

namespace orvex::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// References that differ from the nominal 10, 1 and 0.1 V, so a calibration that scaled to the
// nominal value would be off by 1 to 3 %.
constexpr float kReference10 = 9.9f;
constexpr float kReference1 = 0.98f;
constexpr float kReference01 = 0.097f;

// Errors of up to 0.7 % and 0.7 mV, small enough that the reference still reads inside every range.
double FrontEndGain(int channel) { return 1.0 + 0.002 * (channel - 3.5); }
double FrontEndOffset(int channel) { return 0.0002 * (channel - 3.5); }

class CalibrateAiTest : public SimDevices {
 protected:
  void SetUp() override {
    SimDevices::SetUp();
    ASSERT_EQ(SetSimCalReference(0, kReference10, kReference1, kReference01), ORVEX_OK);
    for (int channel = 0; channel < kChannels; ++channel) {
      ASSERT_EQ(SetSimFrontEnd(0, channel, FrontEndGain(channel), FrontEndOffset(channel)), ORVEX_OK);
    }
    OpenAtRate(0, 50'000.0);  // reads the references; a pass is 5,000 sets, a tenth of a second
  }

  static void SetRate(double rate) { SetInternalRate(0, rate); }

  static ChannelScale Scale(int channel) { return seam::SettingsOf(0).scales[channel]; }

  // The mean reading of every channel's DC input over `sets` sample sets, as an application
  // acquires after calibrating.
  std::array<double, kChannels> MeanReadings(int sets = 2000) {
    std::array<double, kChannels> means{};
    std::vector<float> samples(static_cast<std::size_t>(sets) * kChannels);
    EXPECT_EQ(SetInputSignal(0, 255, 0), ORVEX_OK);
    EXPECT_EQ(SetTrig(0, 0, 1, 0), ORVEX_OK);
    EXPECT_EQ(SetChanSel(0, 0xFF), ORVEX_OK);
    EXPECT_EQ(StartRead(0), ORVEX_OK);
    EXPECT_EQ(SetTrig(0, 0, 1, 1), ORVEX_OK);
    EXPECT_GE(GetAi(0, sets, 0xFF, samples.data(), 2000), 0);
    EXPECT_EQ(StopRead(0), ORVEX_OK);
    for (int channel = 0; channel < kChannels; ++channel) {
      for (int at = 0; at < sets; ++at) means[channel] += samples[static_cast<std::size_t>(channel * sets + at)];
      means[channel] /= sets;
    }
    return means;
  }

  std::vector<Bytes> PacketsSince(std::size_t first) {
    std::vector<Bytes> packets = CommandPackets(0);
    return {packets.begin() + static_cast<std::ptrdiff_t>(first), packets.end()};
  }

  void MarkCorrections(float gain, float offset) {
    for (int channel = 0; channel < kChannels; ++channel) {
      seam::SetChannelScale(0, channel, {Scale(channel).range, gain, offset});
    }
  }

  void ExpectUncorrected(std::uint8_t mask) {
    for (int channel = 0; channel < kChannels; ++channel) {
      if ((mask & (1u << channel)) == 0) continue;
      EXPECT_EQ(Scale(channel).gain, 1.0f) << channel;
      EXPECT_EQ(Scale(channel).offset, 0.0f) << channel;
    }
  }
};

TEST_F(CalibrateAiTest, BringsKnownInputsToTheirTrueVolts) {
  struct Case {
    std::int32_t selector;
    float range;
  };
  for (const Case& test : {Case{255, 10.0f}, Case{3, 10.0f}, Case{5, 1.0f}, Case{6, 0.1f}}) {
    SCOPED_TRACE(::testing::Message() << "selector " << test.selector << ", range " << test.range);
    ASSERT_EQ(SetOrvexAiRange(0, 255, 10.0f), ORVEX_OK);
    ASSERT_EQ(SetOrvexAiRange(0, test.selector, test.range), ORVEX_OK);
    std::array<double, kChannels> trueVolts{};
    for (int channel = 0; channel < kChannels; ++channel) {
      const double range = Scale(channel).range;
      trueVolts[channel] = range * (-0.6 + 0.17 * channel);
      ASSERT_EQ(SetSimSignal(0, channel, trueVolts[channel], 0.0, 0.0, range * 5e-5), ORVEX_OK);
    }
    MarkCorrections(1.0f, 0.0f);

    ASSERT_EQ(CalibrateAi(0, test.selector), ORVEX_OK);
    const std::array<double, kChannels> readings = MeanReadings();
    for (int channel = 0; channel < kChannels; ++channel) {
      const bool calibrated = test.selector == 255 || test.selector == channel;
      const double range = Scale(channel).range;
      if (calibrated) {
        EXPECT_NEAR(readings[channel], trueVolts[channel], range * 2e-5) << "channel " << channel;
      } else {  // untouched: still shows its front-end error
        EXPECT_EQ(Scale(channel).gain, 1.0f) << "channel " << channel;
        EXPECT_NEAR(readings[channel], FrontEndGain(channel) * trueVolts[channel] + FrontEndOffset(channel),
                    range * 2e-5)
            << "channel " << channel;
      }
    }
  }
}

TEST_F(CalibrateAiTest, SendsBothPassesInOrderAndLeavesTheDeviceQuiet) {
  struct Case {
    std::int32_t selector;
    std::uint8_t mask;
    std::uint8_t sourceCode;
    std::int32_t result;
  };
  // All channels take channel 0's reference, here 10 V although channel 1 is on the 1 V range
  // (where it clips, so that channel cannot be calibrated); the zero pass grounds channel 7 also
  // when channel 0 is calibrated.
  ASSERT_EQ(SetOrvexAiRange(0, 1, 1.0f), ORVEX_OK);
  for (const Case& test : {Case{255, 0xFF, 0x00, ORVEX_ERR_CALIBRATION}, Case{0, 0x01, 0x05, ORVEX_OK}}) {
    SCOPED_TRACE(::testing::Message() << "selector " << test.selector);
    if (test.selector == 0) {
      ASSERT_EQ(SetOrvexAiRange(0, 0, 1.0f), ORVEX_OK);
    }
    const std::size_t before = CommandPackets(0).size();
    ASSERT_EQ(CalibrateAi(0, test.selector), test.result);
    const std::uint8_t m = test.mask;
    const std::vector<Bytes> expected = {
        {0x0A, test.sourceCode},
        {0x02, 0xFF, 0x03}, {0x07, m}, {0x02, m, 0x02}, {0x05, 0x10}, {0x05, 0x11},
        {0x06, 0x01}, {0x08, 0x01}, {0x05, 0x10}, {0x08, 0x01},
        {0x02, 0xFF, 0x03}, {0x07, m}, {0x02, 0x80, 0x03}, {0x05, 0x10}, {0x05, 0x11},
        {0x06, 0x01}, {0x08, 0x01}, {0x05, 0x10}, {0x08, 0x01}};
    EXPECT_EQ(PacketsSince(before), expected);
    EXPECT_EQ(seam::SettingsOf(0).channelMask, test.mask);
    EXPECT_EQ(StopRead(0), ORVEX_ERR_NOT_READING);
    float sample = 0.0f;
    EXPECT_EQ(GetAi(0, 1, test.mask, &sample, 0), ORVEX_ERR_TIMEOUT);  // rings empty
  }
}

TEST_F(CalibrateAiTest, RefusesClosedIndexesAndBadArgumentsWithoutSending) {
  struct Case {
    std::int32_t index;
    std::int32_t selector;
    float channelRange;  // of the selected channel (channel 0 for 255)
    std::int32_t result;
  };
  for (const Case& test : {Case{1, 255, 10.0f, ORVEX_ERR_NOT_OPEN}, Case{128, 0, 10.0f, ORVEX_ERR_NOT_OPEN},
                           Case{-1, 0, 10.0f, ORVEX_ERR_NOT_OPEN}, Case{0, 8, 10.0f, ORVEX_ERR_INVALID_ARGUMENT},
                           Case{0, -1, 10.0f, ORVEX_ERR_INVALID_ARGUMENT},
                           Case{0, 254, 10.0f, ORVEX_ERR_INVALID_ARGUMENT},
                           Case{0, 2, 0.01f, ORVEX_ERR_INVALID_ARGUMENT},
                           Case{0, 255, 5.0f, ORVEX_ERR_INVALID_ARGUMENT}}) {
    SCOPED_TRACE(::testing::Message() << "index " << test.index << ", selector " << test.selector);
    const int channel = test.selector >= 0 && test.selector <= 7 ? test.selector : 0;
    seam::SetChannelScale(0, channel, {test.channelRange, 1.0f, 0.0f});
    MarkCorrections(1.5f, 0.25f);
    const int logBefore = GetSimCommandLog(0, nullptr, 0);
    EXPECT_EQ(CalibrateAi(test.index, test.selector), test.result);
    EXPECT_EQ(GetSimCommandLog(0, nullptr, 0), logBefore);
    EXPECT_EQ(Scale(channel).gain, 1.5f);
    EXPECT_EQ(Scale(channel).offset, 0.25f);
    seam::SetChannelScale(0, channel, {10.0f, 1.5f, 0.25f});
  }
}

TEST_F(CalibrateAiTest, TimesOutOnAnUnpluggedDeviceAndLeavesChannelsUncorrected) {
  MarkCorrections(1.5f, 0.25f);
  ASSERT_EQ(UnplugSimDevice(0), ORVEX_OK);
  EXPECT_EQ(CalibrateAi(0, 255), ORVEX_ERR_TIMEOUT);
  ExpectUncorrected(0xFF);
  EXPECT_EQ(StopRead(0), ORVEX_ERR_NOT_READING);
}

TEST_F(CalibrateAiTest, UnusableMeansLeaveTheirChannelsUncorrected) {
  // A channel whose front end passes nothing reads its offset in both passes.
  ASSERT_EQ(SetSimFrontEnd(0, 4, 0.0, 0.003), ORVEX_OK);
  MarkCorrections(1.5f, 0.25f);
  EXPECT_EQ(CalibrateAi(0, 255), ORVEX_ERR_CALIBRATION);
  ExpectUncorrected(0x10);
  EXPECT_NEAR(Scale(3).gain, 1.0 / FrontEndGain(3), 1e-5);  // the others are calibrated
  EXPECT_NEAR(Scale(3).offset, -FrontEndOffset(3) / FrontEndGain(3), 1e-5);

  // A front end that drives the reference past full scale clips: its gain cannot be measured.
  ASSERT_EQ(SetSimFrontEnd(0, 4, 1.02, 0.0), ORVEX_OK);
  MarkCorrections(1.5f, 0.25f);
  EXPECT_EQ(CalibrateAi(0, 255), ORVEX_ERR_CALIBRATION);
  ExpectUncorrected(0x10);

  // Below 10 S/s a pass has no samples at all.
  SetRate(5.0);
  MarkCorrections(1.5f, 0.25f);
  EXPECT_EQ(CalibrateAi(0, 2), ORVEX_ERR_CALIBRATION);
  ExpectUncorrected(0x04);
}

TEST(CalibrateAiReference, AReferenceOfZeroVoltsGivesEqualMeans) {
  CloseAllIndexes();
  ASSERT_EQ(UseSimulatedDevices(1), ORVEX_OK);
  ASSERT_EQ(SetSimCalReference(0, 0.0f, 0.0f, 0.0f), ORVEX_OK);
  OpenAtRate(0, 50'000.0);
  EXPECT_EQ(CalibrateAi(0, 255), ORVEX_ERR_CALIBRATION);
  for (int channel = 0; channel < kChannels; ++channel) {
    EXPECT_EQ(seam::SettingsOf(0).scales[channel].gain, 1.0f);
    EXPECT_EQ(seam::SettingsOf(0).scales[channel].offset, 0.0f);
  }
  CloseAllIndexes();
  UseSimulatedDevices(0);
}

// A device at its power-on defaults reads every reference inside the converter's span: all eight
// channels calibrate on every range, to the inverse of the default front-end gain.
TEST(CalibrateAiDefaults, ADefaultDeviceCalibratesEveryChannelOnEveryRange) {
  CloseAllIndexes();
  ASSERT_EQ(UseSimulatedDevices(1), ORVEX_OK);
  OpenAtRate(0, 20'000.0);
  for (const float range : {10.0f, 1.0f, 0.1f}) {
    SCOPED_TRACE(::testing::Message() << "range " << range);
    ASSERT_EQ(SetOrvexAiRange(0, 255, range), ORVEX_OK);
    EXPECT_EQ(CalibrateAi(0, 255), ORVEX_OK);
    for (int channel = 0; channel < kChannels; ++channel) {
      EXPECT_NEAR(seam::SettingsOf(0).scales[channel].gain, 1.0 / (1.0 + 0.0004 * (channel - 3.5)), 2e-5)
          << channel;
    }
  }
  CloseAllIndexes();
  UseSimulatedDevices(0);
}

// Eight channels at 2 MS/s would need 200,000 samples each, far more than the buffer holds.
TEST_F(CalibrateAiTest, HighRatesCalibrateWithinTheBuffer) {
  SetRate(2'000'000.0);
  EXPECT_EQ(SamplesPerPass(seam::SettingsOf(0).sampleRate, kChannels), kCalibrationBufferLength / kChannels);
  ASSERT_EQ(CalibrateAi(0, 255), ORVEX_OK);
  for (int channel = 0; channel < kChannels; ++channel) {
    EXPECT_NEAR(Scale(channel).gain, 1.0 / FrontEndGain(channel), 1e-5) << channel;
  }
}

// Under load: a bus stall during a pass, and a device that sampled before the calibration (an
// acquisition running when CalibrateAi is called), whose FIFO holds sets of the inputs as they
// were. A pass measures what arrived in it alone; a pass whose sets do not come in time answers
// ORVEX_ERR_TIMEOUT and leaves the channels uncorrected.
TEST_F(CalibrateAiTest, MeasuresOverWhatArrivedInItsPassUnderLoad) {
  enum class Load { kNone, kStallInReferencePass, kStallInZeroPass, kStallOutlastingAPass, kSamplingBefore };
  struct Case {
    double rate;
    float range;
    Load load;
    std::int32_t result;
  };
  const Case cases[] = {
      {20'000.0, 10.0f, Load::kNone, ORVEX_OK},
      {20'000.0, 10.0f, Load::kStallInReferencePass, ORVEX_OK},
      {20'000.0, 1.0f, Load::kSamplingBefore, ORVEX_OK},
      {100'000.0, 10.0f, Load::kStallInZeroPass, ORVEX_OK},
      {100'000.0, 10.0f, Load::kStallOutlastingAPass, ORVEX_ERR_TIMEOUT},
      {1'000'000.0, 10.0f, Load::kNone, ORVEX_OK},
      {1'000'000.0, 10.0f, Load::kStallInReferencePass, ORVEX_OK},
      {1'000'000.0, 10.0f, Load::kStallInZeroPass, ORVEX_OK},
      // The inputs (0.5 + 0.5k V, before the front-end error) clip on the 1 V range: the sets the
      // FIFO held gave ORVEX_ERR_CALIBRATION, or gains a few percent off, when a pass took them.
      {1'000'000.0, 1.0f, Load::kSamplingBefore, ORVEX_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " S/s, range " << c.range << ", load " << static_cast<int>(c.load));
    CloseDevice(0);
    ASSERT_EQ(UseSimulatedDevices(1), ORVEX_OK);  // the defaults: DC inputs 0.5 + 0.5k V
    ASSERT_EQ(SetSimCalReference(0, kReference10, kReference1, kReference01), ORVEX_OK);
    for (int channel = 0; channel < kChannels; ++channel) {
      ASSERT_EQ(SetSimFrontEnd(0, channel, FrontEndGain(channel), FrontEndOffset(channel)), ORVEX_OK);
    }
    OpenAtRate(0, c.rate);
    ASSERT_EQ(SetOrvexAiRange(0, 255, c.range), ORVEX_OK);
    if (c.load == Load::kSamplingBefore) {
      ASSERT_EQ(SetChanSel(0, 0xFF), ORVEX_OK);
      ASSERT_EQ(StartRead(0), ORVEX_OK);
      ASSERT_EQ(SetTrig(0, 0, 1, 1), ORVEX_OK);
      std::vector<float> block(8 * 100);
      ASSERT_GE(GetAi(0, 100, 0xFF, block.data(), 2000), 0);
    }
    // The stall starts 5 ms after the pass's sampling starts (its trigger instant changes).
    std::thread staller;
    if (c.load != Load::kNone && c.load != Load::kSamplingBefore) {
      const int starts = c.load == Load::kStallInZeroPass ? 2 : 1;
      const int stallMs = c.load == Load::kStallOutlastingAPass ? 2500 : 300;
      staller = std::thread([starts, stallMs] {
        std::int64_t last = 0;
        for (int seen = 0; seen < starts;) {
          std::int64_t trigger = 0;
          if (GetSimTriggerTime(0, &trigger) != ORVEX_OK) return;
          if (trigger != last) {
            last = trigger;
            ++seen;
          }
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        SetSimBusStall(0, stallMs);
      });
    }
    const std::int32_t result = CalibrateAi(0, 255);
    if (staller.joinable()) staller.join();
    EXPECT_EQ(result, c.result);
    for (int channel = 0; channel < kChannels; ++channel) {
      if (c.result == ORVEX_OK) {
        EXPECT_NEAR(Scale(channel).gain, 1.0 / FrontEndGain(channel), 1e-5) << channel;
        EXPECT_NEAR(Scale(channel).offset, -FrontEndOffset(channel) / FrontEndGain(channel), 2e-6 * c.range) << channel;
      }
    }
    if (c.result != ORVEX_OK) ExpectUncorrected(0xFF);
    CloseDevice(0);
  }
}

TEST(CalibrationPieces, SamplesPerPassIsATenthOfASecondCappedToTheBuffer) {
  struct Case {
    double rate;
    int channels;
    std::int32_t samples;
  };
  for (const Case& test : {Case{100'000.0, 8, 10'000}, Case{50'000.0, 8, 5'000}, Case{78'186.32260596547, 8, 7'818},
                           Case{325'009.0, 8, 32'500}, Case{400'000.0, 8, 32'500}, Case{400'000.0, 1, 40'000},
                           Case{3'000'000.0, 1, 260'000}, Case{9.99, 8, 0}}) {
    EXPECT_EQ(SamplesPerPass(test.rate, test.channels), test.samples) << test.rate << ", " << test.channels;
  }
}

TEST(CalibrationPieces, BlockMeanSumsInDoublePrecision) {
  // In single precision 1e8 + 1 is 1e8 and the mean would come out 0.
  const float values[] = {1e8f, 1.0f, -1e8f};
  EXPECT_EQ(BlockMean(values, 3), static_cast<float>(1.0 / 3.0));
  EXPECT_TRUE(std::isnan(BlockMean(values, 0)));
}

}  // namespace
}  // namespace orvex::testing
