// Acquisition through a virtual device, StartRead to GetAi, eight channels.
//
//  1. Unpaced throughput in counting mode: MB/s of records against the 53.248 MB/s that USB 2.0
//     high-speed bulk transfers carry at most, every set checked in order.
//  2. Process CPU at 8 x 100 kS/s paced, the consumer waiting in GetAi, in counting mode, with the
//     virtual device's default analog signals (DC and noise) and with a sine added on every
//     channel. Alongside each acquisition, in the same process and the same seconds, runs a
//     thread that does nothing but sleep and wake, as often as the reader wakes (measured over
//     the second before): the floor under any reader that wakes that often. The virtual device
//     completes requests in batches, as a host controller's interrupt moderation does, so the
//     reader wakes about 190 times a second, not once per 2,048-byte transfer.
//
// A plain timing program; each figure is min / median / max over the runs, the modes taking turns.
#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvex.h"
#include "orvex_sim.h"
#include "record_kernels.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kUsbHighSpeedBulkMBps = 53.248;
constexpr int kChannels = 8;
constexpr int kRuns = 5;

double Seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double WallSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Spread {
  std::vector<double> values;
  void Add(double value) { values.push_back(value); }
  double Min() { return Sorted().front(); }
  double Median() { return Sorted()[values.size() / 2]; }
  double Max() { return Sorted().back(); }
  std::vector<double>& Sorted() {
    std::sort(values.begin(), values.end());
    return values;
  }
};

// Voluntary context switches (sleeps) of every thread of the process but the ones named.
long long SleepsOfOtherThreads(const std::vector<long>& excluded) {
  long long total = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const long tid = std::strtol(entry->d_name, nullptr, 10);
    if (std::find(excluded.begin(), excluded.end(), tid) != excluded.end()) continue;
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/status";
    if (FILE* status = std::fopen(path.c_str(), "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, status) != nullptr) {
        long long count = 0;
        if (std::sscanf(line, "voluntary_ctxt_switches: %lld", &count) == 1) total += count;
      }
      std::fclose(status);
    }
  }
  closedir(tasks);
  return total;
}

long ThisThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

enum class Mode { Counting, Analog, AnalogSine };
const char* NameOf(Mode mode) {
  switch (mode) {
    case Mode::Counting: return "counting";
    case Mode::Analog: return "analog (defaults: DC + 50 uV noise)";
    default: return "analog, defaults + 1 V 1 kHz sine";
  }
}

