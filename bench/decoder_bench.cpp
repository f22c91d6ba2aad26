// Decoder throughput against memcpy of the same bytes.
//
// Every case moves the 256 transfer buffers of 2,048 bytes (512 records each) in slot order, as
// the reader does. DecodeTransfer writes one float per record into the channel rings (64 MB in
// all); the memcpy references copy the same bytes, one into a destination that walks through an
// area as large as the rings (the same bytes in and out and the same memory footprint), one into a
// single cache-resident buffer (the strictest reference). The ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decoder.h"
#include "device_table.h"

namespace {

using namespace orvex;

constexpr int kTransferBytes = 2048;
constexpr int kRecordsPerTransfer = kTransferBytes / 4;

struct Bench {
  DeviceSlot slot;
  std::vector<std::uint8_t> ringSizedArea;
  Bench() : ringSizedArea(sizeof(DeviceRecord::rings)) {
    slot.record = DeviceRecord::Allocate();
    std::mt19937 random(7);
    for (auto& buffer : slot.record->transferBuffers) {
      for (int i = 0; i < kTransferBytes; ++i) buffer[i] = static_cast<std::uint8_t>(random());
    }
    for (int channel = 0; channel < kChannels; ++channel) {
      slot.record->range[channel].store(10.0f);
      slot.record->gain[channel].store(1.0f + 0.001f * static_cast<float>(channel));
      slot.record->offset[channel].store(0.002f);
    }
    // Touch every page once so that no case pays for first faults.
    std::memset(slot.record->rings, 0, sizeof slot.record->rings);
  }
};

Bench& Shared() {
  static Bench bench;
  return bench;
}

// Arguments: the channel mask, and 1 to decode every transfer to the same places (rings that
// stay in the cache) instead of walking through them.
void BM_Decode(benchmark::State& state) {
  Bench& bench = Shared();
  DeviceSlot& slot = bench.slot;
  slot.record->channelMask.store(static_cast<std::int32_t>(state.range(0)));
  const bool samePlaces = state.range(1) != 0;
  slot.writePos = 0;
  slot.nextChannelBit = 1;
  int transfer = 0;
  for (auto _ : state) {
    slot.slotIndex = transfer;
    if (samePlaces) slot.writePos = 0;
    DecodeTransfer(slot, kTransferBytes);
    if (++transfer == kTransferSlots) {
      transfer = 0;
      slot.record->freeCount.store(kRingLength);  // keep the common path: rings never full
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerTransfer);
}

void BM_MemcpyRingSized(benchmark::State& state) {
  Bench& bench = Shared();
  std::uint8_t* area = bench.ringSizedArea.data();
  const std::size_t places = bench.ringSizedArea.size() / kTransferBytes;
  std::size_t place = 0;
  int transfer = 0;
  for (auto _ : state) {
    std::memcpy(area + place * kTransferBytes, bench.slot.record->transferBuffers[transfer], kTransferBytes);
    benchmark::ClobberMemory();
    if (++place == places) place = 0;
    if (++transfer == kTransferSlots) transfer = 0;
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerTransfer);
}

void BM_MemcpyCacheResident(benchmark::State& state) {
  Bench& bench = Shared();
  alignas(64) static std::uint8_t destination[kTransferBytes];
  int transfer = 0;
  for (auto _ : state) {
    std::memcpy(destination, bench.slot.record->transferBuffers[transfer], kTransferBytes);
    benchmark::DoNotOptimize(destination);
    benchmark::ClobberMemory();
    if (++transfer == kTransferSlots) transfer = 0;
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerTransfer);
}

BENCHMARK(BM_Decode)
    ->ArgNames({"mask", "cached"})
    ->Args({0xFF, 0})
    ->Args({0x05, 0})
    ->Args({0x01, 0})
    ->Args({0x80, 0})
    ->Args({0xFF, 1})
    ->Args({0x01, 1})
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_MemcpyRingSized)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_MemcpyCacheResident)->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps the median records per second of every case, to print the ratios once all have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.aggregate_name != "median") continue;
      const auto counter = run.counters.find("items_per_second");
      if (counter == run.counters.end()) continue;
      std::string name = run.run_name.str();
      name = name.substr(0, name.find("/repeats:"));
      rates_[name] = counter->second.value;
    }
  }
  void PrintRatios() const {
    const auto rate = [&](const std::string& name) {
      const auto found = rates_.find(name);
      return found == rates_.end() ? 0.0 : found->second;
    };
    const double ringSized = rate("BM_MemcpyRingSized");
    const double cacheResident = rate("BM_MemcpyCacheResident");
    std::printf("\nDecoder records/s against memcpy of the same bytes (medians of one run):\n");
    for (const char* mask : {"255", "5", "1", "128"}) {
      const double decode = rate(std::string("BM_Decode/mask:") + mask + "/cached:0");
      if (decode > 0.0 && ringSized > 0.0) {
        std::printf("  mask %3s, rings walked through:  %.2fx memcpy into a ring-sized area\n", mask, decode / ringSized);
      }
    }
    for (const char* mask : {"255", "1"}) {
      const double decode = rate(std::string("BM_Decode/mask:") + mask + "/cached:1");
      if (decode > 0.0 && cacheResident > 0.0) {
        std::printf("  mask %3s, places in the cache:  %.2fx memcpy into a cached buffer\n", mask, decode / cacheResident);
      }
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
