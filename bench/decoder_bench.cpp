// The decoder against memcpy of the same bytes to the same places.
//
// For every set size from 1 to 8 (channels 0 to size - 1) the reader's pattern is replayed: the
// 2,048-byte transfer buffers in slot order, writePos walking through the rings. The reference
// copies each transfer's bytes into the rings where the decoder writes them: one chunk per member
// ring at writePos, as long as that member's share of the transfer. Three cache states:
//   warm:     the pattern as the reader runs it, nothing evicted: a whole pass through the rings by
//             the decoder, then the same pass by memcpy, and so on in turn (each pass finds the
//             lines as the other left them: the ring of one channel, 8 MB, in the last-level
//             cache; eight rings, 64 MB, in memory, streamed through the processor's prefetch);
//   cold:     blocks of 16 transfers whose buffers and ring lines were flushed from every cache
//             level just before, as for ring places written a ring's length ago and buffers a
//             USB controller has just filled;
//   in cache: the same blocks with those lines read just before (in L1 and L2): the arithmetic
//             alone against a copy at the cache's speed.
// The decoder's own state (settings, counters, the ring lock) stays cached, as in the reader, which
// touches it for every transfer. Each figure is the decoder's records per second over memcpy's,
// measured side by side (blocks alternate, decoder first in every other one); a run is a pass of
// every case, repeated five times. With --clipped, one record in 97 has a code at full scale.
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

#include "testing/seam.h"

