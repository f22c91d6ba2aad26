// The soak programs of scripts/soak.sh: long runs against virtual devices through the public
// exports only, each printing what it measured and exiting non-zero when anything was lost.
//
//   orvex_soak start-stop CYCLES     StartRead, a block, StopRead, over and over; resident memory
//   orvex_soak open-close CYCLES     OpenDevice, a short stream, CloseDevice; resident memory
//   orvex_soak unpaced SECONDS       8 channels unpaced in counting mode, every value checked
//   orvex_soak eight SECONDS         8 devices x 8 channels x 100 kS/s paced, every value checked
//   orvex_soak short                 a short paced acquisition with a calibration (for valgrind)
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "orvex.h"
#include "orvex_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kChannels = 8;
constexpr std::int64_t kCodes = 8388608;  // counting mode numbers the sets modulo 2^23

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

double ResidentMiB() {
  long pages = 0, resident = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return -1.0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(statm);
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The volts of every counting code at the open defaults (10 V range, gain 1, offset 0), in the
// decoder's own order of single-precision steps.
const std::vector<float>& CodeVolts() {
  static const std::vector<float> table = [] {
    std::vector<float> volts(static_cast<std::size_t>(kCodes));
    for (std::int64_t code = 0; code < kCodes; ++code) {
      volts[static_cast<std::size_t>(code)] = static_cast<float>(code) / 8388607.0f * 10.0f * 1.0f + 0.0f;
    }
    return volts;
  }();
  return table;
}

// Checks a GetAi block of `count` sets of every channel against the set numbers from `first`;
// returns the values that differ.
std::int64_t Mismatches(const std::vector<float>& block, int channels, std::int32_t count, std::int64_t first) {
  const std::vector<float>& volts = CodeVolts();
  std::int64_t wrong = 0;
  for (int channel = 0; channel < channels; ++channel) {
    const float* values = block.data() + static_cast<std::size_t>(channel) * static_cast<std::size_t>(count);
    std::int64_t code = first % kCodes;
    for (std::int32_t i = 0; i < count; ++i) {
      wrong += values[i] != volts[static_cast<std::size_t>(code)];
      if (++code == kCodes) code = 0;
    }
  }
  return wrong;
}

bool Check(bool ok, const char* what) {
  if (!ok) std::printf("FAILED: %s\n", what);
  return ok;
}

bool OpenCounting(int device, bool paced, double rate) {
  if (OpenDevice(device) != ORVEX_OK) return false;
  SetSimCounting(device, 1);
  SetSimPacing(device, paced ? 1 : 0);
  SetClockSource(device, 1, 0);
  double achieved = 0.0;
  return SetSampleRate(device, rate, &achieved) == ORVEX_OK && SetChanSel(device, 0xFF) == ORVEX_OK;
}

bool StartCounting(int device) { return StartRead(device) == ORVEX_OK && SetTrig(device, 0, 1, 1) == ORVEX_OK; }

// One block of every channel, checked; false when it did not come or was wrong.
bool TakeCheckedBlock(int device, std::int32_t count, std::vector<float>& block, std::int64_t first) {
  if (GetAi(device, count, 0xFF, block.data(), 5000) < 0) return false;
  return Mismatches(block, kChannels, count, first) == 0;
}

int Cycles(const std::string& kind, int cycles) {
  UseSimulatedDevices(1);
  constexpr std::int32_t kCount = 2000;
  std::vector<float> block(static_cast<std::size_t>(kCount) * kChannels);
  CodeVolts();
  const bool openClose = kind == "open-close";
  if (!openClose && !OpenCounting(0, true, 100'000.0)) return Check(false, "open");
  double firstMiB = 0.0, peakMiB = 0.0;
  int failures = 0;
  const Clock::time_point start = Clock::now();
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    if (openClose && !OpenCounting(0, true, 100'000.0)) ++failures;
    if (!StartCounting(0) || !TakeCheckedBlock(0, kCount, block, 0)) ++failures;
    if (openClose) {
      CloseDevice(0);
    } else if (StopRead(0) != ORVEX_OK) {
      ++failures;
    }
    const double mib = ResidentMiB();
    if (cycle == 10) firstMiB = mib;  // after the first touches of rings, tables and buffers
    if (cycle >= 10 && mib > peakMiB) peakMiB = mib;
    if (cycle % 100 == 0) std::printf("  %s cycle %d: resident %.1f MiB\n", kind.c_str(), cycle, mib);
  }
  if (!openClose) CloseDevice(0);
  const double lastMiB = ResidentMiB();
  std::printf("%s: %d cycles in %.0f s, %d failed; resident after cycle 10 %.1f MiB, peak %.1f MiB, at the end "
              "%.1f MiB (growth %.1f MiB)\n",
              kind.c_str(), cycles, Seconds(Clock::now() - start), failures, firstMiB, peakMiB, lastMiB,
              peakMiB - firstMiB);
  bool ok = Check(failures == 0, "every cycle streams whole, consecutive sets");
  ok = Check(peakMiB - firstMiB < 16.0, "resident memory stays flat (less than 16 MiB growth)") && ok;
  return ok ? 0 : 1;
}

struct StreamTally {
  std::int64_t sets = 0;        // sets received
  std::int64_t lost = 0;        // sets missing between the ones received
  std::int64_t mismatches = 0;  // values not in their set's place
  std::int64_t overwritten = 0;
  std::int64_t transferErrors = 0;
  std::int64_t dropped = 0;
  bool timedOut = false;
};

// The counting code (set number modulo 2^23) a value carries, or -1.
std::int64_t CodeOf(float volts) {
  const auto code = static_cast<std::int64_t>(std::llround(static_cast<double>(volts) / 10.0 * 8388607.0));
  if (code < 0 || code >= kCodes || CodeVolts()[static_cast<std::size_t>(code)] != volts) return -1;
  return code;
}

// Blocks taken but not yet checked, and buffers free for the next ones: the thread that calls
// GetAi only copies, so it stays ahead of the decoder; checkers on other threads look at every
// value.
class CheckQueue {
 public:
  CheckQueue(std::size_t buffers, std::size_t floats) : storage_(buffers, std::vector<float>(floats)) {
    for (auto& buffer : storage_) free_.push_back(&buffer);
  }
  std::vector<float>* FreeBuffer() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !free_.empty(); });
    std::vector<float>* buffer = free_.back();
    free_.pop_back();
    return buffer;
  }
  void Give(std::vector<float>* buffer) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back(buffer);
    }
    changed_.notify_all();
  }
  void Submit(std::vector<float>* buffer, std::int64_t firstSet) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      work_.push_back({buffer, firstSet});
    }
    changed_.notify_all();
  }
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  // The next block to check; false once closed and empty.
  bool Next(std::vector<float>*& buffer, std::int64_t& firstSet) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !work_.empty() || closed_; });
    if (work_.empty()) return false;
    buffer = work_.front().first;
    firstSet = work_.front().second;
    work_.erase(work_.begin());
    return true;
  }

 private:
  std::vector<std::vector<float>> storage_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<float>*> free_;
  std::vector<std::pair<std::vector<float>*, std::int64_t>> work_;
  bool closed_ = false;
};

