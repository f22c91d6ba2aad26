// A reader thread the system will not start: StartRead and CalibrateAi say so at once, the index
// is left not reading, and nothing waits for data that cannot come.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sim_fixture.h"
#include "testing/seam.h"

namespace orvex::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// True when the input-signal packets sent to virtual device 0 leave every channel on ground.
bool AllInputsGrounded() {
  std::uint8_t signal[kChannels] = {};
  for (const std::vector<std::uint8_t>& packet : CommandPackets(0)) {
    if (packet.size() != 3 || packet[0] != 0x02) continue;
    for (int channel = 0; channel < kChannels; ++channel) {
      if ((packet[1] >> channel) & 1) signal[channel] = packet[2];
    }
  }
  for (std::uint8_t each : signal) {
    if (each != 0x03) return false;
  }
  return true;
}

class ThreadStart : public SimDevices {
 protected:
  void SetUp() override {
    SimDevices::SetUp();
    ASSERT_EQ(OpenDevice(0), ORVEX_OK);
    ASSERT_EQ(SetSimCounting(0, 1), ORVEX_OK);
    ASSERT_EQ(SetChanSel(0, 0xFF), ORVEX_OK);
  }
  void TearDown() override {
    seam::FailThreadStarts(0);
    SimDevices::TearDown();
  }

  // The index reads again: a fresh start streams sets.
  static void ExpectItStreamsAgain() {
    ASSERT_EQ(StartRead(0), ORVEX_OK);
    ASSERT_EQ(SetTrig(0, 0, 1, 1), ORVEX_OK);
    std::vector<float> data(8 * 100);
    EXPECT_GE(GetAi(0, 100, 0xFF, data.data(), 5000), 0);
    EXPECT_EQ(StopRead(0), ORVEX_OK);
  }
};

TEST_F(ThreadStart, StartReadThatCannotStartItsThreadLeavesTheIndexNotReading) {
  for (bool alreadyReading : {false, true}) {
    SCOPED_TRACE(alreadyReading ? "restart of a running reader" : "first start");
    if (alreadyReading) {
      ASSERT_EQ(StartRead(0), ORVEX_OK);
      ASSERT_EQ(SetTrig(0, 0, 1, 1), ORVEX_OK);
    }
    seam::FailThreadStarts(1);
    EXPECT_EQ(StartRead(0), ORVEX_ERR_THREAD);
    EXPECT_FALSE(seam::StateOf(0).reading);
    EXPECT_FALSE(seam::StateOf(0).readerThread);  // the earlier reader is ended and joined
    EXPECT_EQ(StopRead(0), ORVEX_ERR_NOT_READING);
    std::vector<float> data(8 * 10);
    EXPECT_EQ(GetAi(0, 10, 0xFF, data.data(), 50), ORVEX_ERR_TIMEOUT);  // rings empty, nothing comes
    ExpectItStreamsAgain();
  }
}

// A GetAi that waits on the index when the restart fails answers at once: no stream will come.
TEST_F(ThreadStart, AWaitingGetAiAnswersAtOnceWhenTheRestartFails) {
  ASSERT_EQ(StartRead(0), ORVEX_OK);  // not sampling: nothing comes
  std::atomic<std::int32_t> result{1};
  std::thread waiter([&] {
    std::vector<float> data(8 * 1000);
    result.store(GetAi(0, 1000, 0xFF, data.data(), 20'000));
  });
  AwaitSleepingGetAi(0);
  seam::FailThreadStarts(1);
  const Clock::time_point at = Clock::now();
  EXPECT_EQ(StartRead(0), ORVEX_ERR_THREAD);
  waiter.join();
  EXPECT_EQ(result.load(), ORVEX_ERR_TIMEOUT);
  EXPECT_LT(Clock::now() - at, 2s);  // the restart's grace (200 ms), not the waiter's 20 s
}

// A calibration whose pass cannot start its reader answers at once, not after the pass's
// time-out, and leaves the inputs grounded and the channels uncorrected.
TEST_F(ThreadStart, CalibrationWhoseReaderCannotStartAnswersAtOnce) {
  SetInternalRate(0, 50'000.0);
  for (int failingPass : {1, 2}) {
    SCOPED_TRACE(failingPass == 1 ? "reference pass" : "zero pass");
    seam::FailThreadStarts(1, failingPass - 1);  // each pass starts a reader of its own
    const Clock::time_point at = Clock::now();
    EXPECT_EQ(CalibrateAi(0, 255), ORVEX_ERR_THREAD);
    EXPECT_LT(Clock::now() - at, 1500ms);  // a pass's time-out is 2 s
    const seam::Settings settings = seam::SettingsOf(0);
    for (int channel = 0; channel < kChannels; ++channel) {
      EXPECT_EQ(settings.scales[channel].gain, 1.0f);
      EXPECT_EQ(settings.scales[channel].offset, 0.0f);
    }
    EXPECT_TRUE(AllInputsGrounded());
    EXPECT_FALSE(seam::StateOf(0).reading);
  }
}

}  // namespace
}  // namespace orvex::testing
