// SetSampleRate on a virtual device: the packet it sends, the rate it reports and what it leaves
// alone when it refuses.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "expected_clock_settings.h"
#include "sim_fixture.h"
#include "testing/seam.h"

namespace orvex::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each test starts with device 0 open but no clock source chosen, so a test that expects a rate to
// be accepted must call SetClockSource first.
class SetSampleRateTest : public SimDevices {
 protected:
  void SetUp() override {
    SimDevices::SetUp();
    ASSERT_EQ(OpenDevice(0), ORVEX_OK);
  }
  static double StoredRate() { return seam::SettingsOf(0).sampleRate; }
  // An empty log gives an empty packet, so a comparison fails cleanly instead of calling back() on
  // an empty vector.
  Bytes LastPacket() {
    const auto packets = CommandPackets(0);
    return packets.empty() ? Bytes{} : packets.back();
  }
};

TEST_F(SetSampleRateTest, SendsAndReportsTheTabledSettingsOfTheInternalClock) {
  struct Row {
    double rate;
    Bytes packet;
    double achieved;
  };
  // For 50,000 the target is 50,000 x 512 = 25.6 MHz: 50 MHz x 64 / 5 = 640 MHz, divided by 13 +
  // 12 = 25, with post divider 1. Rates above 78,125 use 128 instead, hence the last byte of 1.
  // The seventh byte is 1 where the two counts are equal, and the eighth is the post divider less
  // one. A rate of 0 ends at the slowest setting, 100 MHz / (509 x 128) / 512, about 2.998.
  const Row rows[] = {
      {50'000.0, {0x09, 0x05, 0x40, 0x0D, 0x0C, 0x00, 0x00, 0x00, 0x00}, 50'000.0},
      {100'000.0, {0x09, 0x05, 0x20, 0x0D, 0x0C, 0x00, 0x00, 0x00, 0x01}, 100'000.0},
      {78'125.0, {0x09, 0x01, 0x04, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00}, 78'125.0},
      {78'126.0, {0x09, 0x0E, 0xFF, 0x2E, 0x2D, 0x00, 0x00, 0x00, 0x01}, 78'186.32260596547},
      {1'000.0, {0x09, 0x19, 0x40, 0x7D, 0x7D, 0x00, 0x01, 0x00, 0x00}, 1'000.0},
      {1'234.0, {0x09, 0x05, 0x1D, 0xE6, 0xE5, 0x00, 0x00, 0x00, 0x00}, 1'234.0005446623093},
      {3.0, {0x09, 0x01, 0x02, 0xFE, 0xFE, 0x00, 0x01, 0x7F, 0x00}, 3.0036986343503935},
      {0.0, {0x09, 0x01, 0x02, 0xFF, 0xFE, 0x00, 0x00, 0x7F, 0x00}, 2.9977974582514735},
  };
  ASSERT_EQ(SetClockSource(0, 1, 0), ORVEX_OK);
  for (const Row& row : rows) {
    double achieved = -1.0;
    ASSERT_EQ(SetSampleRate(0, row.rate, &achieved), ORVEX_OK) << row.rate;
    EXPECT_EQ(LastPacket(), row.packet) << row.rate;
    EXPECT_EQ(achieved, row.achieved) << row.rate;  // bit for bit
    EXPECT_EQ(StoredRate(), row.achieved) << row.rate;
  }
}

