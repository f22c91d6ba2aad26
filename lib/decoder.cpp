// Records to volts. Every record is dealt to the next enabled channel; runs of whole sample sets
// take a fast path that writes each channel's values as one contiguous stretch of its ring.
#include "decoder.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <numeric>

namespace orvex {
namespace {

constexpr int kRecordBytes = 4;

// One channel's values of `sets` consecutive sets: the records sit `stride` bytes apart in the
// transfer and land side by side in the ring.
void ScaleStretch(float* __restrict destination, const std::uint8_t* __restrict records, int stride, int sets,
                  ChannelScale scale) {
  for (int set = 0; set < sets; ++set) {
    destination[set] = CodeToVolts(RecordCode(records + static_cast<std::ptrdiff_t>(set) * stride), scale);
  }
}

// The kernels below are always inlined, so no vector crosses a call; the ABI note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

// Eight records at a time in vector registers. The code is built for the baseline processor and
// again for AVX2, chosen once at run time.
using Floats8 = float __attribute__((vector_size(32)));
using Ints8 = std::int32_t __attribute__((vector_size(32)));
using Bytes32 = std::uint8_t __attribute__((vector_size(32)));

#define ORVEX_KERNEL inline __attribute__((always_inline))

// The codes of eight consecutive records: bytes 1 to 3 moved to the top of each lane (byte 0
// below them), then shifted down with the sign.
ORVEX_KERNEL Ints8 Codes8(const std::uint8_t* records) {
  Bytes32 bytes;
  std::memcpy(&bytes, records, sizeof bytes);
  const Bytes32 order = {0,  3,  2,  1,  4,  7,  6,  5,  8,  11, 10, 9,  12, 15, 14, 13,
                         16, 19, 18, 17, 20, 23, 22, 21, 24, 27, 26, 25, 28, 31, 30, 29};
  return reinterpret_cast<Ints8>(__builtin_shuffle(bytes, order)) >> 8;
}

// CodeToVolts lane by lane, the same steps in the same order.
ORVEX_KERNEL Floats8 Volts8(Ints8 codes, Floats8 range, Floats8 gain, Floats8 offset) {
  Floats8 volts = __builtin_convertvector(codes, Floats8);
  volts = volts * kCodeToFullScale;
  volts = volts * range;
  volts = volts * gain;
  return volts + offset;
}

ORVEX_KERNEL void Store8(float* destination, Floats8 values) { std::memcpy(destination, &values, sizeof values); }

// Runs of one enabled channel: consecutive records, consecutive places.
ORVEX_KERNEL void SingleChannelRunBody(float* __restrict destination, const std::uint8_t* __restrict records,
                                       int sets, ChannelScale scale) {
  const Floats8 range = Floats8{} + scale.range, gain = Floats8{} + scale.gain, offset = Floats8{} + scale.offset;
  int set = 0;
  for (; set + 8 <= sets; set += 8) {
    Store8(destination + set, Volts8(Codes8(records + set * kRecordBytes), range, gain, offset));
  }
  ScaleStretch(destination + set, records + set * kRecordBytes, kRecordBytes, sets - set, scale);
}

// Runs of all eight channels: eight sets are converted as eight rows of eight channels, turned
// into eight rows of eight sets, and each row is stored into its channel's ring.
ORVEX_KERNEL void EightChannelRunBody(float* const* destinations, const std::uint8_t* __restrict records, int sets,
                                      const ChannelScale* scales) {
  Floats8 range, gain, offset;
  for (int channel = 0; channel < kChannels; ++channel) {
    range[channel] = scales[channel].range;
    gain[channel] = scales[channel].gain;
    offset[channel] = scales[channel].offset;
  }
  constexpr int kSetBytes = kChannels * kRecordBytes;
  int set = 0;
  for (; set + 8 <= sets; set += 8) {
    Floats8 row[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) row[i] = Volts8(Codes8(records + (set + i) * kSetBytes), range, gain, offset);
    const Ints8 low = {0, 8, 1, 9, 4, 12, 5, 13}, high = {2, 10, 3, 11, 6, 14, 7, 15};
    const Ints8 pairsLow = {0, 1, 8, 9, 4, 5, 12, 13}, pairsHigh = {2, 3, 10, 11, 6, 7, 14, 15};
    const Ints8 halvesLow = {0, 1, 2, 3, 8, 9, 10, 11}, halvesHigh = {4, 5, 6, 7, 12, 13, 14, 15};
    Floats8 two[8], four[8];
#pragma GCC unroll 4
    for (int i = 0; i < 8; i += 2) {
      two[i] = __builtin_shuffle(row[i], row[i + 1], low);
      two[i + 1] = __builtin_shuffle(row[i], row[i + 1], high);
    }
#pragma GCC unroll 2
    for (int i = 0; i < 8; i += 4) {
      four[i] = __builtin_shuffle(two[i], two[i + 2], pairsLow);
      four[i + 1] = __builtin_shuffle(two[i], two[i + 2], pairsHigh);
      four[i + 2] = __builtin_shuffle(two[i + 1], two[i + 3], pairsLow);
      four[i + 3] = __builtin_shuffle(two[i + 1], two[i + 3], pairsHigh);
    }
#pragma GCC unroll 4
    for (int channel = 0; channel < 4; ++channel) {
      Store8(destinations[channel] + set, __builtin_shuffle(four[channel], four[channel + 4], halvesLow));
      Store8(destinations[channel + 4] + set, __builtin_shuffle(four[channel], four[channel + 4], halvesHigh));
    }
  }
  for (int channel = 0; channel < kChannels; ++channel) {
    ScaleStretch(destinations[channel] + set, records + set * kSetBytes + channel * kRecordBytes, kSetBytes,
                 sets - set, scales[channel]);
  }
}

std::atomic<bool> baselineKernelsOnly{false};

// For set sizes 2 to 7 the records of eight consecutive lanes belong to members and sets in a
// pattern that repeats every size / gcd(size, 8) chunks of eight; one pattern per chunk of the
// cycle, with each lane's scale and the ring place of the cycle's first set it goes to.
struct LanePattern {
  Floats8 range, gain, offset;
  std::array<float*, 8> target;
};

constexpr int kMaxPatterns = 7;

// Runs of any set size: each chunk of eight records is converted at once and its lanes are stored
// to their rings; the records after the last whole chunk go one by one.
ORVEX_KERNEL void MixedRunBody(float* const* destinations, const std::uint8_t* __restrict records, int sets,
                               int setSize, const LanePattern* __restrict patterns, int patternCount,
                               const ChannelScale* memberScales) {
  const int recordCount = sets * setSize;
  const int setsPerCycle = 8 * patternCount / setSize;
  int record = 0, pattern = 0, cycleSet = 0;
  for (; record + 8 <= recordCount; record += 8) {
    const LanePattern& lanes = patterns[pattern];
    const Floats8 volts = Volts8(Codes8(records + record * kRecordBytes), lanes.range, lanes.gain, lanes.offset);
    float values[8];
    std::memcpy(values, &volts, sizeof values);
#pragma GCC unroll 8
    for (int lane = 0; lane < 8; ++lane) lanes.target[lane][cycleSet] = values[lane];
    if (++pattern == patternCount) {
      pattern = 0;
      cycleSet += setsPerCycle;
    }
  }
  for (; record < recordCount; ++record) {
    const int member = record % setSize;
    destinations[member][record / setSize] =
        CodeToVolts(RecordCode(records + record * kRecordBytes), memberScales[member]);
  }
}

#if defined(__x86_64__) || defined(__i386__)
#define ORVEX_AVX2 __attribute__((target("avx2")))
bool ProcessorHasAvx2() {
  static const bool hasAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return hasAvx2;
}
#else
#define ORVEX_AVX2
bool ProcessorHasAvx2() { return false; }
#endif

bool UseAvx2Kernels() { return ProcessorHasAvx2() && !baselineKernelsOnly.load(std::memory_order_relaxed); }

ORVEX_AVX2 void SingleChannelRunAvx2(float* destination, const std::uint8_t* records, int sets, ChannelScale scale) {
  SingleChannelRunBody(destination, records, sets, scale);
}
void SingleChannelRunBaseline(float* destination, const std::uint8_t* records, int sets, ChannelScale scale) {
  SingleChannelRunBody(destination, records, sets, scale);
}
ORVEX_AVX2 void EightChannelRunAvx2(float* const* destinations, const std::uint8_t* records, int sets,
                                    const ChannelScale* scales) {
  EightChannelRunBody(destinations, records, sets, scales);
}
void EightChannelRunBaseline(float* const* destinations, const std::uint8_t* records, int sets,
                             const ChannelScale* scales) {
  EightChannelRunBody(destinations, records, sets, scales);
}
ORVEX_AVX2 void MixedRunAvx2(float* const* destinations, const std::uint8_t* records, int sets, int setSize,
                             const LanePattern* patterns, int patternCount, const ChannelScale* memberScales) {
  MixedRunBody(destinations, records, sets, setSize, patterns, patternCount, memberScales);
}
void MixedRunBaseline(float* const* destinations, const std::uint8_t* records, int sets, int setSize,
                      const LanePattern* patterns, int patternCount, const ChannelScale* memberScales) {
  MixedRunBody(destinations, records, sets, setSize, patterns, patternCount, memberScales);
}

// The decoding of one transfer: the device's phase and positions in locals, written back once.
class TransferDecoder {
 public:
  explicit TransferDecoder(DeviceSlot& slot)
      : slot_(slot),
        record_(*slot.record),
        mask_(static_cast<std::uint8_t>(record_.channelMask.load(std::memory_order_relaxed) & 0xFF)),
        setSize_(std::popcount(mask_)),
        writePos_(slot.writePos),
        bit_(slot.nextChannelBit) {
    for (int channel = 0, member = 0; channel < kChannels; ++channel) {
      scales_[channel] = {record_.range[channel].load(std::memory_order_relaxed),
                          record_.gain[channel].load(std::memory_order_relaxed),
                          record_.offset[channel].load(std::memory_order_relaxed)};
      if (mask_ & (1u << channel)) setChannels_[member++] = channel;
    }
  }

