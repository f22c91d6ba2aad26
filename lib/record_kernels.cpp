// The vector kernels: eight sets at a time, built for the baseline processor and again for AVX2,
// the one or the other chosen once at run time. Every kernel converts exactly as CodeToVolts does,
// lane by lane.
#include "record_kernels.h"

#include <array>
#include <atomic>
#include <cstddef>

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

void ScaleSetsOneByOne(float* const* destinations, const std::uint8_t* records, int sets, int setSize,
                       const ChannelScale* memberScales) {
  for (int member = 0; member < setSize; ++member) {
    ScaleStretch(destinations[member], records + member * kRecordBytes, setSize * kRecordBytes, sets,
                 memberScales[member]);
  }
}

// The kernels below are always inlined, so no vector crosses a call; the ABI note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

using Floats8 = float __attribute__((vector_size(32)));
using Words8 = std::int32_t __attribute__((vector_size(32)));
using Words4 = std::int32_t __attribute__((vector_size(16)));
using Bytes32 = std::uint8_t __attribute__((vector_size(32)));

#define ORVEX_KERNEL inline __attribute__((always_inline))

ORVEX_KERNEL Words8 LoadWords8(const std::uint8_t* at) {
  Words8 words;
  std::memcpy(&words, at, sizeof words);
  return words;
}

// Four records from `low` in the lower half, four from `high` in the upper one.
ORVEX_KERNEL Words8 LoadHalves(const std::uint8_t* low, const std::uint8_t* high) {
  Words4 lower, upper;
  std::memcpy(&lower, low, sizeof lower);
  std::memcpy(&upper, high, sizeof upper);
  return __builtin_shufflevector(lower, upper, 0, 1, 2, 3, 4, 5, 6, 7);
}

// The codes of eight records as they came: bytes 1 to 3 moved to the top of each lane (byte 0
// below them), then shifted down with the sign.
ORVEX_KERNEL Words8 Codes8(const Words8& records) {
  const Bytes32 order = {0,  3,  2,  1,  4,  7,  6,  5,  8,  11, 10, 9,  12, 15, 14, 13,
                         16, 19, 18, 17, 20, 23, 22, 21, 24, 27, 26, 25, 28, 31, 30, 29};
  return reinterpret_cast<Words8>(__builtin_shuffle(reinterpret_cast<Bytes32>(records), order)) >> 8;
}

// CodeToVolts lane by lane, the same steps in the same order.
ORVEX_KERNEL Floats8 Volts8(const Words8& codes, const Floats8& range, const Floats8& gain, const Floats8& offset) {
  Floats8 volts = __builtin_convertvector(codes, Floats8);
  volts = volts * kCodeToFullScale;
  volts = volts * range;
  volts = volts * gain;
  return volts + offset;
}

ORVEX_KERNEL void Store8(float* destination, const Floats8& values) { std::memcpy(destination, &values, sizeof values); }

// Each half of a, b, c, d holds four records of one set (a: sets 0 and 4, b: 1 and 5, c: 2 and 6,
// d: 3 and 7); column m gets the m-th record of each, eight sets in order.
ORVEX_KERNEL void TransposeQuarters(const Words8& a, const Words8& b, const Words8& c, const Words8& d,
                                    Words8* columns) {
  const Words8 low = {0, 8, 1, 9, 4, 12, 5, 13}, high = {2, 10, 3, 11, 6, 14, 7, 15};
  const Words8 pairsLow = {0, 1, 8, 9, 4, 5, 12, 13}, pairsHigh = {2, 3, 10, 11, 6, 7, 14, 15};
  const Words8 abLow = __builtin_shuffle(a, b, low), cdLow = __builtin_shuffle(c, d, low);
  const Words8 abHigh = __builtin_shuffle(a, b, high), cdHigh = __builtin_shuffle(c, d, high);
  columns[0] = __builtin_shuffle(abLow, cdLow, pairsLow);
  columns[1] = __builtin_shuffle(abLow, cdLow, pairsHigh);
  columns[2] = __builtin_shuffle(abHigh, cdHigh, pairsLow);
  columns[3] = __builtin_shuffle(abHigh, cdHigh, pairsHigh);
}