namespace {

using namespace orvex;
using Clock = std::chrono::steady_clock;

// The transfer size: 2,048 bytes (4 packets, the fewest a stream is given) unless the command
// line names another (the reader asks for 8,192 at 8 x 100 kS/s, 65,536 at the USB 2.0 limit).
int transferBytes = 2048;
int recordsPerTransfer = transferBytes / kRecordBytes;
constexpr int kBlockTransfers = 16;  // 32 KB of records and 32 KB of ring places per block
constexpr int kBlocksPerRun = 400;
constexpr int kWarmPassPairs = 2;
constexpr int kRuns = 5;
constexpr std::size_t kLine = 64;

enum class Cache { Warm, Cold, InCache };
constexpr std::array<Cache, 3> kCaches = {Cache::Warm, Cache::Cold, Cache::InCache};

// One member's share of a transfer: where memcpy puts it and how many bytes it is.
struct Share {
  int member;
  int placeAfter;  // 1: the member's first place is in the set after writePos
  int sourceOffset;
  int bytes;
};

// How a transfer deals its records when its first record goes to member `phase`.
struct PhasePlan {
  std::array<Share, kChannels> shares;
  int shareCount;
  int advance;  // sets writePos moves on
  int nextPhase;
};

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class Bench {
 public:
  explicit Bench(bool clipped) {
    std::mt19937 random(7);
    for (int slot = 0; slot < kTransferSlots; ++slot) {
      std::uint8_t* buffer = buffers_[static_cast<std::size_t>(slot)] = decoder_.Buffer(slot);
      for (int i = 0; i < transferBytes; ++i) buffer[i] = static_cast<std::uint8_t>(random());
      for (int record = 0; clipped && record < transferBytes / kRecordBytes; record += 97) {
        const bool top = random() % 2 == 0;
        buffer[record * kRecordBytes + 1] = top ? 0x7F : 0x80;
        buffer[record * kRecordBytes + 2] = buffer[record * kRecordBytes + 3] = top ? 0xFF : 0x00;
      }
    }
    for (int channel = 0; channel < kChannels; ++channel) {
      decoder_.SetScale(channel, {10.0f, 1.0f + 0.001f * static_cast<float>(channel), 0.002f});
      rings_[static_cast<std::size_t>(channel)] = decoder_.Ring(channel);
      // No first-touch faults while timing.
      std::memset(rings_[static_cast<std::size_t>(channel)], 0, sizeof(float) * kRingLength);
    }
  }

  void Begin(int setSize) {
    setSize_ = setSize;
    decoder_.SetChannelMask((1 << setSize) - 1);
    for (int phase = 0; phase < setSize; ++phase) {
      PhasePlan& plan = plans_[static_cast<std::size_t>(phase)];
      plan.shareCount = 0;
      int offset = 0;
      for (int k = 0; k < setSize; ++k) {
        const int member = (phase + k) % setSize;  // the members in the order their records come
        const int records = (recordsPerTransfer - k + setSize - 1) / setSize;
        plan.shares[static_cast<std::size_t>(plan.shareCount++)] = {member, member < phase ? 1 : 0, offset,
                                                                    records * kRecordBytes};
        offset += records * kRecordBytes;
      }
      plan.advance = (phase + recordsPerTransfer) / setSize;
      plan.nextPhase = (phase + recordsPerTransfer) % setSize;
    }
    Restart();
  }

  // A whole pass through the rings, by the decoder or by memcpy; its seconds.
  double Pass(bool decoder) {
    Restart();
    const int transfers = (kRingLength - 2) / (recordsPerTransfer / setSize_ + 1);
    const auto start = Clock::now();
    for (int t = 0; t < transfers; ++t) {
      const int slot = t % kTransferSlots;
      if (decoder) {
        decoder_.Decode(slot, transferBytes);
        if (slot == 0) decoder_.ArrangeRings(0, 0);  // the common path: rings never full
      } else {
        Copy(slot);
      }
    }
    asm volatile("" ::: "memory");
    return Since(start);
  }

  // One block with the decoder and with memcpy from the same state, each after Prepare; adds
  // their seconds.
  void Block(Cache cache, bool decoderFirst, double& decoderSeconds, double& memcpySeconds) {
    if (writePos_ + (kBlockTransfers + 1) * (recordsPerTransfer / setSize_ + 1) >= kRingLength) Restart();
    const int firstSlot = slotIndex_;
    const std::int32_t writePos = writePos_;
    const int phase = phase_;
    for (int turn = 0; turn < 2; ++turn) {
      const bool decoderTurn = (turn == 0) == decoderFirst;
      writePos_ = writePos;
      phase_ = phase;
      slotIndex_ = firstSlot;
      Prepare(cache);
      const auto start = Clock::now();
      if (decoderTurn) {
        DecodeBlock();
      } else {
        for (int t = 0; t < kBlockTransfers; ++t) Copy((firstSlot + t) % kTransferSlots);
        asm volatile("" ::: "memory");
      }
      (decoderTurn ? decoderSeconds : memcpySeconds) += Since(start);
    }
  }

 private:
  void Restart() {
    decoder_.Position() = seam::DecoderPlace{};
    writePos_ = 0;
    phase_ = 0;
    slotIndex_ = 0;
  }

  // The decoder from the bench's position; checks that it agrees with the plans.
  void DecodeBlock() {
    const std::int32_t writePos = writePos_;
    seam::DecoderPlace& position = decoder_.Position();
    position = {writePos_, static_cast<std::uint8_t>(1u << phase_)};
    for (int t = 0; t < kBlockTransfers; ++t) decoder_.Decode((slotIndex_ + t) % kTransferSlots, transferBytes);
    decoder_.ArrangeRings(0, 0);  // the common path: rings never full
    for (int t = 0; t < kBlockTransfers; ++t) Advance();
    // A set that its last member closed, short of channel 7, counts once the next record comes.
    const bool setPending = position.nextChannelBit >= (1u << setSize_);
    if (position.writePos + (setPending ? 1 : 0) != writePos_ || writePos_ <= writePos) {
      std::fprintf(stderr, "decoder_bench: the plan disagrees with the decoder\n");
      std::exit(1);
    }
    slotIndex_ = (slotIndex_ + kBlockTransfers) % kTransferSlots;
  }

  // memcpy of one transfer's shares to where the decoder puts them; moves the position on.
  void Copy(int slot) {
    const std::uint8_t* source = buffers_[static_cast<std::size_t>(slot)];
    const PhasePlan& plan = plans_[static_cast<std::size_t>(phase_)];
    for (int s = 0; s < plan.shareCount; ++s) {
      const Share& share = plan.shares[static_cast<std::size_t>(s)];
      std::memcpy(&rings_[static_cast<std::size_t>(share.member)][writePos_ + share.placeAfter], source + share.sourceOffset,
                  static_cast<std::size_t>(share.bytes));
    }
    Advance();
    slotIndex_ = (slot + 1) % kTransferSlots;
  }

  void Advance() {
    const PhasePlan& plan = plans_[static_cast<std::size_t>(phase_)];
    writePos_ += plan.advance;
    phase_ = plan.nextPhase;
  }

  // Brings the block's lines into the cache or flushes them from every level.
  void Prepare(Cache cache) {
    std::int32_t writePos = writePos_;
    int phase = phase_;
    for (int t = 0; t < kBlockTransfers; ++t) {
      Lines(buffers_[static_cast<std::size_t>((slotIndex_ + t) % kTransferSlots)], transferBytes, cache);
      const PhasePlan& plan = plans_[static_cast<std::size_t>(phase)];
      for (int s = 0; s < plan.shareCount; ++s) {
        const Share& share = plan.shares[static_cast<std::size_t>(s)];
        Lines(&rings_[static_cast<std::size_t>(share.member)][writePos + share.placeAfter], static_cast<std::size_t>(share.bytes), cache);
      }
      writePos += plan.advance;
      phase = plan.nextPhase;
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

  seam::DecoderHarness decoder_;
  std::array<std::uint8_t*, kTransferSlots> buffers_{};
  std::array<float*, kChannels> rings_{};
  int setSize_ = 1;
  std::array<PhasePlan, kChannels> plans_{};
  // The bench's position: the ring place and member the next record goes to, the next slot.
  std::int32_t writePos_ = 0;
  int phase_ = 0;
  int slotIndex_ = 0;
  std::uint32_t sink_ = 0;
};

struct Figure {
  std::vector<double> ratios;  // decoder records/s over memcpy's, one per run
  std::vector<double> decoderRates;
  void Add(double decoderSeconds, double memcpySeconds, double records) {
    ratios.push_back(memcpySeconds / decoderSeconds);
    decoderRates.push_back(records / decoderSeconds);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // --clipped: one record in 97 carries a code at full scale, so every transfer has some to count.
  bool clipped = false;
  if (argc > 1 && std::strcmp(argv[argc - 1], "--clipped") == 0) {
    clipped = true;
    --argc;
  }
  if (argc > 1) {
    const int bytes = std::atoi(argv[1]);
    if (bytes < 512 || bytes > kSlotBufferBytes || bytes % 512 != 0) {
      std::fprintf(stderr, "usage: decoder_bench [transfer bytes: a multiple of 512 up to %d]\n", kSlotBufferBytes);
      return 1;
    }
    transferBytes = bytes;
    recordsPerTransfer = bytes / kRecordBytes;
  }
  Bench bench(clipped);
  std::array<std::array<Figure, kChannels>, kCaches.size()> figures;
  for (int run = 0; run < kRuns; ++run) {
    for (int setSize = 1; setSize <= kChannels; ++setSize) {
      bench.Begin(setSize);
      double decoderSeconds = 0.0, memcpySeconds = 0.0;
      for (int pair = 0; pair < kWarmPassPairs; ++pair) {
        decoderSeconds += bench.Pass(true);
        memcpySeconds += bench.Pass(false);
        memcpySeconds += bench.Pass(false);
        decoderSeconds += bench.Pass(true);
      }
      const double passRecords = 2.0 * kWarmPassPairs * ((kRingLength - 2) / (recordsPerTransfer / setSize + 1)) *
                                 static_cast<double>(recordsPerTransfer);
      figures[0][static_cast<std::size_t>(setSize - 1)].Add(decoderSeconds, memcpySeconds, passRecords);
      for (std::size_t c = 1; c < kCaches.size(); ++c) {
        bench.Begin(setSize);
        decoderSeconds = memcpySeconds = 0.0;
        for (int b = 0; b < kBlocksPerRun; ++b) bench.Block(kCaches[c], b % 2 == 0, decoderSeconds, memcpySeconds);
        figures[c][static_cast<std::size_t>(setSize - 1)].Add(
            decoderSeconds, memcpySeconds, static_cast<double>(kBlocksPerRun) * kBlockTransfers * recordsPerTransfer);
      }
    }
  }
  std::printf("Decoder against memcpy of the same bytes to the same ring places, %d-byte transfers:\n"
              "records/s ratio, min / median / max of %d runs (decoder's median Mrecords/s)\n\n", transferBytes, kRuns);
  std::printf("  set size  warm                              cold                              in cache\n");
  for (int setSize = 1; setSize <= kChannels; ++setSize) {
    std::printf("  %8d", setSize);
    for (auto& byCache : figures) {
      Figure& figure = byCache[static_cast<std::size_t>(setSize - 1)];
      std::sort(figure.ratios.begin(), figure.ratios.end());
      std::sort(figure.decoderRates.begin(), figure.decoderRates.end());
      std::printf("  %5.2fx / %5.2fx / %5.2fx (%5.0f)", figure.ratios.front(), figure.ratios[kRuns / 2],
                  figure.ratios.back(), figure.decoderRates[kRuns / 2] / 1e6);
    }
    std::printf("\n");
  }
  return 0;
}
