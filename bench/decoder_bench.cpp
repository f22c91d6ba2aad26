// The decoder against memcpy of the same bytes to the same places.
//
// For every set size from 1 to 8 (channels 0 to size - 1) the reader's pattern is replayed: the
// 2,048-byte transfer buffers in slot order, writePos walking through the rings. The reference
// copies each transfer's bytes into the rings where the decoder writes them: one chunk per member
// ring at writePos, as long as that member's share of the transfer. Both run over the same blocks
// of transfers, block by block in alternating order, each block timed alone and each starting
// from the same cache state:
//   warm: the block's transfer buffers and ring lines were read just before (they sit in L2), as
//         when the reader decodes a batch of requests that the device has just filled;
//   cold: the same lines were flushed from every cache level just before, as for ring places
//         last written a ring's length ago and buffers that a USB controller has written.
// The decoder's own state (settings, counters, freeLock) stays in the cache, as it does in the
// reader, which touches it for every transfer. Each figure is the decoder's records per second
// over memcpy's, measured side by side; a run is a full pass of every case, repeated.
#include <x86intrin.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "decoder.h"
#include "device_table.h"

namespace {

using namespace orvex;
using Clock = std::chrono::steady_clock;

constexpr int kTransferBytes = 2048;
constexpr int kRecordsPerTransfer = kTransferBytes / kRecordBytes;
constexpr int kBlockTransfers = 16;  // 32 KB of records and 32 KB of ring places per block
constexpr int kBlocksPerRun = 400;
constexpr int kRuns = 5;
constexpr std::size_t kLine = 64;

enum class Cache { Warm, Cold };

// One member's share of a transfer: where memcpy puts it and how many bytes it is.
struct Chunk {
  float* destination;
  int sourceOffset;
  int bytes;
};

struct TransferPlan {
  const std::uint8_t* source;
  std::array<Chunk, kChannels> chunks;
  int chunkCount;
};

class Bench {
 public:
  Bench() : record_(*(slot_.record = DeviceRecord::Allocate())) {
    std::mt19937 random(7);
    for (auto& buffer : record_.transferBuffers) {
      for (int i = 0; i < kTransferBytes; ++i) buffer[i] = static_cast<std::uint8_t>(random());
    }
    for (int channel = 0; channel < kChannels; ++channel) {
      record_.range[channel].store(10.0f);
      record_.gain[channel].store(1.0f + 0.001f * static_cast<float>(channel));
      record_.offset[channel].store(0.002f);
    }
    std::memset(record_.rings, 0, sizeof record_.rings);  // no first-touch faults while timing
  }

  void Begin(int setSize) {
    setSize_ = setSize;
    record_.channelMask.store((1 << setSize) - 1);
    slot_.writePos = 0;
    slot_.nextChannelBit = 1;
    slot_.slotIndex = 0;
    member_ = 0;
  }

