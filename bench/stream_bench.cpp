// Acquisition through a virtual device, StartRead to GetAi, in counting mode with 8 channels:
//  1. unpaced throughput in MB/s of records, against the 53.248 MB/s that USB 2.0 high-speed bulk
//     transfers carry at most, with no set lost;
//  2. process CPU time per second of acquisition at 8 x 100 kS/s paced, with the consumer
//     waiting in GetAi, as a share of one core; beside it the share that a thread costs which
//     does nothing but sleep and wake once per 2,048-byte transfer of that stream (1,562.5 times a
//     second): the floor that any reader collecting transfers one by one stands on.
// A plain timing program: both figures are ratios measured in this one run.
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "decoder.h"
#include "orvex.h"
#include "orvex_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kUsbHighSpeedBulkMBps = 53.248;
constexpr int kChannels = 8;

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

float SetVolts(long long set) { return orvex::CodeToVolts(static_cast<std::int32_t>(set % 8388608), {}); }

bool Start(bool paced, double rate) {
  if (UseSimulatedDevices(1) != ORVEX_OK || OpenDevice(0) != ORVEX_OK) return false;
  SetSimCounting(0, 1);
  SetSimPacing(0, paced ? 1 : 0);
  SetChanSel(0, 0xFF);
  double achieved = 0.0;
  SetClockSource(0, 1, 0);
  if (SetSampleRate(0, rate, &achieved) != ORVEX_OK) return false;
  StartRead(0);
  return SetTrig(0, 0, 1, 1) == ORVEX_OK;
}

void Finish() {
  StopRead(0);
  CloseDevice(0);
  UseSimulatedDevices(0);
}

// Every set of a block carries its number on all channels; checking the first and the last set
// of each block catches a set lost or repeated anywhere before it, without slowing the consumer.
bool BlockInOrder(const std::vector<float>& block, int count, long long firstSet) {
  for (int channel = 0; channel < kChannels; ++channel) {
    if (block[static_cast<std::size_t>(channel) * count] != SetVolts(firstSet)) return false;
    if (block[static_cast<std::size_t>(channel) * count + count - 1] != SetVolts(firstSet + count - 1)) return false;
  }
  return true;
}

void UnpacedThroughput() {
  constexpr int kCount = 65'536;
  constexpr int kBlocks = 400;  // 26 million sets, 839 MB of records
  if (!Start(false, 100000.0)) {
    std::printf("unpaced stream: could not start\n");
    return;
  }
  std::vector<float> block(static_cast<std::size_t>(kCount) * kChannels);
  bool inOrder = true;
  const auto start = Clock::now();
  int taken = 0;
  for (; taken < kBlocks; ++taken) {
    if (GetAi(0, kCount, 0xFF, block.data(), 10'000) < 0) break;
    inOrder = inOrder && BlockInOrder(block, kCount, static_cast<long long>(taken) * kCount);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long long overwritten = GetAiOverwritten(0);
  const int dropped = GetSimDroppedSets(0);
  Finish();
  const double megabytes = static_cast<double>(taken) * kCount * kChannels * 4 / 1e6;
  const double rate = megabytes / seconds;
  std::printf("unpaced stream, 8 channels: %d of %d blocks, %.0f MB of records in %.2f s = %.1f MB/s\n", taken,
              kBlocks, megabytes, seconds, rate);
  std::printf("  %.1fx the USB 2.0 high-speed bulk maximum (53.248 MB/s); sets in order: %s, overwritten %lld, "
              "dropped by the device %d\n",
              rate / kUsbHighSpeedBulkMBps, inOrder ? "yes" : "NO", overwritten, dropped);
}

// CPU share of a thread that only sleeps until the next transfer is due, for `seconds`.
double WakeFloorShare(double transfersPerSecond, double seconds) {
  std::mutex mutex;
  std::condition_variable never;
  const double cpuBefore = ProcessCpuSeconds();
  const auto start = Clock::now();
  std::thread sleeper([&] {
    std::unique_lock<std::mutex> lock(mutex);
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / transfersPerSecond));
    for (auto due = start + period; due < start + std::chrono::duration<double>(seconds); due += period) {
      never.wait_until(lock, due);
    }
  });
  sleeper.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return (ProcessCpuSeconds() - cpuBefore) / wall;
}

void PacedCpuShare() {
  constexpr double kRate = 100000.0;
  constexpr int kCount = 10'000;  // 100 ms per block
  constexpr int kBlocks = 40;
  if (!Start(true, kRate)) {
    std::printf("paced stream: could not start\n");
    return;
  }
  std::vector<float> block(static_cast<std::size_t>(kCount) * kChannels);
  GetAi(0, kCount, 0xFF, block.data(), 10'000);  // past the start-up
  bool inOrder = BlockInOrder(block, kCount, 0);
  const double cpuBefore = ProcessCpuSeconds();
  const auto start = Clock::now();
  int taken = 1;
  for (; taken <= kBlocks; ++taken) {
    if (GetAi(0, kCount, 0xFF, block.data(), 10'000) < 0) break;
    inOrder = inOrder && BlockInOrder(block, kCount, static_cast<long long>(taken) * kCount);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = ProcessCpuSeconds() - cpuBefore;
  const int dropped = GetSimDroppedSets(0);
  const long long overwritten = GetAiOverwritten(0);
  Finish();
  std::printf("paced stream, 8 x 100 kS/s, consumer waiting in GetAi: %.2f s of acquisition, %.3f s of process CPU\n",
              seconds, cpu);
  const double share = cpu / seconds;
  const double floor = WakeFloorShare(kRate * kChannels * 4 / 2048, 4.0);
  std::printf("  %.2f%% of one core (the virtual device's own work included); sets in order: %s, overwritten %lld, "
              "dropped by the device %d\n",
              100.0 * share, inOrder ? "yes" : "NO", overwritten, dropped);
  std::printf("  a thread that only wakes once per transfer: %.2f%% of one core; the acquisition costs %.2fx that\n",
              100.0 * floor, share / floor);
}

}  // namespace

int main() {
  UnpacedThroughput();
  PacedCpuShare();
  return 0;
}