// Takes blocks from `device` until `until`; every value is checked: each block must hold
// consecutive sets on every channel and follow the one before in time; a gap between blocks is
// counted as lost (the rings' oldest unread sets gave way), which GetAiOverwritten must match.
StreamTally Consume(int device, std::int32_t count, Clock::time_point until, int checkers) {
  StreamTally tally;
  CheckQueue queue(static_cast<std::size_t>(4 * checkers + 4), static_cast<std::size_t>(count) * kChannels);
  std::atomic<std::int64_t> mismatches{0};
  std::vector<std::thread> checking;
  for (int c = 0; c < checkers; ++c) {
    checking.emplace_back([&] {
      std::vector<float>* buffer = nullptr;
      std::int64_t firstSet = 0;
      while (queue.Next(buffer, firstSet)) {
        mismatches += Mismatches(*buffer, kChannels, count, firstSet);
        queue.Give(buffer);
      }
    });
  }
  std::int64_t nextCode = 0;  // the code the next set should carry
  const Clock::time_point started = Clock::now();
  while (Clock::now() < until) {
    std::vector<float>* block = queue.FreeBuffer();
    if (GetAi(device, count, 0xFF, block->data(), 5000) < 0) {
      tally.timedOut = true;
      queue.Give(block);
      break;
    }
    const std::int64_t first = CodeOf((*block)[0]);
    std::int64_t firstSet = tally.sets + tally.lost;
    if (first >= 0) {
      const std::int64_t gap = (first - nextCode + kCodes) % kCodes;
      if (gap > 0 && std::getenv("ORVEX_SOAK_GAPS") != nullptr) {
        std::printf("  gap of %lld sets after %.3f s\n", static_cast<long long>(gap), Seconds(Clock::now() - started));
      }
      tally.lost += gap;
      firstSet += gap;
    }
    queue.Submit(block, firstSet);
    tally.sets += count;
    nextCode = (firstSet + count) % kCodes;
  }
  queue.Close();
  for (std::thread& thread : checking) thread.join();
  tally.mismatches = mismatches.load();
  tally.overwritten = GetAiOverwritten(device);
  tally.transferErrors = GetAiTransferErrors(device);
  tally.dropped = GetSimDroppedSets(device);
  return tally;
}

