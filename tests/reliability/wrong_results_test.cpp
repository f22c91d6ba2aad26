// Calls that must not answer success with wrong data or without doing anything.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "record_kernels.h"
#include "sim_fixture.h"
#include "testing/seam.h"

namespace orvex::testing {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

class WrongResults : public SimDevices {
 protected:
  void SetUp() override {
    SimDevices::SetUp();
    ASSERT_EQ(OpenDevice(0), ORVEX_OK);
  }
};

// Freshly opened rings are empty: there is nothing to hand out before a start.
TEST_F(WrongResults, GetAiBeforeAnyStartReadHasNothingToReturn) {
  std::vector<float> data(8 * 100, -1.0f);
  EXPECT_EQ(GetAi(0, 100, 0xFF, data.data(), 0), ORVEX_ERR_TIMEOUT);
  EXPECT_EQ(GetAi(0, 1, 0x01, data.data(), 20), ORVEX_ERR_TIMEOUT);
  EXPECT_EQ(data[0], -1.0f);
  EXPECT_EQ(GetAi(0, 0, 0, nullptr, 0), kRingLength);
}

// A channel the stream does not carry gives NaN, not what an earlier acquisition left in its
// ring; the carried channels, the result and the positions are as for any block.
TEST_F(WrongResults, ChannelsOutsideTheStreamsMaskComeAsNaN) {
  ASSERT_EQ(SetSimCounting(0, 1), ORVEX_OK);
  ASSERT_EQ(SetSimPacing(0, 0), ORVEX_OK);
  std::vector<float> data(8 * 1000);
  for (std::int32_t streamed : {0xFF, 0x05}) {
    ASSERT_EQ(SetChanSel(0, streamed), ORVEX_OK);
    ASSERT_EQ(StartRead(0), ORVEX_OK);
    ASSERT_EQ(SetTrig(0, 0, 1, 1), ORVEX_OK);
    ASSERT_GE(GetAi(0, 1000, 0xFF, data.data(), 10'000), 0);
    EXPECT_EQ(StopRead(0), ORVEX_OK);
  }
  for (int channel = 0; channel < kChannels; ++channel) {
    const bool carried = channel == 0 || channel == 2;
    for (int k = 0; k < 1000; ++k) {
      const float value = data[static_cast<std::size_t>(channel * 1000 + k)];
      ASSERT_EQ(std::isnan(value), !carried) << "channel " << channel << ", set " << k;
      if (carried) {
        ASSERT_EQ(value, CodeToVolts(k, {})) << "channel " << channel << ", set " << k;
      }
    }
  }
}

// A range the device has no code for, or a selector that names no channel, is refused: nothing
// is sent and no stored range changes.
TEST_F(WrongResults, RangesAndSelectorsOutsideTheTablesAreRefused) {
  struct Case {
    const char* call;
    std::function<std::int32_t()> send;
  };
  const Case cases[] = {
      {"range 5 V", [] { return SetOrvexAiRange(0, 255, 5.0f); }},
      {"range 0 V", [] { return SetOrvexAiRange(0, 0, 0.0f); }},
      {"range NaN", [] { return SetOrvexAiRange(0, 3, kNaN); }},
      {"range -10 V", [] { return SetOrvexAiRange(0, 255, -10.0f); }},
      {"range infinite", [] { return SetOrvexAiRange(0, 255, kInfinity); }},
      {"range just above 10 V", [] { return SetOrvexAiRange(0, 255, std::nextafter(10.0f, 11.0f)); }},
      {"range selector 8", [] { return SetOrvexAiRange(0, 8, 1.0f); }},
      {"range selector -1", [] { return SetOrvexAiRange(0, -1, 1.0f); }},
      {"range selector 254", [] { return SetOrvexAiRange(0, 254, 1.0f); }},
      {"range selector 511", [] { return SetOrvexAiRange(0, 511, 1.0f); }},
      {"input selector 8", [] { return SetInputSignal(0, 8, 3); }},
      {"input selector -1", [] { return SetInputSignal(0, -1, 0); }},
      {"input selector 256", [] { return SetInputSignal(0, 256, 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const int logBefore = GetSimCommandLog(0, nullptr, 0);
    EXPECT_EQ(c.send(), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(GetSimCommandLog(0, nullptr, 0), logBefore);
    for (int channel = 0; channel < kChannels; ++channel) EXPECT_EQ(seam::SettingsOf(0).scales[channel].range, 10.0f);
  }
}

// A request is truncated to the synthesizer's step (1/512 S/s up to 78,125, 1/128 above) before
// the search: a fraction below the step moves nothing, and the setting is the one of the whole
// step below (50,000.0001 is 50,000, not 50,001.878).
TEST_F(WrongResults, FractionalRequestsAreTruncatedToTheFactorsStep) {
  ASSERT_EQ(SetClockSource(0, 1, 0), ORVEX_OK);
  struct Case {
    double rate;
    double sameAs;  // the request on the step below, whose setting it must get
  };
  const Case cases[] = {{50'000.0001, 50'000.0}, {9.99, 5114.0 / 512}, {1'234.0019, 1'234.0},
                        {44'100.7, 22'579'558.0 / 512},
                        {99'999.99, 12'799'998.0 / 128}, {250'000.504, 250'000.5},
                        {1'999'999.9, 255'999'987.0 / 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    double achieved = 0.0;
    double expected = 0.0;
    ASSERT_EQ(SetSampleRate(0, c.sameAs, &expected), ORVEX_OK);
    const std::vector<std::uint8_t> packet = CommandPackets(0).back();
    ASSERT_EQ(SetSampleRate(0, c.rate, &achieved), ORVEX_OK);
    EXPECT_EQ(CommandPackets(0).back(), packet);
    EXPECT_EQ(achieved, expected);
  }
  double achieved = 0.0;
  ASSERT_EQ(SetSampleRate(0, 50'000.0001, &achieved), ORVEX_OK);
  EXPECT_EQ(achieved, 50'000.0);
}

}  // namespace
}  // namespace orvex::testing