// The records of eight consecutive sets of `kSetSize`, member by member: column m holds member
// m's records of the eight sets in order (columns from kSetSize on hold nothing of use).
template <int kSetSize>
ORVEX_KERNEL void MemberColumns(const std::uint8_t* records, Words8 (&columns)[8]) {
  constexpr int kSetBytes = kSetSize * kRecordBytes;
  if constexpr (kSetSize == 1) {
    columns[0] = LoadWords8(records);
  } else if constexpr (kSetSize == 2) {
    // Each quarter is two sets: sets 0, 1 | 4, 5 and sets 2, 3 | 6, 7.
    const Words8 even = LoadHalves(records, records + 4 * kSetBytes);
    const Words8 odd = LoadHalves(records + 2 * kSetBytes, records + 6 * kSetBytes);
    columns[0] = __builtin_shuffle(even, odd, Words8{0, 2, 8, 10, 4, 6, 12, 14});
    columns[1] = __builtin_shuffle(even, odd, Words8{1, 3, 9, 11, 5, 7, 13, 15});
  } else {
    // Quarter q: members 0 to 3 (then 4 to 7) of set q below, of set q + 4 above.
    const std::uint8_t* low = records;
    const std::uint8_t* high = records + 4 * kSetBytes;
    TransposeQuarters(LoadHalves(low, high), LoadHalves(low + kSetBytes, high + kSetBytes),
                      LoadHalves(low + 2 * kSetBytes, high + 2 * kSetBytes),
                      LoadHalves(low + 3 * kSetBytes, high + 3 * kSetBytes), columns);
    if constexpr (kSetSize > 4) {
      low += 4 * kRecordBytes;
      high += 4 * kRecordBytes;
      TransposeQuarters(LoadHalves(low, high), LoadHalves(low + kSetBytes, high + kSetBytes),
                        LoadHalves(low + 2 * kSetBytes, high + 2 * kSetBytes),
                        LoadHalves(low + 3 * kSetBytes, high + 3 * kSetBytes), columns + 4);
    }
  }
}

// Whether MemberColumns reads past the eighth set (the upper records of its last quarter), by
// less than one set.
template <int kSetSize>
inline constexpr bool kReadsPastEightSets = kSetSize == 3 || (kSetSize > 4 && kSetSize < 8);

// A scale for each of eight lanes.
struct LaneScales {
  Floats8 range, gain, offset;
};

// Sets of all eight channels fill every lane of a set's eight records, which are converted before
// they are transposed: one lane scale, lane k for channel k. Smaller sets convert their member
// columns: one lane scale per member, the same in every lane.
template <int kSetSize>
inline constexpr int kLaneScales = kSetSize == kChannels ? 1 : kSetSize;

template <int kSetSize>
std::array<LaneScales, kLaneScales<kSetSize>> MakeLaneScales(const ChannelScale* memberScales) {
  std::array<LaneScales, kLaneScales<kSetSize>> scales;
  for (std::size_t i = 0; i < scales.size(); ++i) {
    for (int lane = 0; lane < 8; ++lane) {
      const ChannelScale& scale = memberScales[kSetSize == kChannels ? lane : i];
      scales[i].range[lane] = scale.range;
      scales[i].gain[lane] = scale.gain;
      scales[i].offset[lane] = scale.offset;
    }
  }
  return scales;
}

ORVEX_KERNEL Floats8 Volts8(const Words8& records, const LaneScales& scales) {
  return Volts8(Codes8(records), scales.range, scales.gain, scales.offset);
}

