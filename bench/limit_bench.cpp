// Lost sets at the USB 2.0 limit on a busy machine, and what the library's threads cost.
//
//   limit_bench limit   [seconds] [--load] [--warm]   one virtual device, 8 channels at
//                                            1,664,062.5 S/s (53.25 MB/s, the most USB 2.0 bulk
//                                            transfers carry)
//   limit_bench sixteen [seconds] [--load] [--warm]   sixteen virtual devices, 8 channels at
//                                            100 kS/s each
//   limit_bench one     [seconds] [--load] [--warm]   one virtual device, 8 channels at 100 kS/s
//
// --latency MS[,MS]: each device's read latency (SetReadLatency, where the library has it; 2 ms
// otherwise, as at every open); with two values the devices take them in turn (index 0 the first,
// 1 the second, ...), so that both run side by side in one run, and the line gives each group's
// reader CPU, GetAi time and reader wake-ups per device apart.
//
// With --warm the measured seconds begin once the rings have been written through once (20 s
// at 100 kS/s): before that every 4 KB of ring the decoder first writes to is a page the system
// clears, which costs more than the decoding itself. Without it they begin half a second after
// the start. Lost sets are counted from the start either way.
//
// Paced virtual devices in counting mode; one consumer thread per device reads blocks of 0.05 s
// with GetAi and checks the first and last set of every block on every channel. With --load a
// busy loop runs on every core (one child process each, at normal priority) from a second before
// the streams start until they stop.
//
// Lost sets per run: those the device's FIFO dropped (GetSimDroppedSets), those the rings
// overwrote (GetAiOverwritten), the transfers that failed (GetAiTransferErrors), and the gaps the
// consumers saw in the set numbers (which must add up to the first two). CPU, as shares of one
// core over the measured seconds: the library's threads (the readers, which also serve the
// virtual devices), the consumers' time inside GetAi, and the whole process (busy loops aside).
// The readers' scheduling is read from the system, so a run says whether they ran real-time.
//
// Only the public exports are used, so that the same program measures any build of the library.
// Prints one line of name=value pairs per run.
#include <dlfcn.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvex.h"
#include "orvex_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kChannels = 8;
constexpr double kBlockSeconds = 0.05;
constexpr std::int64_t kCodeSpan = 1 << 23;  // counting codes are set numbers modulo 2^23

struct Scenario {
  const char* name;
  int devices;
  double rate;
};
constexpr Scenario kScenarios[] = {{"limit", 1, 1'664'062.5}, {"sixteen", 16, 100'000.0}, {"one", 1, 100'000.0}};
constexpr double kRingSets = 2'000'000.0;  // the sets each index's rings hold

long ThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Nanoseconds each thread of this process has run, by thread id.
std::map<long, double> ThreadCpu() {
  std::map<long, double> cpu;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double ns = 0.0;
    if (schedstat >> ns) cpu[std::stol(task.path().filename())] = ns;
  }
  return cpu;
}

std::string SchedulingOf(long tid) {
  const int policy = sched_getscheduler(static_cast<pid_t>(tid)) & ~SCHED_RESET_ON_FORK;
  sched_param param{};
  sched_getparam(static_cast<pid_t>(tid), &param);
  if (policy == SCHED_FIFO) return "FIFO" + std::to_string(param.sched_priority);
  if (policy == SCHED_RR) return "RR" + std::to_string(param.sched_priority);
  return "normal";
}

// A busy loop on every core, one child process each, for as long as this object lives.
class Load {
 public:
  explicit Load(bool on) {
    if (!on) return;
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    for (long core = 0; core < cores; ++core) {
      const pid_t child = fork();
      if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (child > 0) children_.push_back(child);
    }
  }
  ~Load() {
    for (pid_t child : children_) kill(child, SIGKILL);
    for (pid_t child : children_) waitpid(child, nullptr, 0);
  }
  int Count() const { return static_cast<int>(children_.size()); }

 private:
  std::vector<pid_t> children_;
};