  // Times one block with the decoder and with memcpy, from the same state; adds the seconds.
  void Block(Cache cache, bool decoderFirst, double& decoderSeconds, double& memcpySeconds) {
    if (slot_.writePos + (kBlockTransfers + 1) * kRecordsPerTransfer / setSize_ >= kRingLength) Begin(setSize_);
    const int firstSlot = slot_.slotIndex;
    Plan(firstSlot);
    for (int turn = 0; turn < 2; ++turn) {
      const bool decoderTurn = (turn == 0) == decoderFirst;
      Prepare(cache);
      const auto start = Clock::now();
      if (decoderTurn) {
        Decode(firstSlot);
      } else {
        Copy();
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      (decoderTurn ? decoderSeconds : memcpySeconds) += seconds;
    }
    slot_.slotIndex = (firstSlot + kBlockTransfers) % kTransferSlots;
  }

 private:
  // Where the decoder will put each transfer of the block: member m of the set opens at writePos
  // (or the set after, when the set in progress has passed it) and takes every setSize-th record.
  void Plan(int firstSlot) {
    planWritePos_ = slot_.writePos;
    planMember_ = member_;
    std::int32_t writePos = slot_.writePos;
    int member = member_;
    for (int t = 0; t < kBlockTransfers; ++t) {
      TransferPlan& plan = plans_[static_cast<std::size_t>(t)];
      plan.source = record_.transferBuffers[(firstSlot + t) % kTransferSlots];
      plan.chunkCount = 0;
      int offset = 0;
      for (int k = 0; k < setSize_; ++k) {
        const int m = (member + k) % setSize_;  // the members in the order their records come
        const int records = (kRecordsPerTransfer - k + setSize_ - 1) / setSize_;
        const std::int32_t place = writePos + (m < member ? 1 : 0);
        plan.chunks[static_cast<std::size_t>(plan.chunkCount++)] = {&record_.rings[m][place], offset,
                                                                   records * kRecordBytes};
        offset += records * kRecordBytes;
      }
      const int advanced = member + kRecordsPerTransfer;
      writePos += advanced / setSize_;
      member = advanced % setSize_;
    }
    nextWritePos_ = writePos;
    nextMember_ = member;
  }

  void Decode(int firstSlot) {
    slot_.writePos = planWritePos_;
    slot_.nextChannelBit = static_cast<std::uint8_t>(1u << planMember_);
    for (int t = 0; t < kBlockTransfers; ++t) {
      slot_.slotIndex = (firstSlot + t) % kTransferSlots;
      DecodeTransfer(slot_, kTransferBytes);
    }
    record_.freeCount.store(kRingLength);  // keep the common path: rings never full
    // A set that its last member closed, short of channel 7, counts once the next record comes.
    const bool setPending = slot_.nextChannelBit >= (1u << setSize_);
    if (slot_.writePos + (setPending ? 1 : 0) != nextWritePos_) {
      std::fprintf(stderr, "decoder_bench: the plan disagrees with the decoder\n");
      std::exit(1);
    }
    member_ = nextMember_;
  }

  void Copy() {
    for (int t = 0; t < kBlockTransfers; ++t) {
      const TransferPlan& plan = plans_[static_cast<std::size_t>(t)];
      for (int c = 0; c < plan.chunkCount; ++c) {
        const Chunk& chunk = plan.chunks[static_cast<std::size_t>(c)];
        std::memcpy(chunk.destination, plan.source + chunk.sourceOffset, static_cast<std::size_t>(chunk.bytes));
      }
    }
    asm volatile("" ::: "memory");
  }

  // Brings the block's lines into the cache (warm) or flushes them from every level (cold).
  void Prepare(Cache cache) {
    for (int t = 0; t < kBlockTransfers; ++t) {
      const TransferPlan& plan = plans_[static_cast<std::size_t>(t)];
      Lines(plan.source, kTransferBytes, cache);
      for (int c = 0; c < plan.chunkCount; ++c) {
        const Chunk& chunk = plan.chunks[static_cast<std::size_t>(c)];
        Lines(chunk.destination, static_cast<std::size_t>(chunk.bytes), cache);
      }
    }
    _mm_mfence();
  }

  void Lines(const void* start, std::size_t bytes, Cache cache) {
    const auto first = reinterpret_cast<std::uintptr_t>(start) & ~(kLine - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(start) + bytes;
    for (std::uintptr_t line = first; line < end; line += kLine) {
      if (cache == Cache::Cold) {
        _mm_clflush(reinterpret_cast<void*>(line));
      } else {
        sink_ += *reinterpret_cast<const volatile std::uint8_t*>(line);
      }
    }
  }

  DeviceSlot slot_;
  DeviceRecord& record_;
  int setSize_ = 1;
  int member_ = 0;  // the member the next record goes to
  std::int32_t planWritePos_ = 0, nextWritePos_ = 0;
  int planMember_ = 0, nextMember_ = 0;
  std::array<TransferPlan, kBlockTransfers> plans_{};
  std::uint32_t sink_ = 0;
};

struct Figure {
  std::vector<double> ratios;  // decoder records/s over memcpy's, one per run
  std::vector<double> decoderRates;
};

}  // namespace

int main() {
  Bench bench;
  std::array<std::array<Figure, kChannels>, 2> figures;
  for (int run = 0; run < kRuns; ++run) {
    for (Cache cache : {Cache::Warm, Cache::Cold}) {
      for (int setSize = 1; setSize <= kChannels; ++setSize) {
        bench.Begin(setSize);
        double decoderSeconds = 0.0, memcpySeconds = 0.0;
        for (int b = 0; b < kBlocksPerRun; ++b) bench.Block(cache, b % 2 == 0, decoderSeconds, memcpySeconds);
        Figure& figure = figures[cache == Cache::Cold][static_cast<std::size_t>(setSize - 1)];
        figure.ratios.push_back(memcpySeconds / decoderSeconds);
        figure.decoderRates.push_back(static_cast<double>(kBlocksPerRun) * kBlockTransfers * kRecordsPerTransfer /
                                      decoderSeconds);
      }
    }
  }
  std::printf("Decoder against memcpy of the same bytes to the same ring places, 2,048-byte transfers,\n"
              "records/s ratio (min / median / max of %d runs, side by side in each run)\n\n", kRuns);
  std::printf("  set size   warm: min  median   max   (decoder Mrecords/s)   cold: min  median   max   (decoder Mrecords/s)\n");
  for (int setSize = 1; setSize <= kChannels; ++setSize) {
    std::printf("  %8d", setSize);
    for (int cold = 0; cold < 2; ++cold) {
      Figure& figure = figures[cold][static_cast<std::size_t>(setSize - 1)];
      std::sort(figure.ratios.begin(), figure.ratios.end());
      std::sort(figure.decoderRates.begin(), figure.decoderRates.end());
      std::printf("     %5.2fx  %5.2fx  %5.2fx  (%6.0f)          ", figure.ratios.front(), figure.ratios[kRuns / 2],
                  figure.ratios.back(), figure.decoderRates[kRuns / 2] / 1e6);
    }
    std::printf("\n");
  }
  return 0;
}
