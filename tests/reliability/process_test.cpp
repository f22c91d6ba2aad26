// The process around the library: exit while other threads are inside its functions, and fork
// while the parent streams. Children are forked from this test and judged by their exit status;
// a child that is still running after its time counts as hung and is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"

namespace orvex::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Under ThreadSanitizer a fork copies the shadow of the whole heap and a child runs several
// times slower: fewer runs there, the full count in the other builds.
#if defined(__SANITIZE_THREAD__)
constexpr int kExitRuns = 24;
constexpr int kForkRuns = 8;
#else
constexpr int kExitRuns = 60;
constexpr int kForkRuns = 20;
#endif

// A forked child does its part within a second. Under the sanitizers their instrumentation
// dominates its time: up to most of a second under AddressSanitizer on a busy machine, against
// well under a millisecond without.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kChildTime = 5s;
#else
constexpr auto kChildTime = 1s;
#endif

// How a child ended, as a short text: "exit 0", "exit 3", "signal 11", "hung".
std::string Outcome(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Runs `child` in a forked process, which ends with std::exit of what it returns.
template <typename Child>
pid_t Fork(Child&& child) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) std::exit(child());
  return pid;
}

// Waits for the child until `deadline`; kills it if it is still running then.
std::string Reap(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return "hung";
    }
    std::this_thread::sleep_for(1ms);
  }
  return Outcome(status);
}

// Starts a thread that calls `step` until the process ends.
template <typename Step>
void Churn(Step step) {
  std::thread([step] {
    for (;;) step();
  }).detach();
}