bool Report(const char* what, const StreamTally& tally, double seconds) {
  std::printf("%s: %lld sets in %.0f s (%.0f sets/s, %.1f MB/s of records); lost %lld, mismatched values %lld, "
              "overwritten %lld, transfer errors %lld, dropped by the device %lld%s\n",
              what, static_cast<long long>(tally.sets), seconds, static_cast<double>(tally.sets) / seconds,
              static_cast<double>(tally.sets) * kChannels * 4 / seconds / 1e6, static_cast<long long>(tally.lost),
              static_cast<long long>(tally.mismatches), static_cast<long long>(tally.overwritten),
              static_cast<long long>(tally.transferErrors), static_cast<long long>(tally.dropped),
              tally.timedOut ? ", a GetAi timed out" : "");
  if (tally.lost != tally.overwritten + tally.dropped) {
    std::printf("  the sets lost (%lld) are not the ones counted (%lld overwritten + %lld dropped)\n",
                static_cast<long long>(tally.lost), static_cast<long long>(tally.overwritten),
                static_cast<long long>(tally.dropped));
  }
  return tally.lost == 0 && tally.mismatches == 0 && tally.overwritten == 0 && tally.transferErrors == 0 &&
         tally.dropped == 0 && !tally.timedOut;
}

int Unpaced(double seconds) {
  UseSimulatedDevices(1);
  CodeVolts();
  if (!OpenCounting(0, false, 100'000.0) || !StartCounting(0)) return Check(false, "start");
  const Clock::time_point start = Clock::now();
  const StreamTally tally =
      Consume(0, 100'000, start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)), 3);
  const double took = Seconds(Clock::now() - start);
  StopRead(0);
  CloseDevice(0);
  return Check(Report("unpaced, 8 channels", tally, took), "no set lost, repeated or changed") ? 0 : 1;
}

int Eight(double seconds) {
  constexpr int kDevices = 8;
  UseSimulatedDevices(kDevices);
  CodeVolts();
  for (int device = 0; device < kDevices; ++device) {
    if (!OpenCounting(device, true, 100'000.0)) return Check(false, "open");
  }
  for (int device = 0; device < kDevices; ++device) {
    if (!StartCounting(device)) return Check(false, "start");
  }
  const Clock::time_point start = Clock::now();
  const Clock::time_point until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<StreamTally> tallies(kDevices);
  std::vector<std::thread> consumers;
  for (int device = 0; device < kDevices; ++device) {
    consumers.emplace_back([&, device] { tallies[static_cast<std::size_t>(device)] = Consume(device, 10'000, until, 1); });
  }
  for (std::thread& consumer : consumers) consumer.join();
  const double took = Seconds(Clock::now() - start);
  bool ok = true;
  StreamTally total;
  for (int device = 0; device < kDevices; ++device) {
    const StreamTally& tally = tallies[static_cast<std::size_t>(device)];
    char what[64];
    std::snprintf(what, sizeof what, "  device %d, 8 x 100 kS/s", device);
    ok = Report(what, tally, took) && ok;
    total.sets += tally.sets;
    total.lost += tally.lost;
    total.mismatches += tally.mismatches;
    total.overwritten += tally.overwritten;
    total.transferErrors += tally.transferErrors;
    total.dropped += tally.dropped;
    total.timedOut = total.timedOut || tally.timedOut;
  }
  Report("eight devices at once", total, took);
  for (int device = 0; device < kDevices; ++device) {
    StopRead(device);
    CloseDevice(device);
  }
  return Check(ok, "no set lost on any device") ? 0 : 1;
}

int Short() {
  UseSimulatedDevices(1);
  if (OpenDevice(0) != ORVEX_OK) return Check(false, "open");
  SetClockSource(0, 1, 0);
  double achieved = 0.0;
  SetSampleRate(0, 20'000.0, &achieved);
  const std::int32_t calibrated = CalibrateAi(0, 255);
  SetInputSignal(0, 255, 0);
  SetChanSel(0, 0xFF);
  StartRead(0);
  SetTrig(0, 0, 1, 1);
  std::vector<float> block(1000 * kChannels);
  int blocks = 0;
  for (int i = 0; i < 10; ++i) blocks += GetAi(0, 1000, 0xFF, block.data(), 5000) >= 0;
  StopRead(0);
  CloseDevice(0);
  UseSimulatedDevices(0);
  std::printf("short run: calibration %d, %d of 10 blocks\n", calibrated, blocks);
  return Check(calibrated == ORVEX_OK && blocks == 10, "calibrates and streams") ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string mode = argc > 1 ? argv[1] : "";
  const double amount = argc > 2 ? std::atof(argv[2]) : 0.0;
  if (mode == "start-stop" || mode == "open-close") return Cycles(mode, static_cast<int>(amount));
  if (mode == "unpaced") return Unpaced(amount);
  if (mode == "eight") return Eight(amount);
  if (mode == "short") return Short();
  std::fprintf(stderr, "usage: orvex_soak start-stop|open-close CYCLES | unpaced|eight SECONDS | short\n");
  return 2;
}