  void Decode(const std::uint8_t* bytes, int recordCount) {
    if (mask_ == 0) return;  // no channel to deal to: the records are dropped
    int next = 0;
    while (next < recordCount) {
      if ((AtSetBoundary() || SetPending()) && recordCount - next >= setSize_) {
        next += WholeSets(bytes + static_cast<std::ptrdiff_t>(next) * kRecordBytes, recordCount - next);
      } else {
        PlaceRecord(bytes + static_cast<std::ptrdiff_t>(next) * kRecordBytes);
        ++next;
      }
    }
  }

  // Writes the phase back and publishes the completed sets.
  void Finish() {
    slot_.writePos = writePos_;
    slot_.nextChannelBit = bit_;
    if (completedSets_ > 0) Publish();
  }

 private:
  // No enabled channel below the search start: the next record opens a set (the previous one may
  // still wait for that record to complete it).
  bool AtSetBoundary() const { return (mask_ & (bit_ - 1u)) == 0; }
  bool SetPending() const { return (mask_ & ~(bit_ - 1u) & 0xFFu) == 0; }

  void CompleteSet() {
    bit_ = 1;
    writePos_ = writePos_ + 1 == kRingLength ? 0 : writePos_ + 1;
    ++completedSets_;
  }

  void ShiftBit() {
    bit_ = static_cast<std::uint8_t>(bit_ << 1);
    if (bit_ == 0) CompleteSet();
  }