// The decoder's volts for a code on the 10 V range (gain 1, offset 0), step by step in single
// precision; and back: the set number modulo 2^23 whose code gives exactly these volts, or -1.
float VoltsOf(std::int64_t code) { return static_cast<float>(code) / 8388607.0f * 10.0f * 1.0f + 0.0f; }
std::int64_t SetNumberOf(float volts) {
  const std::int64_t nearest = std::lround(static_cast<double>(volts) / 10.0 * 8388607.0);
  for (const std::int64_t code : {nearest, nearest - 1, nearest + 1}) {
    if (code >= 0 && code < kCodeSpan && VoltsOf(code) == volts) return code;
  }
  return -1;
}
std::int64_t Ahead(std::int64_t from, std::int64_t to) { return ((to - from) % kCodeSpan + kCodeSpan) % kCodeSpan; }

// One device's consumer: blocks of 0.05 s, the set numbers checked at both ends of each block.
class Consumer {
 public:
  Consumer(int index, double rate)
      : index_(index), count_(static_cast<std::int32_t>(std::lround(rate * kBlockSeconds))),
        block_(static_cast<std::size_t>(count_) * kChannels), thread_([this] { Run(); }) {}
  ~Consumer() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  long Tid() const {
    while (tid_.load() == 0) std::this_thread::yield();
    return tid_.load();
  }
  // Read once the consumer has stopped; its time inside GetAi at any time.
  std::int64_t gaps = 0, blocks = 0, errors = 0, torn = 0;
  std::atomic<double> getAiSeconds{0.0};

 private:
  void Run() {
    tid_.store(ThreadId());
    bool first = true;
    std::int64_t expected = 0;
    while (!stop_.load()) {
      const double before = ThreadCpuSeconds();
      const std::int32_t result = GetAi(index_, count_, 0xFF, block_.data(), 5000);
      getAiSeconds.store(getAiSeconds.load(std::memory_order_relaxed) + ThreadCpuSeconds() - before,
                         std::memory_order_relaxed);
      if (result < 0) {
        ++errors;
        continue;
      }
      const std::int64_t head = SetNumberOf(block_[0]);
      const std::int64_t tail = SetNumberOf(block_[static_cast<std::size_t>(count_) - 1]);
      bool whole = head >= 0 && tail >= 0;
      for (int channel = 1; channel < kChannels; ++channel) {
        const std::size_t at = static_cast<std::size_t>(channel) * static_cast<std::size_t>(count_);
        whole = whole && block_[at] == block_[0] &&
                block_[at + static_cast<std::size_t>(count_) - 1] == block_[static_cast<std::size_t>(count_) - 1];
      }
      if (!whole) {
        ++torn;
        continue;
      }
      if (!first) gaps += Ahead(expected, head);
      gaps += Ahead((head + count_ - 1) % kCodeSpan, tail);  // a gap inside the block
      expected = (tail + 1) % kCodeSpan;
      first = false;
      ++blocks;
    }
  }

  int index_;
  std::int32_t count_;
  std::vector<float> block_;
  std::atomic<bool> stop_{false};
  std::atomic<long> tid_{0};
  std::thread thread_;
};

// SetReadLatency of the library loaded, or null for one without it.
using SetReadLatencyFunction = int32_t (*)(int32_t, int32_t);
SetReadLatencyFunction ReadLatencyExport() {
  return reinterpret_cast<SetReadLatencyFunction>(dlsym(RTLD_DEFAULT, "SetReadLatency"));
}

bool StartDevice(int index, double rate, int latencyMs) {
  double achieved = 0.0;
  if (OpenDevice(index) != ORVEX_OK) return false;
  const SetReadLatencyFunction setLatency = ReadLatencyExport();
  if (setLatency != nullptr && setLatency(index, latencyMs) != ORVEX_OK) return false;
  return SetSimCounting(index, 1) == ORVEX_OK && SetChanSel(index, 0xFF) == ORVEX_OK &&
         SetClockSource(index, 1, 0) == ORVEX_OK && SetSampleRate(index, rate, &achieved) == ORVEX_OK &&
         std::fabs(achieved - rate) < 1.0 && StartRead(index) == ORVEX_OK && SetTrig(index, 0, 1, 1) == ORVEX_OK;
}