template <int kSetSize>
ORVEX_KERNEL void EightSets(float* const* destinations, int set, const std::uint8_t* records,
                            const std::array<LaneScales, kLaneScales<kSetSize>>& scales) {
  records += set * kSetSize * kRecordBytes;
  if constexpr (kSetSize == kChannels) {
    // Eight rows of eight channels, converted, then turned into eight rows of eight sets.
    Floats8 rows[8];
#pragma GCC unroll 8
    for (int row = 0; row < 8; ++row) rows[row] = Volts8(LoadWords8(records + row * kChannels * kRecordBytes), scales[0]);
    const Words8 low = {0, 8, 1, 9, 4, 12, 5, 13}, high = {2, 10, 3, 11, 6, 14, 7, 15};
    const Words8 pairsLow = {0, 1, 8, 9, 4, 5, 12, 13}, pairsHigh = {2, 3, 10, 11, 6, 7, 14, 15};
    const Words8 halvesLow = {0, 1, 2, 3, 8, 9, 10, 11}, halvesHigh = {4, 5, 6, 7, 12, 13, 14, 15};
    Floats8 two[8], four[8];
#pragma GCC unroll 4
    for (int i = 0; i < 8; i += 2) {
      two[i] = __builtin_shuffle(rows[i], rows[i + 1], low);
      two[i + 1] = __builtin_shuffle(rows[i], rows[i + 1], high);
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
  } else {
    Words8 columns[8];
    MemberColumns<kSetSize>(records, columns);
#pragma GCC unroll 8
    for (int member = 0; member < kSetSize; ++member) {
      Store8(destinations[member] + set, Volts8(columns[member], scales[member]));
    }
  }
}

// Runs of whole sets, eight at a time; the last eight may overlap the ones before them and are
// then written twice with the same values. A kernel whose loads would run past the last set
// leaves that set to the record-by-record conversion, so that it reads nothing beyond the run.
template <int kSetSize>
ORVEX_KERNEL void SetRunBody(float* const* destinations, const std::uint8_t* __restrict records, int sets,
                             const ChannelScale* memberScales) {
  const int vectorSets = kReadsPastEightSets<kSetSize> ? sets - 1 : sets;
  if (vectorSets < 8) {
    ScaleSetsOneByOne(destinations, records, sets, kSetSize, memberScales);
    return;
  }
  const auto scales = MakeLaneScales<kSetSize>(memberScales);
  int set = 0;
  for (; set + 8 <= vectorSets; set += 8) EightSets<kSetSize>(destinations, set, records, scales);
  if (set < vectorSets) EightSets<kSetSize>(destinations, vectorSets - 8, records, scales);
  if (vectorSets < sets) {
    float* rest[kSetSize];
    for (int member = 0; member < kSetSize; ++member) rest[member] = destinations[member] + vectorSets;
    ScaleSetsOneByOne(rest, records + vectorSets * kSetSize * kRecordBytes, sets - vectorSets, kSetSize,
                      memberScales);
  }
}

std::atomic<bool> baselineKernelsOnly{false};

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

using SetRunKernel = void (*)(float* const*, const std::uint8_t*, int, const ChannelScale*);

template <int kSetSize>
ORVEX_AVX2 void SetRunAvx2(float* const* destinations, const std::uint8_t* records, int sets,
                           const ChannelScale* memberScales) {
  SetRunBody<kSetSize>(destinations, records, sets, memberScales);
}
template <int kSetSize>
void SetRunBaseline(float* const* destinations, const std::uint8_t* records, int sets,
                    const ChannelScale* memberScales) {
  SetRunBody<kSetSize>(destinations, records, sets, memberScales);
}

// Indexed by set size - 1.
constexpr std::array<SetRunKernel, kChannels> kAvx2Kernels = {
    SetRunAvx2<1>, SetRunAvx2<2>, SetRunAvx2<3>, SetRunAvx2<4>,
    SetRunAvx2<5>, SetRunAvx2<6>, SetRunAvx2<7>, SetRunAvx2<8>};
constexpr std::array<SetRunKernel, kChannels> kBaselineKernels = {
    SetRunBaseline<1>, SetRunBaseline<2>, SetRunBaseline<3>, SetRunBaseline<4>,
    SetRunBaseline<5>, SetRunBaseline<6>, SetRunBaseline<7>, SetRunBaseline<8>};

}  // namespace

void SetRun(float* const* destinations, const std::uint8_t* records, int sets, int setSize,
            const ChannelScale* memberScales) {
  const bool avx2 = ProcessorHasAvx2() && !baselineKernelsOnly.load(std::memory_order_relaxed);
  const auto& kernels = avx2 ? kAvx2Kernels : kBaselineKernels;
  kernels[static_cast<std::size_t>(setSize - 1)](destinations, records, sets, memberScales);
}

void UseBaselineKernels(bool baseline) { baselineKernelsOnly.store(baseline); }

}  // namespace orvex
