// The vector kernels: eight records at a time, built for the baseline processor and again for
// AVX2, the one or the other chosen once at run time. Every kernel converts exactly as
// CodeToVolts does, lane by lane.
#include "record_kernels.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <numeric>

#include "device_table.h"

namespace orvex {
namespace {

// One channel's values of `sets` consecutive sets, record by record: the records sit `stride`
// bytes apart and the values land side by side from `destination` on.
void ScaleStretch(float* __restrict destination, const std::uint8_t* __restrict records, int stride, int sets,
                  ChannelScale scale) {
  for (int set = 0; set < sets; ++set) {
    destination[set] = CodeToVolts(RecordCode(records + static_cast<std::ptrdiff_t>(set) * stride), scale);
  }
}

// The kernels below are always inlined, so no vector crosses a call; the ABI note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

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
ORVEX_KERNEL Floats8 Volts8(const Ints8& codes, const Floats8& range, const Floats8& gain, const Floats8& offset) {
  Floats8 volts = __builtin_convertvector(codes, Floats8);
  volts = volts * kCodeToFullScale;
  volts = volts * range;
  volts = volts * gain;
  return volts + offset;
}

ORVEX_KERNEL void Store8(float* destination, const Floats8& values) { std::memcpy(destination, &values, sizeof values); }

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

// For set sizes 1 to 8 the records of eight consecutive lanes belong to members and sets in a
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

}  // namespace

void SingleChannelRun(float* destination, const std::uint8_t* records, int sets, ChannelScale scale) {
  (UseAvx2Kernels() ? SingleChannelRunAvx2 : SingleChannelRunBaseline)(destination, records, sets, scale);
}

void EightChannelRun(float* const* destinations, const std::uint8_t* records, int sets, const ChannelScale* scales) {
  (UseAvx2Kernels() ? EightChannelRunAvx2 : EightChannelRunBaseline)(destinations, records, sets, scales);
}

void MixedRun(float* const* destinations, const std::uint8_t* records, int sets, int setSize,
              const ChannelScale* memberScales) {
  std::array<LanePattern, kMaxPatterns> patterns;
  const int patternCount = setSize / std::gcd(setSize, 8);
  for (int pattern = 0; pattern < patternCount; ++pattern) {
    LanePattern& lanes = patterns[static_cast<std::size_t>(pattern)];
    for (int lane = 0; lane < 8; ++lane) {
      const int record = 8 * pattern + lane;
      const int member = record % setSize;
      lanes.target[static_cast<std::size_t>(lane)] = destinations[member] + record / setSize;
      lanes.range[lane] = memberScales[member].range;
      lanes.gain[lane] = memberScales[member].gain;
      lanes.offset[lane] = memberScales[member].offset;
    }
  }
  (UseAvx2Kernels() ? MixedRunAvx2 : MixedRunBaseline)(destinations, records, sets, setSize, patterns.data(),
                                                       patternCount, memberScales);
}

void UseBaselineKernels(bool baseline) { baselineKernelsOnly.store(baseline); }

}  // namespace orvex