// Every tabled request through the export, with its reference set by SetClockSource: a found
// setting goes out as its packet, a missing one is refused with nothing sent or changed.
TEST_F(SetSampleRateTest, FollowsTheLiteralSearchForEveryTabledRequest) {
  // Zero differs from the reference of the first row, so the clock source is set before the first
  // request and again only when the reference changes.
  std::uint64_t referenceHz = 0;
  for (const ExpectedClockSetting& row : kExpectedClockSettings) {
    if (row.referenceHz != referenceHz) {
      referenceHz = row.referenceHz;
      const bool internal = referenceHz == kInternalClockHz;
      ASSERT_EQ(SetClockSource(0, internal ? 1 : 0, internal ? 0u : static_cast<std::uint32_t>(referenceHz)), ORVEX_OK);
    }
    // Counted after SetClockSource, so that nothing it sends is mistaken for a packet of the
    // refused request.
    const int logBefore = GetSimCommandLog(0, nullptr, 0);
    const double rateBefore = StoredRate();
    double achieved = -1.0;
    const std::int32_t result = SetSampleRate(0, row.rate, &achieved);
    if (const std::optional<ClockSetting> setting = row.Setting()) {
      ASSERT_EQ(result, ORVEX_OK) << row.referenceHz << " Hz, " << row.rate;
      // The expected packet and rate come from the library's own helpers, so this checks the
      // choice of setting; the fixed rows above pin the encoding itself.
      const auto packet = ClockPacket(*setting);
      EXPECT_EQ(LastPacket(), Bytes(packet.begin(), packet.end())) << row.referenceHz << " Hz, " << row.rate;
      EXPECT_EQ(achieved, AchievedRate(row.referenceHz, *setting));
      EXPECT_EQ(StoredRate(), achieved);
    } else {
      ASSERT_EQ(result, ORVEX_ERR_INVALID_ARGUMENT) << row.referenceHz << " Hz, " << row.rate;
      EXPECT_EQ(GetSimCommandLog(0, nullptr, 0), logBefore);
      EXPECT_EQ(achieved, -1.0);
      EXPECT_EQ(StoredRate(), rateBefore);
    }
  }
}

TEST_F(SetSampleRateTest, RefusesWithoutSendingOrChangingAnything) {
  ASSERT_EQ(SetClockSource(0, 1, 0), ORVEX_OK);
  double achieved = 0.0;
  ASSERT_EQ(SetSampleRate(0, 50'000.0, &achieved), ORVEX_OK);
  const int logBefore = GetSimCommandLog(0, nullptr, 0);
  // 3,593,751 x 128 is just over 460 MHz, the highest candidate (920 MHz / 2). The last two lie
  // below that, but in gaps where no candidate is less than 1 MHz above the target.
  for (double rate : {-1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity(), 1e300, 3'593'751.0, 2'335'000.0, 3'520'000.0}) {
    achieved = -1.0;
    EXPECT_EQ(SetSampleRate(0, rate, &achieved), ORVEX_ERR_INVALID_ARGUMENT) << rate;
    EXPECT_EQ(achieved, -1.0) << rate;
  }
  EXPECT_EQ(SetSampleRate(0, 50'000.0, nullptr), ORVEX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(GetSimCommandLog(0, nullptr, 0), logBefore);
  EXPECT_EQ(StoredRate(), 50'000.0);
}

TEST_F(SetSampleRateTest, NeedsAReferenceClock) {
  double achieved = -1.0;
  EXPECT_EQ(SetSampleRate(0, 50'000.0, &achieved), ORVEX_ERR_INVALID_ARGUMENT);  // none set yet
  // The call itself succeeds, but with 0 Hz every intermediate frequency is 0, below the 100 MHz
  // minimum, so no setting exists.
  ASSERT_EQ(SetClockSource(0, 0, 0), ORVEX_OK);                                 // external, 0 Hz
  EXPECT_EQ(SetSampleRate(0, 50'000.0, &achieved), ORVEX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(achieved, -1.0);
  EXPECT_EQ(StoredRate(), 100'000.0);
}

TEST_F(SetSampleRateTest, ClosedIndexAndFailedSendLeaveTheRateAlone) {
  double achieved = -1.0;
  for (std::int32_t index : {1, 127, 128, -1}) {
    EXPECT_EQ(SetSampleRate(index, 50'000.0, &achieved), ORVEX_ERR_NOT_OPEN) << index;
  }
  // The reference must be set before unplugging: without one the request would be refused as an
  // invalid argument and never reach the send.
  ASSERT_EQ(SetClockSource(0, 1, 0), ORVEX_OK);
  ASSERT_EQ(UnplugSimDevice(0), ORVEX_OK);
  EXPECT_EQ(SetSampleRate(0, 50'000.0, &achieved), ORVEX_ERR_TRANSFER);
  EXPECT_EQ(achieved, -1.0);
  EXPECT_EQ(StoredRate(), 100'000.0);
}

}  // namespace
}  // namespace orvex::testing