// The child of one exit run: threads count, open and close, stream, wait in GetAi, calibrate,
// start and stop, and change the device source, on virtual devices or on the USB bus (where
// they count and fail to open); then the main thread exits mid-churn.
int ChurnThenExit(bool simulated, int churnMs) {
  if (simulated) {
    UseSimulatedDevices(4);
    for (std::int32_t index : {0, 2, 3}) {
      OpenDevice(index);
      SetClockSource(index, 1, 0);
      double achieved = 0.0;
      SetSampleRate(index, 20'000.0, &achieved);
      SetChanSel(index, 0xFF);
    }
    StartRead(0);
    SetTrig(0, 0, 1, 1);
  }
  Churn([] { FindUSBDAQ(); });
  Churn([] {
    OpenDevice(1);
    SetChanSel(1, 0xFF);
    StartRead(1);
    CloseDevice(1);
  });
  Churn([] {
    static thread_local std::vector<float> data(8 * 100'000);
    GetAi(0, 100'000, 0xFF, data.data(), 20'000);  // 5 s of sets: it waits
  });
  Churn([] { CalibrateAi(2, 255); });
  Churn([] {
    static thread_local std::vector<float> data(8 * 100);
    StartRead(3);
    SetTrig(3, 0, 1, 1);
    GetAi(3, 100, 0xFF, data.data(), 1000);
    StopRead(3);
  });
  if (simulated) {
    Churn([] {
      const std::int32_t attached = AttachSimDevice(0x04B4, 0x1004);
      if (attached >= 0) UnplugSimDevice(attached);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(churnMs));
  return 0;
}

// exit() while every kind of call runs on other threads ends the process with the status it
// chose, every time, and at once: nothing at exit waits for those calls or races them.
TEST(ProcessExit, ExitWhileThreadsCallEveryKindOfExportEndsWithItsStatus) {
  CloseAllIndexes();
  ASSERT_EQ(UseSimulatedDevices(0), ORVEX_OK);
  constexpr int kAtOnce = 4;
  std::mt19937 random(std::random_device{}());
  std::vector<std::string> wrong;
  Clock::duration longest{};
  for (int first = 0; first < kExitRuns; first += kAtOnce) {
    std::vector<std::pair<pid_t, Clock::time_point>> children;
    for (int run = first; run < first + kAtOnce; ++run) {
      const int churnMs = std::uniform_int_distribution<int>(0, 40)(random);
      const bool simulated = run % 3 != 0;
      children.emplace_back(Fork([=] { return ChurnThenExit(simulated, churnMs); }), Clock::now());
    }
    for (std::size_t at = 0; at < children.size(); ++at) {
      const auto [pid, forked] = children[at];
      const std::string outcome = Reap(pid, forked + 20s);
      longest = std::max(longest, Clock::now() - forked);
      if (outcome != "exit 0") wrong.push_back("run " + std::to_string(first + static_cast<int>(at)) + ": " + outcome);
    }
  }
  for (const std::string& run : wrong) ADD_FAILURE() << run;
  // A child lives for its set-up and up to 40 ms of churn; an exit that waited on a call (a
  // GetAi's 20 s, a calibration) would show here, though the machine may be slow.
  EXPECT_LT(longest, 10s);
  std::printf("%d exits, the longest child lived %lld ms\n", kExitRuns,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
}

// What a child forked while the parent streams may do, each step checked; it answers 0 when all
// went as documented within kChildTime, the number of the first step that did not otherwise.
int UseTheLibraryInTheChild() {
  const Clock::time_point start = Clock::now();
  std::vector<float> data(8 * 10);
  if (FindUSBDAQ() != 3) return 10;
  if (GetAi(0, 10, 0xFF, data.data(), 5000) != ORVEX_ERR_NOT_OPEN) return 11;  // the parent's index
  if (StopRead(0) != ORVEX_ERR_NOT_OPEN) return 12;
  CloseDevice(0);
  if (OpenDevice(0) != ORVEX_ERR_WRONG_PRODUCT) return 13;  // its device stays the parent's
  if (OpenDevice(1) != ORVEX_OK) return 14;                 // one the parent never opened
  if (SetChanSel(1, 0xFF) != ORVEX_OK) return 15;
  if (CommandPackets(1).back() != std::vector<std::uint8_t>{0x07, 0xFF}) return 16;
  CloseDevice(1);
  if (UseSimulatedDevices(1) != ORVEX_OK) return 17;  // no index of the child's is open
  if (FindUSBDAQ() != 1) return 18;
  if (OpenDevice(0) != ORVEX_OK) return 19;
  CloseDevice(0);
  std::fprintf(stderr, "child took %lld us\n", (long long)std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
  if (Clock::now() - start > kChildTime) return 20;
  return 0;
}

class ProcessFork : public SimDevices {
 protected:
  ProcessFork() : SimDevices(3) {}
};

// Forks at random moments while index 0 streams to a consumer, index 2 calibrates over and over,
// and other threads count devices and call on index 1 (which the parent never opens, so that
// its lock is now and then held when the fork comes). Every child does its part in time.
TEST_F(ProcessFork, AChildForkedWhileTheParentStreamsUsesTheLibraryAtOnce) {
  ASSERT_EQ(SetSimCounting(0, 1), ORVEX_OK);
  ASSERT_EQ(OpenDevice(0), ORVEX_OK);
  ASSERT_EQ(SetChanSel(0, 0xFF), ORVEX_OK);
  ASSERT_EQ(StartRead(0), ORVEX_OK);
  ASSERT_EQ(SetTrig(0, 0, 1, 1), ORVEX_OK);
  OpenAtRate(2, 20'000.0);

  std::atomic<bool> stop{false};
  std::atomic<int> blocks{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    std::vector<float> data(8 * 1000);
    while (!stop.load()) {
      if (GetAi(0, 1000, 0xFF, data.data(), 2000) >= 0) blocks.fetch_add(1);
    }
  });
  threads.emplace_back([&] {
    while (!stop.load()) CalibrateAi(2, 255);
  });
  threads.emplace_back([&] {
    std::vector<float> data(8);
    while (!stop.load()) {
      FindUSBDAQ();
      SetChanSel(1, 0xFF);
      GetAi(1, 1, 0xFF, data.data(), 0);
    }
  });

  std::mt19937 random(std::random_device{}());
  std::vector<std::string> wrong;
  for (int run = 0; run < kForkRuns; ++run) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 40)(random)));
    const Clock::time_point forked = Clock::now();
    const pid_t pid = Fork(UseTheLibraryInTheChild);
    const std::string outcome = Reap(pid, forked + 20s);
    if (outcome != "exit 0") wrong.push_back("fork " + std::to_string(run) + ": " + outcome);
  }
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  for (const std::string& run : wrong) ADD_FAILURE() << run;
  EXPECT_GT(blocks.load(), 0) << "the parent's stream went on";
  EXPECT_GE(GetAi(0, 100, 0xFF, std::vector<float>(800).data(), 5000), 0);
}

}  // namespace
}  // namespace orvex::testing