std::vector<long> ThreadIds() {
  std::vector<long> ids;
  for (const auto& [tid, ns] : ThreadCpu()) ids.push_back(tid);
  return ids;
}

// A thread's context switches so far (each one a time it gave up or lost the processor: for the
// reader, about one per wake-up).
long ContextSwitches(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  long switches = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      switches += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return switches;
}

int Run(const Scenario& scenario, double seconds, bool loaded, bool warm, const std::vector<int>& latencies) {
  const Load load(loaded);
  std::this_thread::sleep_for(std::chrono::seconds(loaded ? 1 : 0));
  if (UseSimulatedDevices(scenario.devices) != ORVEX_OK) return 1;
  // The reader thread of each device: the thread its StartRead made.
  std::vector<long> readerOf(static_cast<std::size_t>(scenario.devices), 0);
  for (int index = 0; index < scenario.devices; ++index) {
    const std::vector<long> before = ThreadIds();
    const int latency = latencies[static_cast<std::size_t>(index) % latencies.size()];
    if (!StartDevice(index, scenario.rate, latency)) {
      std::fprintf(stderr, "limit_bench: device %d did not start\n", index);
      return 1;
    }
    for (const long tid : ThreadIds()) {
      if (std::find(before.begin(), before.end(), tid) == before.end()) readerOf[static_cast<std::size_t>(index)] = tid;
    }
  }
  std::vector<std::unique_ptr<Consumer>> consumers;
  for (int index = 0; index < scenario.devices; ++index) consumers.push_back(std::make_unique<Consumer>(index, scenario.rate));
  std::vector<long> ours{ThreadId()};
  for (const auto& consumer : consumers) ours.push_back(consumer->Tid());

  // Past the start, or past the rings' first pass.
  std::this_thread::sleep_for(std::chrono::duration<double>(warm ? kRingSets / scenario.rate + 0.5 : 0.5));
  std::int64_t droppedAtStart = 0;
  for (int index = 0; index < scenario.devices; ++index) droppedAtStart += GetSimDroppedSets(index);
  const std::map<long, double> threadsBefore = ThreadCpu();
  const double processBefore = ProcessCpuSeconds();
  double getAiBefore = 0.0;
  for (const auto& consumer : consumers) getAiBefore += consumer->getAiSeconds.load();
  std::vector<double> getAiBeforeOf;
  std::vector<long> switchesBefore;
  for (int index = 0; index < scenario.devices; ++index) {
    getAiBeforeOf.push_back(consumers[static_cast<std::size_t>(index)]->getAiSeconds.load());
    switchesBefore.push_back(ContextSwitches(readerOf[static_cast<std::size_t>(index)]));
  }
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const std::map<long, double> threadsAfter = ThreadCpu();
  const double processCpu = ProcessCpuSeconds() - processBefore;
  // Per latency: the devices' reader CPU, GetAi time and reader wake-ups, per device.
  struct Group {
    int devices = 0;
    double readerNs = 0.0, getAiSeconds = 0.0;
    long switches = 0;
    std::string tids;
  };
  std::map<int, Group> groups;
  for (int index = 0; index < scenario.devices; ++index) {
    const long tid = readerOf[static_cast<std::size_t>(index)];
    Group& group = groups[latencies[static_cast<std::size_t>(index) % latencies.size()]];
    ++group.devices;
    const auto after = threadsAfter.find(tid), before = threadsBefore.find(tid);
    if (after != threadsAfter.end() && before != threadsBefore.end()) group.readerNs += after->second - before->second;
    group.getAiSeconds += consumers[static_cast<std::size_t>(index)]->getAiSeconds.load() -
                          getAiBeforeOf[static_cast<std::size_t>(index)];
    group.switches += ContextSwitches(tid) - switchesBefore[static_cast<std::size_t>(index)];
    group.tids += (group.tids.empty() ? "" : ",") + std::to_string(tid);
  }

  std::int64_t dropped = 0, overwritten = 0, failed = 0;
  for (int index = 0; index < scenario.devices; ++index) {
    dropped += GetSimDroppedSets(index);
    overwritten += GetAiOverwritten(index);
    failed += GetAiTransferErrors(index);
  }
  std::map<std::string, int> scheduling;
  double libraryNs = 0.0;
  for (const auto& [tid, ns] : threadsAfter) {
    if (std::find(ours.begin(), ours.end(), tid) != ours.end()) continue;
    ++scheduling[SchedulingOf(tid)];
    const auto before = threadsBefore.find(tid);
    libraryNs += ns - (before != threadsBefore.end() ? before->second : 0.0);
  }
  std::int64_t gaps = 0, errors = 0, torn = 0, blocks = 0;
  double getAi = -getAiBefore;
  for (const auto& consumer : consumers) {
    consumer->Stop();
    gaps += consumer->gaps;
    errors += consumer->errors;
    torn += consumer->torn;
    blocks += consumer->blocks;
    getAi += consumer->getAiSeconds.load();
  }
  for (int index = 0; index < scenario.devices; ++index) {
    StopRead(index);
    CloseDevice(index);
  }
  UseSimulatedDevices(0);

  std::string threads;
  for (const auto& [kind, count] : scheduling) threads += (threads.empty() ? "" : ",") + std::to_string(count) + "x" + kind;
  std::printf("scenario=%s devices=%d rate=%.1f warm=%d seconds=%.1f cores=%ld busy_loops=%d threads=%s "
              "device_dropped=%lld dropped_before_measuring=%lld overwritten=%lld failed_transfers=%lld "
              "consumer_gaps=%lld getai_errors=%lld torn_sets=%lld blocks=%lld "
              "library_threads_cpu=%.3f%% getai_cpu=%.3f%% process_cpu=%.3f%%\n",
              scenario.name, scenario.devices, scenario.rate, warm ? 1 : 0, wall, sysconf(_SC_NPROCESSORS_ONLN),
              load.Count(), threads.c_str(), static_cast<long long>(dropped), static_cast<long long>(droppedAtStart),
              static_cast<long long>(overwritten), static_cast<long long>(failed), static_cast<long long>(gaps),
              static_cast<long long>(errors), static_cast<long long>(torn), static_cast<long long>(blocks),
              100.0 * libraryNs * 1e-9 / wall, 100.0 * getAi / wall, 100.0 * processCpu / wall);
  const bool latencyKnown = ReadLatencyExport() != nullptr;
  for (const auto& [latency, group] : groups) {
    std::printf("  latency=%dms%s devices=%d reader_cpu_per_device=%.3f%% getai_cpu_per_device=%.3f%% "
                "reader_wakes_per_second=%.1f readers=%s\n",
                latency, latencyKnown ? "" : "(not set: the library has no SetReadLatency)", group.devices,
                100.0 * group.readerNs * 1e-9 / wall / group.devices, 100.0 * group.getAiSeconds / wall / group.devices,
                static_cast<double>(group.switches) / wall / group.devices, group.tids.c_str());
  }
  return dropped + overwritten + failed + gaps + errors + torn == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  const Scenario* scenario = nullptr;
  double seconds = 60.0;
  bool loaded = false, warm = false;
  std::vector<int> latencies{2};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--load") == 0) {
      loaded = true;
    } else if (std::strcmp(argv[i], "--latency") == 0 && i + 1 < argc) {
      latencies.clear();
      std::string list = argv[++i];
      for (std::size_t from = 0; from <= list.size();) {
        const std::size_t comma = std::min(list.find(',', from), list.size());
        latencies.push_back(std::atoi(list.substr(from, comma - from).c_str()));
        from = comma + 1;
      }
    } else if (std::strcmp(argv[i], "--warm") == 0) {
      warm = true;
    } else if (scenario == nullptr) {
      for (const Scenario& s : kScenarios) {
        if (std::strcmp(argv[i], s.name) == 0) scenario = &s;
      }
    } else {
      seconds = std::atof(argv[i]);
    }
  }
  if (scenario == nullptr || !(seconds > 0.0) || latencies.empty() || latencies.size() > 2) {
    std::fprintf(stderr, "usage: limit_bench limit|sixteen|one [seconds] [--load] [--warm] [--latency MS[,MS]]\n");
    return 1;
  }
  return Run(*scenario, seconds, loaded, warm, latencies);
}
