// How StartRead sets its reader up: requests sized to the stream, a thread that carries its name,
// and real-time scheduling where the system allows it and the environment does not say no.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"
#include "testing/seam.h"

namespace orvex::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The ids of this process's threads named orvex-reader.
std::vector<pid_t> ReaderThreads() {
  std::vector<pid_t> readers;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "orvex-reader") readers.push_back(std::stoi(task.path().filename()));
  }
  return readers;
}

struct Scheduling {
  int policy = -1;
  int priority = -1;
  bool operator==(const Scheduling&) const = default;
};
const Scheduling kNormal{SCHED_OTHER, 0};

// The scheduling of the one reader thread once it has set itself up; none when there is not
// exactly one within five seconds.
std::optional<Scheduling> ReaderScheduling() {
  for (const auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
    const std::vector<pid_t> readers = ReaderThreads();
    if (readers.size() != 1) continue;
    sched_param param{};
    const int policy = sched_getscheduler(readers[0]);
    if (policy < 0 || sched_getparam(readers[0], &param) != 0) continue;
    return Scheduling{policy & ~SCHED_RESET_ON_FORK, param.sched_priority};
  }
  return std::nullopt;
}

// Whether a thread started from this one now may run SCHED_FIFO at `priority`.
bool FifoAllowed(int priority) {
  bool allowed = false;
  std::thread probe([&] {
    sched_param param{};
    param.sched_priority = priority;
    allowed = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
  });
  probe.join();
  return allowed;
}

// Takes CAP_SYS_NICE out of the calling thread's effective capabilities, or puts it back (from
// its permitted ones); the threads it starts inherit them. False when the system refuses.
bool SetSysNice(bool effective) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  if (effective) {
    data[0].effective |= data[0].permitted & (1u << CAP_SYS_NICE);
  } else {
    data[0].effective &= ~(1u << CAP_SYS_NICE);
  }
  return syscall(SYS_capset, &header, data) == 0;
}

class ReaderSetup : public SimDevices {
 protected:
  void SetUp() override {
    SimDevices::SetUp();
    ASSERT_EQ(getrlimit(RLIMIT_RTPRIO, &savedLimit_), 0);
  }
  void TearDown() override {
    SimDevices::TearDown();
    unsetenv("ORVEX_REALTIME");
    setrlimit(RLIMIT_RTPRIO, &savedLimit_);
    SetSysNice(true);
  }