  void PlaceRecord(const std::uint8_t* record) {
    const std::int32_t code = RecordCode(record);
    while ((bit_ & mask_) == 0) ShiftBit();
    const int channel = std::countr_zero(bit_);
    record_.rings[channel][writePos_] = CodeToVolts(code, scales_[channel]);
    ShiftBit();
  }

  // Writes as many whole sets as the records and the ring's end allow; returns the records used.
  int WholeSets(const std::uint8_t* bytes, int recordsLeft) {
    if (SetPending()) CompleteSet();  // the record that follows completes it
    const int sets = std::min(recordsLeft / setSize_, kRingLength - writePos_);
    const bool avx2 = UseAvx2Kernels();
    if (setSize_ == kChannels) {
      float* destinations[kChannels];
      for (int channel = 0; channel < kChannels; ++channel) destinations[channel] = &record_.rings[channel][writePos_];
      (avx2 ? EightChannelRunAvx2 : EightChannelRunBaseline)(destinations, bytes, sets, scales_.data());
    } else if (setSize_ == 1) {
      const int channel = setChannels_[0];
      (avx2 ? SingleChannelRunAvx2 : SingleChannelRunBaseline)(&record_.rings[channel][writePos_], bytes, sets,
                                                               scales_[channel]);
    } else {
      float* destinations[kChannels];
      ChannelScale memberScales[kChannels];
      for (int member = 0; member < setSize_; ++member) {
        destinations[member] = &record_.rings[setChannels_[member]][writePos_];
        memberScales[member] = scales_[setChannels_[member]];
      }
      BuildPatterns(destinations);
      (avx2 ? MixedRunAvx2 : MixedRunBaseline)(destinations, bytes, sets, setSize_, patterns_.data(), patternCount_,
                                               memberScales);
    }
    // Every set but the last is completed by the first record of the one after it; the last is
    // completed now only when channel 7 closes it, otherwise by the next record to come.
    const bool closedByChannel7 = (mask_ & 0x80) != 0;
    const int completedNow = closedByChannel7 ? sets : sets - 1;
    completedSets_ += completedNow;
    writePos_ += completedNow;
    if (writePos_ == kRingLength) writePos_ = 0;
    bit_ = closedByChannel7 ? 1 : static_cast<std::uint8_t>(1u << (setChannels_[setSize_ - 1] + 1));
    return sets * setSize_;
  }