// Opens device 0 and starts streaming. `ringsTouched`: before that the rings are filled once
// (unpaced, in a fraction of a second), as after the first 20 s of any acquisition at 100 kS/s,
// so that the paced figures are not those of the first pass, in which every 2 MB of ring is a
// page the system must clear when it is first written.
bool Start(Mode mode, bool paced, double rate, bool ringsTouched = false) {
  if (UseSimulatedDevices(1) != ORVEX_OK || OpenDevice(0) != ORVEX_OK) return false;
  SetChanSel(0, 0xFF);
  double achieved = 0.0;
  SetClockSource(0, 1, 0);
  if (SetSampleRate(0, rate, &achieved) != ORVEX_OK) return false;
  if (ringsTouched) {
    constexpr int kCount = 65'536;
    std::vector<float> block(static_cast<std::size_t>(kCount) * kChannels);
    SetSimCounting(0, 1);
    SetSimPacing(0, 0);
    StartRead(0);
    SetTrig(0, 0, 1, 1);
    for (int taken = 0; taken * kCount < 2'100'000; ++taken) GetAi(0, kCount, 0xFF, block.data(), 10'000);
    StopRead(0);
  }
  SetSimCounting(0, mode == Mode::Counting ? 1 : 0);
  if (mode == Mode::AnalogSine) {
    for (int channel = 0; channel < kChannels; ++channel) SetSimSignal(0, channel, 0.5 + 0.5 * channel, 1.0, 1000.0, 50e-6);
  }
  SetSimPacing(0, paced ? 1 : 0);
  StartRead(0);
  return SetTrig(0, 0, 1, 1) == ORVEX_OK;
}

void Finish() {
  StopRead(0);
  CloseDevice(0);
  UseSimulatedDevices(0);
}

float SetVolts(long long set) { return orvex::CodeToVolts(static_cast<std::int32_t>(set % 8388608), {}); }

// Counting mode: every set of a block carries its number on all channels; the first and last set
// of each block catch a set lost or repeated anywhere before them.
bool BlockInOrder(const std::vector<float>& block, int count, long long firstSet) {
  for (int channel = 0; channel < kChannels; ++channel) {
    if (block[static_cast<std::size_t>(channel) * count] != SetVolts(firstSet)) return false;
    if (block[static_cast<std::size_t>(channel) * count + count - 1] != SetVolts(firstSet + count - 1)) return false;
  }
  return true;
}

// Analog mode: every channel's mean near its DC level (0.5 + 0.5 k V, front-end error included),
// over the first 1,000 sets of the block (whole periods of the 1 kHz sine), so that the check
// costs the consumer little of the CPU being measured.
bool BlockNearDc(const std::vector<float>& block, int count) {
  constexpr int kChecked = 1000;
  for (int channel = 0; channel < kChannels; ++channel) {
    double sum = 0.0;
    for (int i = 0; i < kChecked; ++i) sum += block[static_cast<std::size_t>(channel) * count + i];
    if (std::fabs(sum / kChecked - (0.5 + 0.5 * channel)) > 0.01) return false;
  }
  return true;
}

void UnpacedThroughput() {
  constexpr int kCount = 65'536;
  constexpr int kBlocks = 400;  // 26 million sets, 839 MB of records
  Spread rates;
  bool allInOrder = true;
  long long lost = 0;
  for (int run = 0; run < kRuns; ++run) {
    if (!Start(Mode::Counting, false, 100000.0)) {
      std::printf("unpaced stream: could not start\n");
      return;
    }
    std::vector<float> block(static_cast<std::size_t>(kCount) * kChannels);
    const auto start = Clock::now();
    int taken = 0;
    for (; taken < kBlocks; ++taken) {
      if (GetAi(0, kCount, 0xFF, block.data(), 10'000) < 0) break;
      allInOrder = allInOrder && BlockInOrder(block, kCount, static_cast<long long>(taken) * kCount);
    }
    const double seconds = WallSince(start);
    lost += GetAiOverwritten(0) + GetSimDroppedSets(0) + (kBlocks - taken);
    Finish();
    rates.Add(static_cast<double>(taken) * kCount * kChannels * 4 / 1e6 / seconds);
  }
  std::printf("Unpaced stream, 8 channels, counting mode, %d runs of 839 MB of records:\n", kRuns);
  std::printf("  %.0f / %.0f / %.0f MB/s = %.1fx / %.1fx / %.1fx the USB 2.0 high-speed bulk maximum (53.248 MB/s)\n",
              rates.Min(), rates.Median(), rates.Max(), rates.Min() / kUsbHighSpeedBulkMBps,
              rates.Median() / kUsbHighSpeedBulkMBps, rates.Max() / kUsbHighSpeedBulkMBps);
  std::printf("  every set in order: %s; sets overwritten, dropped or missing: %lld\n\n", allInOrder ? "yes" : "NO", lost);
}

// A thread that sleeps on a condition variable until its next due time, `period` apart, as the
// reader does, and nothing else; it reports its own CPU time.
class WakeFloor {
 public:
  explicit WakeFloor(std::chrono::nanoseconds period) : thread_([this, period] { Run(period); }) {
    std::unique_lock<std::mutex> lock(mutex_);
    started_.wait(lock, [this] { return tid_ != 0; });
  }
  ~WakeFloor() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  long Tid() const { return tid_; }
  double CpuSeconds() const {
    clockid_t clock{};
    pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock);
    return Seconds(clock);
  }
  long long Wakes() const { return wakes_.load(); }

 private:
  void Run(std::chrono::nanoseconds period) {
    std::unique_lock<std::mutex> lock(mutex_);
    tid_ = ThisThreadId();
    started_.notify_all();
    for (auto due = Clock::now() + period; !stop_; due += period) {
      while (!stop_ && wake_.wait_until(lock, due) != std::cv_status::timeout) {
      }
      wakes_.fetch_add(1);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, started_;
  long tid_ = 0;
  bool stop_ = false;
  std::atomic<long long> wakes_{0};
  std::thread thread_;
};

struct PacedFigures {
  Spread share, floorShare, ratio, readerWakes, floorWakes;
  bool valuesGood = true;
  long long lost = 0;
};

// One paced run: the reader's wake rate over a second, then `seconds` of acquisition with the
// wake floor alongside.
void PacedRun(Mode mode, bool ringsTouched, double seconds, PacedFigures& figures) {
  constexpr double kRate = 100000.0;
  constexpr int kCount = 10'000;  // 100 ms per block
  const long mainTid = ThisThreadId();
  if (!Start(mode, true, kRate, ringsTouched)) {
    std::printf("paced stream: could not start\n");
    std::exit(1);
  }
  std::vector<float> block(static_cast<std::size_t>(kCount) * kChannels);
  long long set = 0;
  const auto take = [&] {
    if (GetAi(0, kCount, 0xFF, block.data(), 10'000) < 0) {
      figures.valuesGood = false;
      return;
    }
    const bool good = mode == Mode::Counting ? BlockInOrder(block, kCount, set) : BlockNearDc(block, kCount);
    figures.valuesGood = figures.valuesGood && good;
    set += kCount;
  };
  take();  // past the start-up
  const long long sleepsBefore = SleepsOfOtherThreads({mainTid});
  const auto probeStart = Clock::now();
  for (int i = 0; i < 5; ++i) take();
  const double readerRate = static_cast<double>(SleepsOfOtherThreads({mainTid}) - sleepsBefore) / WallSince(probeStart);

  WakeFloor floor(std::chrono::nanoseconds(static_cast<long long>(1e9 / readerRate)));
  const std::vector<long> excluded{mainTid, floor.Tid()};
  const long long readerSleepsBefore = SleepsOfOtherThreads(excluded);
  const long long floorWakesBefore = floor.Wakes();
  const double processBefore = Seconds(CLOCK_PROCESS_CPUTIME_ID);
  const double floorBefore = floor.CpuSeconds();
  const auto start = Clock::now();
  const int blocks = static_cast<int>(std::lround(seconds * kRate / kCount));
  for (int i = 0; i < blocks; ++i) take();
  const double wall = WallSince(start);
  const double floorCpu = floor.CpuSeconds() - floorBefore;
  const double acquisitionCpu = Seconds(CLOCK_PROCESS_CPUTIME_ID) - processBefore - floorCpu;
  figures.readerWakes.Add(static_cast<double>(SleepsOfOtherThreads(excluded) - readerSleepsBefore) / wall);
  figures.floorWakes.Add(static_cast<double>(floor.Wakes() - floorWakesBefore) / wall);
  figures.lost += GetAiOverwritten(0) + GetSimDroppedSets(0);
  Finish();
  figures.share.Add(100.0 * acquisitionCpu / wall);
  figures.floorShare.Add(100.0 * floorCpu / wall);
  figures.ratio.Add(acquisitionCpu / floorCpu);
}

void PacedCpu() {
  constexpr double kSeconds = 2.0;
  struct Series {
    Mode mode;
    bool ringsTouched;
    PacedFigures figures;
  };
  Series series[] = {{Mode::Counting, true, {}}, {Mode::Analog, true, {}}, {Mode::AnalogSine, true, {}},
                     {Mode::Counting, false, {}}};
  for (int run = 0; run < kRuns; ++run) {
    for (Series& s : series) PacedRun(s.mode, s.ringsTouched, kSeconds, s.figures);
  }
  std::printf("Paced stream, 8 x 100 kS/s, consumer waiting in GetAi, %d runs of %.0f s per case, cases in turn:\n",
              kRuns, kSeconds);
  for (Series& s : series) {
    PacedFigures& f = s.figures;
    std::printf("  %s, %s:\n", NameOf(s.mode),
                s.ringsTouched ? "rings written once before" : "first pass through fresh rings");
    std::printf("    process CPU (wake floor's thread left out): %.2f / %.2f / %.2f %% of one core\n", f.share.Min(),
                f.share.Median(), f.share.Max());
    std::printf("    wake floor alongside:                        %.2f / %.2f / %.2f %% of one core\n",
                f.floorShare.Min(), f.floorShare.Median(), f.floorShare.Max());
    std::printf("    acquisition against the floor:               %.2fx / %.2fx / %.2fx\n", f.ratio.Min(),
                f.ratio.Median(), f.ratio.Max());
    std::printf("    wakes per second, reader %.0f / %.0f / %.0f, floor %.0f / %.0f / %.0f\n", f.readerWakes.Min(),
                f.readerWakes.Median(), f.readerWakes.Max(), f.floorWakes.Min(), f.floorWakes.Median(),
                f.floorWakes.Max());
    std::printf("    values %s; sets overwritten or dropped: %lld\n",
                f.valuesGood ? (s.mode == Mode::Counting ? "every set in order" : "every channel near its DC level")
                             : "WRONG",
                f.lost);
  }
}

}  // namespace

int main() {
  UnpacedThroughput();
  PacedCpu();
  return 0;
}
