// The thread contract: every export from any thread at any time. A waiting GetAi is woken by
// whatever ends its chance of data, a close never frees what another call still uses, and
// calibrations of different devices run at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"
#include "testing/seam.h"
#include "watchdog.h"

namespace orvex::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kLongWaitMs = 10'000;

// A GetAi on another thread that waits for more sets than will come.
class Waiter {
 public:
  Waiter(std::int32_t index, std::int32_t timeoutMs = kLongWaitMs)
      : thread_([this, index, timeoutMs] {
          std::vector<float> data(8 * 50'000);
          result_.store(GetAi(index, 50'000, 0xFF, data.data(), timeoutMs));
          ended_.store(Clock::now());
        }) {
    AwaitSleepingGetAi(index);
  }
  ~Waiter() {
    if (thread_.joinable()) thread_.join();
  }
  // The result, and how long after `from` the call returned.
  std::pair<std::int32_t, Clock::duration> Join(Clock::time_point from) {
    thread_.join();
    return {result_.load(), ended_.load() - from};
  }

 private:
  std::atomic<std::int32_t> result_{1};
  std::atomic<Clock::time_point> ended_{};
  std::thread thread_;
};

class ThreadContract : public SimDevices {
 protected:
  ThreadContract() : SimDevices(2) {}

  // Opened and calibrated at 50 kS/s on 8 channels (two passes of 5,000 sets).
  static void OpenAtRate(std::int32_t index) {
    testing::OpenAtRate(index, 50'000.0);
    ASSERT_EQ(SetChanSel(index, 0xFF), ORVEX_OK);
  }
};

// Each event that ends a GetAi's chance of data wakes it at once: the waiter does not sit out
// its 10 s, and it answers -4 when the index was closed under it, -7 when it stays open. (A GetAi
// on an index that is not reading does not wait at all: see the test after this one.)
TEST_F(ThreadContract, EventsThatEndTheDataWakeAWaitingGetAiAtOnce) {
  Watchdog watchdog("wake table", 120s);
  struct Case {
    const char* event;
    std::function<void()> happen;
    std::int32_t result;
  };
  const Case cases[] = {
      {"CloseDevice", [] { CloseDevice(0); }, ORVEX_ERR_NOT_OPEN},
      {"StopRead", [] { EXPECT_EQ(StopRead(0), ORVEX_OK); }, ORVEX_ERR_TIMEOUT},
      {"ClearDataFifo", [] { EXPECT_EQ(ClearDataFifo(0), ORVEX_OK); }, ORVEX_ERR_TIMEOUT},
      {"unplug", [] { EXPECT_EQ(UnplugSimDevice(0), ORVEX_OK); }, ORVEX_ERR_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    ASSERT_EQ(UseSimulatedDevices(2), ORVEX_OK);
    OpenAtRate(0);
    ASSERT_EQ(StartRead(0), ORVEX_OK);  // the trigger never fires: no data comes
    Waiter waiter(0);
    const Clock::time_point at = Clock::now();
    c.happen();
    const auto [result, after] = waiter.Join(at);
    EXPECT_EQ(result, c.result);
    EXPECT_LT(after, 2s) << "the waiter sat out its time-out";
    CloseAllIndexes();
  }
}

// A GetAi that begins when no more sets can come answers -7 at once instead of sleeping for its
// time-out: the index never read, its reader was stopped or ended by itself, or its device was
// unplugged while it streamed.
TEST_F(ThreadContract, AGetAiBegunAfterTheStreamEndedAnswersAtOnce) {
  Watchdog watchdog("no more sets", 120s);
  struct Case {
    const char* state;
    std::function<void()> reach;
  };
  const Case cases[] = {
      {"never started", [] {}},
      {"stopped",
       [] {
         ASSERT_EQ(StartRead(0), ORVEX_OK);
         ASSERT_EQ(StopRead(0), ORVEX_OK);
       }},
      {"reader ended by itself (device refused its requests)",
       [] {
         ASSERT_EQ(UnplugSimDevice(0), ORVEX_OK);
         ASSERT_EQ(StartRead(0), ORVEX_OK);
       }},
      {"unplugged while streaming",
       [] {
         ASSERT_EQ(StartRead(0), ORVEX_OK);
         ASSERT_EQ(SetTrig(0, 0, 1, 1), ORVEX_OK);
         std::vector<float> data(8 * 1000);
         ASSERT_GE(GetAi(0, 1000, 0xFF, data.data(), 5000), 0);
         ASSERT_EQ(UnplugSimDevice(0), ORVEX_OK);
       }},
  };
  std::vector<float> data(8 * 50'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    ASSERT_EQ(UseSimulatedDevices(1), ORVEX_OK);
    OpenAtRate(0);
    c.reach();
    for (int call = 0; call < 2; ++call) {  // the second one begins after the first has answered
      const Clock::time_point at = Clock::now();
      EXPECT_EQ(GetAi(0, 50'000, 0xFF, data.data(), kLongWaitMs), ORVEX_ERR_TIMEOUT);
      EXPECT_LT(Clock::now() - at, 2s) << "call " << call << " sat out its time-out";
    }
    CloseAllIndexes();
  }
}

// A virtual device unplugged while it streams: a GetAi waiting for more sets than came wakes
// with -7 at once, and StopRead and CloseDevice return without waiting on the dead device.
TEST_F(ThreadContract, AnUnplugMidStreamEndsTheStreamAtOnce) {
  Watchdog watchdog("unplug mid-stream", 60s);
  OpenAtRate(0);
  ASSERT_EQ(StartRead(0), ORVEX_OK);
  ASSERT_EQ(SetTrig(0, 0, 1, 1), ORVEX_OK);
  std::vector<float> data(8 * 1000);
  ASSERT_GE(GetAi(0, 1000, 0xFF, data.data(), 5000), 0);
  Waiter waiter(0);  // 50,000 sets: a second at this rate
  const Clock::time_point at = Clock::now();
  ASSERT_EQ(UnplugSimDevice(0), ORVEX_OK);
  const auto [result, after] = waiter.Join(at);
  EXPECT_EQ(result, ORVEX_ERR_TIMEOUT);
  EXPECT_LT(after, 1s);
  EXPECT_EQ(LastFailure(0), "endpoint 0x86: the virtual device is unplugged");
  Clock::time_point step = Clock::now();
  EXPECT_EQ(StopRead(0), ORVEX_OK);
  EXPECT_LT(Clock::now() - step, 1s);
  step = Clock::now();
  CloseDevice(0);
  EXPECT_LT(Clock::now() - step, 1s);
  const std::string afterClose = LastFailure(0);
  EXPECT_NE(afterClose.find("the virtual device is unplugged"), std::string::npos) << "kept after the close: " << afterClose;
}

TEST_F(ThreadContract, CloseDeviceDuringACalibrationOnAnotherThreadCutsItShort) {
  Watchdog watchdog("close during calibration", 60s);
  for (auto delay : {0ms, 60ms, 250ms, 600ms}) {
    SCOPED_TRACE(delay.count());
    OpenAtRate(0);
    std::atomic<std::int32_t> result{1};
    std::thread calibrating([&] { result.store(CalibrateAi(0, 255)); });
    std::this_thread::sleep_for(delay);
    const Clock::time_point at = Clock::now();
    CloseDevice(0);
    EXPECT_LT(Clock::now() - at, 2s);
    calibrating.join();
    EXPECT_TRUE(result.load() == ORVEX_ERR_NOT_OPEN || result.load() == ORVEX_OK) << result.load();
    EXPECT_FALSE(seam::StateOf(0).open);
    EXPECT_EQ(SetChanSel(0, 0xFF), ORVEX_ERR_NOT_OPEN);
  }
}

TEST_F(ThreadContract, ASecondCalibrationOfTheSameIndexAnswersBusy) {
  OpenAtRate(0);
  std::atomic<std::int32_t> first{1};
  std::thread calibrating([&] { first.store(CalibrateAi(0, 255)); });
  while (!seam::StateOf(0).calibrating) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(CalibrateAi(0, 3), ORVEX_ERR_BUSY);
  calibrating.join();
  EXPECT_EQ(first.load(), ORVEX_OK);
  EXPECT_EQ(CalibrateAi(0, 3), ORVEX_OK);  // free again once it has ended
}

// Two devices with different front-end errors, calibrated at the same moment: each gets the
// gains of its own errors.
TEST_F(ThreadContract, TwoDevicesCalibrateAtOnceWithTheirOwnGains) {
  auto frontEndGain = [](int device, int channel) { return 1.0 + (device == 0 ? 0.0006 : -0.0007) * (channel - 3.5); };
  for (int device = 0; device < 2; ++device) {
    for (int channel = 0; channel < kChannels; ++channel) {
      ASSERT_EQ(SetSimFrontEnd(device, channel, frontEndGain(device, channel), 0.0), ORVEX_OK);
    }
    OpenAtRate(device);
  }
  std::atomic<std::int32_t> results[2] = {1, 1};
  std::thread second([&] { results[1].store(CalibrateAi(1, 255)); });
  results[0].store(CalibrateAi(0, 255));
  second.join();
  for (int device = 0; device < 2; ++device) {
    EXPECT_EQ(results[device].load(), ORVEX_OK) << device;
    for (int channel = 0; channel < kChannels; ++channel) {
      EXPECT_NEAR(seam::SettingsOf(device).scales[channel].gain, 1.0 / frontEndGain(device, channel), 2e-5)
          << "device " << device << ", channel " << channel;
    }
  }
}

// A change of the device source on one thread and counts and opens on another: each open sees
// the source before the change or after it, never half of each, and while an index is open the
// source stays (its commands reach its device). The source holds no device or one good one, so
// an open answers 0 or -1 and a count 0 or 1; -3 came from counting one source and opening in
// the other, a failed command from a switch that unplugged the device just opened.
TEST(SourceSwitch, OpensAndCountsNeverSeeAHalfChangedSource) {
  CloseAllIndexes();
  ASSERT_EQ(UseSimulatedDevices(0), ORVEX_OK);
  if (FindUSBDAQ() != 0) GTEST_SKIP() << "a real device is attached";
  struct Case {
    const char* change;
    std::function<void()> switchOnce;
    bool sourceStaysWhileOpen;  // an unplug may take the device from under an open index
  };
  const Case cases[] = {
      {"UseSimulatedDevices",
       [] {
         UseSimulatedDevices(1);
         UseSimulatedDevices(0);
       },
       true},
      {"AttachSimDevice and UnplugSimDevice",
       [] {
         UseSimulatedDevices(0);
         const std::int32_t attached = AttachSimDevice(0x04B4, 0x1004);
         if (attached >= 0) UnplugSimDevice(attached);
       },
       false},
  };
  Watchdog watchdog("source switch", 120s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    std::atomic<bool> opening{true};
    std::thread switcher([&] {
      while (opening.load()) c.switchOnce();
    });
    int opened = 0, torn = 0, lostWhileOpen = 0, badCounts = 0;
    for (const auto until = Clock::now() + 1s; Clock::now() < until;) {
      const std::int32_t counted = FindUSBDAQ();
      if (counted != 0 && counted != 1) ++badCounts;
      const std::int32_t result = OpenDevice(0);
      if (result == ORVEX_OK) {
        ++opened;
        if (SetChanSel(0, 0xFF) != ORVEX_OK) ++lostWhileOpen;
        CloseDevice(0);
      } else if (result != ORVEX_ERR_NO_DEVICE) {
        ++torn;
      }
    }
    opening.store(false);
    switcher.join();
    EXPECT_GT(opened, 0) << "no open met the virtual device";
    EXPECT_EQ(torn, 0) << "opens that answered neither 0 nor -1";
    EXPECT_EQ(badCounts, 0);
    if (c.sourceStaysWhileOpen) {
      EXPECT_EQ(lostWhileOpen, 0) << "the source changed under an open index";
    }
    CloseAllIndexes();
  }
  UseSimulatedDevices(0);
}

// exit() with a thread still waiting in GetAi ends the process at once, with its status, without
// waiting for the caller's time-out.
TEST(ProcessExit, ExitDoesNotWaitForAGetAiTimeOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Clock::time_point start = Clock::now();
  EXPECT_EXIT(
      {
        UseSimulatedDevices(1);
        OpenDevice(0);
        SetChanSel(0, 0xFF);
        StartRead(0);
        std::thread([] {
          std::vector<float> data(8 * 1000);
          GetAi(0, 1000, 0xFF, data.data(), 20'000);
        }).detach();
        std::this_thread::sleep_for(200ms);
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_LT(Clock::now() - start, 8s);
}

}  // namespace
}  // namespace orvex::testing
