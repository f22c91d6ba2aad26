// Calls that used to answer success with wrong data or without doing anything.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "device_table.h"
#include "sim_fixture.h"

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
  DeviceRecord& Record() { return *OpenSlotAt(0)->record; }
};

// Freshly opened rings are empty: there is nothing to hand out before a start.
TEST_F(WrongResults, GetAiBeforeAnyStartReadHasNothingToReturn) {
  std::vector<float> data(8 * 100, -1.0f);
  EXPECT_EQ(GetAi(0, 100, 0xFF, data.data(), 0), ORVEX_ERR_TIMEOUT);
  EXPECT_EQ(GetAi(0, 1, 0x01, data.data(), 20), ORVEX_ERR_TIMEOUT);
  EXPECT_EQ(data[0], -1.0f);
  EXPECT_EQ(Record().freeCount.load(), kRingLength);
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
    for (int channel = 0; channel < kChannels; ++channel) EXPECT_EQ(Record().range[channel].load(), 10.0f);
  }
}

// The promise is a rate at or above the request, fractions of a sample per second included.
TEST_F(WrongResults, TheAchievedRateIsNeverBelowAFractionalRequest) {
  ASSERT_EQ(SetClockSource(0, 1, 0), ORVEX_OK);
  for (double rate : {9.99, 3.0001, 1234.5678, 33'333.3, 44'100.7, 78'125.0001, 99'999.99, 250'000.5,
                      1'999'999.9}) {
    double achieved = 0.0;
    ASSERT_EQ(SetSampleRate(0, rate, &achieved), ORVEX_OK) << rate;
    EXPECT_GE(achieved, rate);
  }
}

}  // namespace
}  // namespace orvex::testing