  void BuildPatterns(float* const* destinations) {
    patternCount_ = setSize_ / std::gcd(setSize_, 8);
    for (int pattern = 0; pattern < patternCount_; ++pattern) {
      LanePattern& lanes = patterns_[pattern];
      for (int lane = 0; lane < 8; ++lane) {
        const int record = 8 * pattern + lane;
        const int member = record % setSize_;
        lanes.target[lane] = destinations[member] + record / setSize_;
        const ChannelScale& scale = scales_[setChannels_[member]];
        lanes.range[lane] = scale.range;
        lanes.gain[lane] = scale.gain;
        lanes.offset[lane] = scale.offset;
      }
    }
  }

  // One update of freeCount for all sets of the transfer, after their values are stored (the
  // release store publishes them to GetAi). Sets beyond the free places overwrote unread ones.
  void Publish() {
    std::int64_t taken = 0;
    std::int32_t freeAfter = 0;
    std::uint32_t awaited = 0;
    {
      std::lock_guard<std::mutex> guard(record_.freeLock);
      const std::int32_t freeBefore = record_.freeCount.load(std::memory_order_relaxed);
      taken = std::min<std::int64_t>(freeBefore, completedSets_);
      freeAfter = static_cast<std::int32_t>(freeBefore - taken);
      if (taken > 0) record_.freeCount.store(freeAfter, std::memory_order_release);
      awaited = record_.setsAwaited;
    }
    if (completedSets_ > taken) {
      record_.overwrittenSets.fetch_add(completedSets_ - taken, std::memory_order_relaxed);
    }
    if (awaited != 0 && static_cast<std::uint32_t>(kRingLength - freeAfter) >= awaited) {
      record_.setsPublished.notify_one();
    }
  }

  DeviceSlot& slot_;
  DeviceRecord& record_;
  const std::uint8_t mask_;
  const int setSize_;
  std::array<ChannelScale, kChannels> scales_{};
  std::array<int, kChannels> setChannels_{};
  std::int32_t writePos_;
  std::uint8_t bit_;
  std::int64_t completedSets_ = 0;
  std::array<LanePattern, kMaxPatterns> patterns_;  // built by each run of set size 2 to 7
  int patternCount_ = 0;
};

}  // namespace

void UseBaselineKernels(bool baseline) { baselineKernelsOnly.store(baseline); }

void DecodeTransfer(DeviceSlot& slot, int byteCount) {
  const int recordCount = byteCount / kRecordBytes;
  if (recordCount <= 0) return;
  TransferDecoder decoder(slot);
  decoder.Decode(slot.record->transferBuffers[slot.slotIndex], recordCount);
  decoder.Finish();
}

}  // namespace orvex