  // Index 0 streaming channels 0 to 3 at 10 kS/s; returns the reader's scheduling after one
  // block came through.
  std::optional<Scheduling> StreamAndLook() {
    if (OpenDevice(0) != ORVEX_OK || SetChanSel(0, 0x0F) != ORVEX_OK) return std::nullopt;
    SetInternalRate(0, 10'000.0);
    if (StartRead(0) != ORVEX_OK || SetTrig(0, 0, 1, 1) != ORVEX_OK) return std::nullopt;
    std::vector<float> block(4 * 1000);
    if (GetAi(0, 1000, 0x0F, block.data(), 5000) < 0) return std::nullopt;
    const std::optional<Scheduling> scheduling = ReaderScheduling();
    CloseDevice(0);
    return scheduling;
  }

 private:
  rlimit savedLimit_{};
};

// Both ends and the steps between: 2 ms of records in packets of 512 bytes is rate x channels /
// 64,000, and the power of two nearest by ratio is taken, from 4 to 128.
TEST_F(ReaderSetup, RequestsHoldAbout2MsOfTheStream) {
  struct Case {
    double rate;
    std::int32_t mask;
    std::int32_t packets;
  };
  const Case cases[] = {
      {1'000.0, 0x01, 4},        // 0.06 packets: a transfer still ends within 512 ms
      {20'000.0, 0xFF, 4},       // 2.5
      {40'000.0, 0xFF, 4},       // 5, below 4 x sqrt 2
      {50'000.0, 0xFF, 8},       // 6.25
      {100'000.0, 0x0F, 8},      // 6.25
      {100'000.0, 0xFF, 16},     // 12.5
      {500'000.0, 0xFF, 64},     // 62.5
      {1'664'062.5, 0x01, 32},   // 26
      {1'664'062.5, 0xFF, 128},  // 208: the slot buffer is full
      {100'000.0, 0x00, 4},      // no channel: nothing to size for
  };
  ASSERT_EQ(OpenDevice(0), ORVEX_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " S/s, mask " << c.mask);
    SetInternalRate(0, c.rate);
    ASSERT_EQ(SetChanSel(0, c.mask), ORVEX_OK);
    ASSERT_EQ(StartRead(0), ORVEX_OK);
    EXPECT_EQ(seam::SettingsOf(0).packetsPerTransfer, c.packets);
  }
  ASSERT_EQ(StopRead(0), ORVEX_OK);
}

// The latency asked for replaces the 2 ms, at the next StartRead, within the same clamp; every
// open starts again from 2 ms.
TEST_F(ReaderSetup, RequestsHoldTheReadLatencyAskedFor) {
  EXPECT_EQ(SetReadLatency(0, 10), ORVEX_ERR_NOT_OPEN);
  EXPECT_EQ(SetReadLatency(128, 10), ORVEX_ERR_NOT_OPEN);
  ASSERT_EQ(OpenDevice(0), ORVEX_OK);
  for (const std::int32_t bad : {0, -1, 101, 1000}) EXPECT_EQ(SetReadLatency(0, bad), ORVEX_ERR_INVALID_ARGUMENT);
  struct Case {
    std::int32_t latencyMs;
    double rate;
    std::int32_t mask;
    std::int32_t packets;
  };
  const Case cases[] = {
      {10, 100'000.0, 0xFF, 64},     // 62.5 packets: 32,768 bytes, 10.24 ms
      {10, 20'000.0, 0xFF, 16},      // 12.5
      {100, 1'000.0, 0xFF, 8},       // 6.25
      {100, 100'000.0, 0xFF, 128},   // 625: the slot buffer is full
      {1, 100'000.0, 0xFF, 8},       // 6.25
      {1, 1'664'062.5, 0xFF, 128},   // 104
      {5, 100'000.0, 0x00, 4},       // no channel
      {100, 100.0, 0x01, 4},         // 0.08
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.latencyMs << " ms, " << c.rate << " S/s, mask " << c.mask);
    ASSERT_EQ(SetReadLatency(0, c.latencyMs), ORVEX_OK);
    SetInternalRate(0, c.rate);
    ASSERT_EQ(SetChanSel(0, c.mask), ORVEX_OK);
    ASSERT_EQ(StartRead(0), ORVEX_OK);
    EXPECT_EQ(seam::SettingsOf(0).packetsPerTransfer, c.packets);
  }
  // A running stream keeps its size; the next StartRead takes the new latency.
  SetInternalRate(0, 100'000.0);
  ASSERT_EQ(SetChanSel(0, 0xFF), ORVEX_OK);
  ASSERT_EQ(SetReadLatency(0, 10), ORVEX_OK);
  ASSERT_EQ(StartRead(0), ORVEX_OK);
  ASSERT_EQ(SetReadLatency(0, 2), ORVEX_OK);
  EXPECT_EQ(seam::SettingsOf(0).packetsPerTransfer, 64);
  ASSERT_EQ(StartRead(0), ORVEX_OK);
  EXPECT_EQ(seam::SettingsOf(0).packetsPerTransfer, 16);
  // Opening again, and a fresh open, bring back 2 ms.
  for (const bool closeFirst : {false, true}) {
    ASSERT_EQ(SetReadLatency(0, 10), ORVEX_OK);
    if (closeFirst) CloseDevice(0);
    ASSERT_EQ(OpenDevice(0), ORVEX_OK);
    SetInternalRate(0, 100'000.0);
    ASSERT_EQ(SetChanSel(0, 0xFF), ORVEX_OK);
    ASSERT_EQ(StartRead(0), ORVEX_OK);
    EXPECT_EQ(seam::SettingsOf(0).packetsPerTransfer, 16) << (closeFirst ? "after a close" : "opened again");
  }
  ASSERT_EQ(StopRead(0), ORVEX_OK);
}

TEST_F(ReaderSetup, TheReaderRunsRealTimeWhereAllowedUnlessTheEnvironmentSaysNo) {
  const bool allowed = FifoAllowed(10);
  const Scheduling realTime = allowed ? Scheduling{SCHED_FIFO, 10} : kNormal;
  struct Case {
    const char* setting;  // ORVEX_REALTIME, or null for none
    Scheduling expected;
  };
  for (const Case& c : {Case{nullptr, realTime}, Case{"1", realTime}, Case{"0", kNormal}}) {
    SCOPED_TRACE(c.setting != nullptr ? c.setting : "ORVEX_REALTIME not set");
    if (c.setting != nullptr) {
      setenv("ORVEX_REALTIME", c.setting, 1);
    } else {
      unsetenv("ORVEX_REALTIME");
    }
    EXPECT_EQ(StreamAndLook(), c.expected);
  }
  if (!allowed) std::printf("note: this process may not run real-time, so every case expected normal priority\n");
}

// Without CAP_SYS_NICE the real-time limit decides: none leaves the reader at normal priority
// and says nothing; a limit below the reader's priority is the priority it gets.
TEST_F(ReaderSetup, WithoutPermissionTheReaderKeepsNormalPriorityQuietly) {
  ASSERT_TRUE(SetSysNice(false));
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_RTPRIO, &limit), 0);
  struct Case {
    rlim_t rtprio;
    Scheduling expected;
  };
  for (const Case& c : {Case{0, kNormal}, Case{5, Scheduling{SCHED_FIFO, 5}}, Case{50, Scheduling{SCHED_FIFO, 10}}}) {
    SCOPED_TRACE(::testing::Message() << "RLIMIT_RTPRIO " << c.rtprio);
    if (c.rtprio > limit.rlim_max) {
      std::printf("note: the hard RLIMIT_RTPRIO (%llu) allows no limit of %llu\n",
                  static_cast<unsigned long long>(limit.rlim_max), static_cast<unsigned long long>(c.rtprio));
      continue;
    }
    const rlimit lowered{c.rtprio, limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &lowered), 0);
    ::testing::internal::CaptureStderr();
    const std::optional<Scheduling> seen = StreamAndLook();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(seen, c.expected);
  }
}

}  // namespace
}  // namespace orvex::testing
