// The vector kernels: eight sets at a time, built for the baseline processor and again for AVX2,
// the one or the other chosen once at run time. Every kernel converts exactly as CodeToVolts does,
// lane by lane.
#include "record_kernels.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "protocol.h"

namespace orvex {
namespace {

// One channel's values of `sets` consecutive sets, record by record: the records sit `stride`
// bytes apart and the values land side by side from `destination` on. Adds the records at full
// scale to `clipped`.
void ScaleStretch(float* __restrict destination, const std::uint8_t* __restrict records, int stride, int sets,
                  ChannelScale scale, std::int64_t& clipped) {
  std::int64_t atFullScale = 0;
  for (int set = 0; set < sets; ++set) {
    const std::int32_t code = RecordCode(records + static_cast<std::ptrdiff_t>(set) * stride);
    atFullScale += AtFullScale(code) ? 1 : 0;
    destination[set] = CodeToVolts(code, scale);
  }
  clipped += atFullScale;
}

void ScaleSetsOneByOne(float* const* destinations, const std::uint8_t* records, int sets, int setSize,
                       const MemberScales& scales, std::int64_t* clipped) {
  for (int member = 0; member < setSize; ++member) {
    ScaleStretch(destinations[member], records + member * kRecordBytes, setSize * kRecordBytes, sets,
                 scales.Of(member), clipped[member]);
  }
}

// Adds the records at full scale of `sets` whole sets from `records` to their members' counts.
void CountFullScale(const std::uint8_t* records, int sets, int setSize, std::int64_t* clipped) {
  for (int member = 0; member < setSize; ++member) {
    std::int64_t atFullScale = 0;
    for (int set = 0; set < sets; ++set) {
      const std::uint8_t* record = records + (static_cast<std::ptrdiff_t>(set) * setSize + member) * kRecordBytes;
      atFullScale += AtFullScale(RecordCode(record)) ? 1 : 0;
    }
    clipped[member] += atFullScale;
  }
}

// The kernels below are always inlined, so no vector crosses a call; the ABI note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

using Floats8 = float __attribute__((vector_size(32)));
using Floats4 = float __attribute__((vector_size(16)));
using Words8 = std::int32_t __attribute__((vector_size(32)));
using Bytes32 = std::uint8_t __attribute__((vector_size(32)));
// Unaligned stores of values: typed, so the compiler knows they write floats only and keeps the
// destination pointers in registers (a byte copy could overwrite anything).
using StoredFloats8 = float __attribute__((vector_size(32), aligned(4)));

#define ORVEX_KERNEL inline __attribute__((always_inline))

ORVEX_KERNEL Floats8 LoadRecords8(const std::uint8_t* at) {
  Floats8 records;
  __builtin_memcpy(&records, at, sizeof records);
  return records;
}

// Four records from `low` in the lower half, four from `high` in the upper one.
ORVEX_KERNEL Floats8 LoadHalves(const std::uint8_t* low, const std::uint8_t* high) {
  Floats4 lower, upper;
  __builtin_memcpy(&lower, low, sizeof lower);
  __builtin_memcpy(&upper, high, sizeof upper);
  return __builtin_shufflevector(lower, upper, 0, 1, 2, 3, 4, 5, 6, 7);
}

ORVEX_KERNEL void Store8(float* destination, const Floats8& values) {
  *reinterpret_cast<StoredFloats8*>(destination) = values;
}

// The records move through the shuffles below as float vectors: the processor's float shuffles
// take two sources in one step. Only their bits move; no arithmetic touches them before Volts8.

// A scale for each of eight lanes.
struct LaneScales {
  Floats8 range, gain, offset;
};

// 2^-8 x kCodeToFullScale: an exact power-of-two scaling of a normal float.
constexpr float kCodeTimes256ToFullScale = kCodeToFullScale / 256.0f;

// CodeToVolts lane by lane, the same steps in the same order. Each lane's bytes 1 to 3 go to the
// top of the lane and byte 0 is cleared: the lane holds code x 256, which converts exactly, and
// multiplying it by kCodeToFullScale / 256 gives exactly code x kCodeToFullScale (scaling both
// factors by powers of two changes no rounding).
//
// The AVX2 kernels do that in one byte shuffle, whose indices with the top bit set give zero
// bytes. The vector extensions cannot say so (their shuffle takes every index modulo the length),
// and the intrinsics are not declared in a file built for the baseline processor, so that one
// instruction is written out; it runs only inside the AVX2 kernels.
alignas(32) constexpr Bytes32 kCodeBytesAvx2 = {0x80, 3, 2, 1, 0x80, 7, 6, 5, 0x80, 11, 10, 9, 0x80, 15, 14, 13,
                                                0x80, 3, 2, 1, 0x80, 7, 6, 5, 0x80, 11, 10, 9, 0x80, 15, 14, 13};

template <bool kAvx2>
ORVEX_KERNEL Words8 CodesTimes256(const Floats8& records) {
#if defined(__x86_64__) || defined(__i386__)
  if constexpr (kAvx2) {
    Words8 codes;
    asm("vpshufb %[order], %[records], %[codes]"
        : [codes] "=x"(codes)
        : [records] "x"(records), [order] "m"(kCodeBytesAvx2));
    return codes;
  }
#endif
  const Bytes32 order = {0,  3,  2,  1,  4,  7,  6,  5,  8,  11, 10, 9,  12, 15, 14, 13,
                         16, 19, 18, 17, 20, 23, 22, 21, 24, 27, 26, 25, 28, 31, 30, 29};
  return reinterpret_cast<Words8>(__builtin_shuffle(reinterpret_cast<Bytes32>(records), order)) & ~0xFF;
}

using Unsigned8 = std::uint32_t __attribute__((vector_size(32)));

// Codes at full scale, with one compare per code. A code x 256 at full scale is kFullScaleCode x
// 256 (2^31 - 256) or kLowestCode x 256 (-2^31); adding 256, with wrap-around, takes those two to
// -2^31 and -2^31 + 256, and every other code x 256 to -2^31 + 512 or above.
constexpr std::int32_t kAboveFullScale = std::numeric_limits<std::int32_t>::min() + 512;
ORVEX_KERNEL Words8 ShiftedCodes(const Words8& codesTimes256) {
  return reinterpret_cast<Words8>(reinterpret_cast<Unsigned8>(codesTimes256) + 256u);
}

// What a kernel notes of the codes it converts. The decoding pass only watches for a code at full
// scale anywhere in the run (the least shifted code, one vector for every member); only a run in
// which it saw one is counted exactly, member by member, in a second pass (FullScaleTally).
struct FullScaleWatch {
  Words8 least = Words8{} + std::numeric_limits<std::int32_t>::max();
  ORVEX_KERNEL void See(int /*laneScale*/, const Words8& codesTimes256) {
    const Words8 shifted = ShiftedCodes(codesTimes256);
    least = shifted < least ? shifted : least;
  }
  bool Saw() const {
    bool saw = false;
    for (int lane = 0; lane < 8; ++lane) saw = saw || least[lane] < kAboveFullScale;
    return saw;
  }
};

// Counts of codes at full scale, lane by lane, one vector per lane scale: a lane counts the
// records that lane converted (the kernels that convert as they lie give lane l member l modulo
// the set size; the others lane scale m to member m, every lane). A lane goes down by one per
// code (the comparison gives -1 where it holds).
template <int kLanes>
struct FullScaleTally {
  std::array<Words8, kLanes> counts{};
  ORVEX_KERNEL void See(int laneScale, const Words8& codesTimes256) {
    counts[static_cast<std::size_t>(laneScale)] += ShiftedCodes(codesTimes256) < kAboveFullScale;
  }
};

// `watch` sees the codes (FullScaleWatch, FullScaleTally) as lane scale `laneScale`.
template <bool kAvx2, typename Watch>
ORVEX_KERNEL Floats8 Volts8(const Floats8& records, const LaneScales& scales, Watch& watch, int laneScale) {
  const Words8 codes = CodesTimes256<kAvx2>(records);
  watch.See(laneScale, codes);
  Floats8 volts = __builtin_convertvector(codes, Floats8);
  volts = volts * kCodeTimes256ToFullScale;
  volts = volts * scales.range;
  volts = volts * scales.gain;
  return volts + scales.offset;
}

// Each half of a, b, c, d holds four records of one set (a: sets 0 and 4, b: 1 and 5, c: 2 and 6,
// d: 3 and 7); column m gets the m-th record of each, eight sets in order.
ORVEX_KERNEL void TransposeQuarters(const Floats8& a, const Floats8& b, const Floats8& c, const Floats8& d,
                                    Floats8* columns) {
  const Words8 low = {0, 8, 1, 9, 4, 12, 5, 13}, high = {2, 10, 3, 11, 6, 14, 7, 15};
  const Words8 pairsLow = {0, 1, 8, 9, 4, 5, 12, 13}, pairsHigh = {2, 3, 10, 11, 6, 7, 14, 15};
  const Floats8 abLow = __builtin_shuffle(a, b, low), cdLow = __builtin_shuffle(c, d, low);
  const Floats8 abHigh = __builtin_shuffle(a, b, high), cdHigh = __builtin_shuffle(c, d, high);
  columns[0] = __builtin_shuffle(abLow, cdLow, pairsLow);
  columns[1] = __builtin_shuffle(abLow, cdLow, pairsHigh);
  columns[2] = __builtin_shuffle(abHigh, cdHigh, pairsLow);
  columns[3] = __builtin_shuffle(abHigh, cdHigh, pairsHigh);
}

// The records of eight consecutive sets of `kSetSize` (3 to 7), member by member: column m holds
// member m's records of the eight sets in order (columns from kSetSize on hold nothing of use).
template <int kSetSize>
ORVEX_KERNEL void MemberColumns(const std::uint8_t* records, Floats8 (&columns)[8]) {
  constexpr int kSetBytes = kSetSize * kRecordBytes;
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

// Whether a kernel reads past the eighth set (the upper records of its last quarter), and by how
// much at most.
template <int kSetSize>
inline constexpr bool kReadsPastEightSets = kSetSize == 3 || (kSetSize > 4 && kSetSize < 8);
inline constexpr std::size_t kMostReadPast = 3 * kRecordBytes;

// Sets of one, two and eight channels are converted as they lie, before the values are sorted
// out, so each lane has the scale of the member it holds: one channel in every lane; two
// alternating; eight in channel order. Other sizes convert their member columns: one scale per
// member, the same in every lane.
template <int kSetSize>
inline constexpr bool kConvertsAsTheyLie = kSetSize == 1 || kSetSize == 2 || kSetSize == kChannels;

template <int kSetSize>
inline constexpr int kLaneScales = kConvertsAsTheyLie<kSetSize> ? 1 : kSetSize;

// The lane scales, read from the member scales with only the members' entries touched: a kernel
// that converts the records as they lie gives lane l the scale of member l modulo the set size
// (one member: a broadcast; eight: a plain load), the others give every lane of their scales[m]
// member m's scale (a broadcast).
template <int kSetSize, int kScales>
ORVEX_KERNEL Floats8 LaneFactors(const float* memberFactors) {
  if constexpr (kSetSize == kChannels) {
    Floats8 loaded;
    __builtin_memcpy(&loaded, memberFactors, sizeof loaded);
    return loaded;
  } else {
    // Lane l: member l modulo the set size, or member kScales in every lane.
    const float* f = kConvertsAsTheyLie<kSetSize> ? memberFactors : memberFactors + kScales;
    constexpr int n = kConvertsAsTheyLie<kSetSize> ? kSetSize : 1;
    return Floats8{f[0 % n], f[1 % n], f[2 % n], f[3 % n], f[4 % n], f[5 % n], f[6 % n], f[7 % n]};
  }
}

template <int kSetSize, int kScales>
ORVEX_KERNEL LaneScales MemberLanes(const MemberScales& members) {
  return {LaneFactors<kSetSize, kScales>(members.range), LaneFactors<kSetSize, kScales>(members.gain),
          LaneFactors<kSetSize, kScales>(members.offset)};
}

template <int kSetSize, std::size_t... kScales>
ORVEX_KERNEL std::array<LaneScales, kLaneScales<kSetSize>> MakeLaneScales(const MemberScales& members,
                                                                          std::index_sequence<kScales...>) {
  return {MemberLanes<kSetSize, static_cast<int>(kScales)>(members)...};
}

// Eight sets of eight channels from `records`: eight rows of one set each, converted (lane k is
// channel k), then turned into eight rows of eight sets, one per channel.
template <bool kAvx2, bool kStore, typename Watch>
ORVEX_KERNEL void EightChannelSets(float* const* destinations, int set, const std::uint8_t* records,
                                   const LaneScales& scales, Watch& watch) {
  Floats8 rows[8];
#pragma GCC unroll 8
  for (int row = 0; row < 8; ++row) {
    rows[row] = Volts8<kAvx2>(LoadRecords8(records + row * kChannels * kRecordBytes), scales, watch, 0);
  }
  if constexpr (!kStore) return;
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
}

// Eight sets from set `set` of the run at `records`: converted and stored (kStore), or only seen
// by `watch` (the stores left out, the conversion goes with them).
template <int kSetSize, bool kAvx2, bool kStore, typename Watch>
ORVEX_KERNEL void EightSets(float* const* destinations, int set, const std::uint8_t* records,
                            const std::array<LaneScales, kLaneScales<kSetSize>>& scales, Watch& watch) {
  records += set * kSetSize * kRecordBytes;
  if constexpr (kSetSize == kChannels) {
    EightChannelSets<kAvx2, kStore>(destinations, set, records, scales[0], watch);
  } else if constexpr (kSetSize == 1) {
    const Floats8 volts = Volts8<kAvx2>(LoadRecords8(records), scales[0], watch, 0);
    if constexpr (kStore) Store8(destinations[0] + set, volts);
  } else if constexpr (kSetSize == 2) {
    // Each quarter is two sets, both members: sets 0, 1 | 4, 5 and sets 2, 3 | 6, 7.
    const Floats8 even = Volts8<kAvx2>(LoadHalves(records, records + 8 * kRecordBytes), scales[0], watch, 0);
    const Floats8 odd =
        Volts8<kAvx2>(LoadHalves(records + 4 * kRecordBytes, records + 12 * kRecordBytes), scales[0], watch, 0);
    if constexpr (kStore) {
      Store8(destinations[0] + set, __builtin_shuffle(even, odd, Words8{0, 2, 8, 10, 4, 6, 12, 14}));
      Store8(destinations[1] + set, __builtin_shuffle(even, odd, Words8{1, 3, 9, 11, 5, 7, 13, 15}));
    }
  } else {
    Floats8 columns[8];
    MemberColumns<kSetSize>(records, columns);
#pragma GCC unroll 8
    for (int member = 0; member < kSetSize; ++member) {
      const Floats8 volts = Volts8<kAvx2>(columns[member], scales[member], watch, member);
      if constexpr (kStore) Store8(destinations[member] + set, volts);
    }
  }
}

// Asks for the lines of `bytes` from `start` before the kernel reads them: records that a USB
// controller has just written are not in the cache, and the kernel, with its arithmetic between
// the loads, would otherwise wait for one line after the other. (Ring places are only written:
// the stores wait in the store queue without holding the kernel up, so they need no asking.)
ORVEX_KERNEL void PrefetchLines(const void* start, std::size_t bytes) {
  constexpr std::uintptr_t kLine = 64;
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(start) + bytes;
  for (std::uintptr_t line = reinterpret_cast<std::uintptr_t>(start) & ~(kLine - 1); line < end; line += kLine) {
    __builtin_prefetch(reinterpret_cast<const void*>(line), 0, 3);
  }
}

// Counts the codes at full scale of the run's first `sets` sets, member by member, into
// clipped[member]: eight sets at a time as the kernel converts them, the rest record by record.
template <int kSetSize, bool kAvx2>
ORVEX_KERNEL void CountRun(const std::uint8_t* records, int sets,
                           const std::array<LaneScales, kLaneScales<kSetSize>>& scales, std::int64_t* clipped) {
  FullScaleTally<kLaneScales<kSetSize>> tally;
  int set = 0;
  for (; set + 8 <= sets; set += 8) EightSets<kSetSize, kAvx2, false>(nullptr, set, records, scales, tally);
  for (std::size_t t = 0; t < tally.counts.size(); ++t) {
    for (int lane = 0; lane < 8; ++lane) {
      const int member = kConvertsAsTheyLie<kSetSize> ? lane % kSetSize : static_cast<int>(t);
      clipped[member] -= tally.counts[t][lane];
    }
  }
  CountFullScale(records + set * kSetSize * kRecordBytes, sets - set, kSetSize, clipped);
}

// Runs of whole sets, eight at a time; the last eight may overlap the ones before them and are
// then written twice with the same values. A kernel whose loads would run past the last set into
// bytes it may not read leaves that set to the record-by-record conversion. The codes at full
// scale are counted in a pass of their own, and only when the run has one.
template <int kSetSize, bool kAvx2>
ORVEX_KERNEL void SetRunBody(float* const* memberRings, std::int32_t place, const std::uint8_t* __restrict records,
                             int sets, const MemberScales& memberScales, std::size_t readableBytes,
                             std::int64_t* clipped) {
  float* destinations[kSetSize];
  for (int member = 0; member < kSetSize; ++member) destinations[member] = memberRings[member] + place;
  const std::size_t runBytes = static_cast<std::size_t>(sets) * kSetSize * kRecordBytes;
  const bool lastSetByRecord = kReadsPastEightSets<kSetSize> && readableBytes < runBytes + kMostReadPast;
  const int vectorSets = lastSetByRecord ? sets - 1 : sets;
  if (vectorSets < 8) {
    ScaleSetsOneByOne(destinations, records, sets, kSetSize, memberScales, clipped);
    return;
  }
  PrefetchLines(records, runBytes);
  const auto scales = MakeLaneScales<kSetSize>(memberScales, std::make_index_sequence<kLaneScales<kSetSize>>{});
  FullScaleWatch watch;
  int set = 0;
#pragma GCC unroll 4
  for (; set + 8 <= vectorSets; set += 8) EightSets<kSetSize, kAvx2, true>(destinations, set, records, scales, watch);
  if (set < vectorSets) EightSets<kSetSize, kAvx2, true>(destinations, vectorSets - 8, records, scales, watch);
  if (watch.Saw()) CountRun<kSetSize, kAvx2>(records, vectorSets, scales, clipped);
  if (vectorSets < sets) {
    float* rest[kSetSize];
    for (int member = 0; member < kSetSize; ++member) rest[member] = destinations[member] + vectorSets;
    ScaleSetsOneByOne(rest, records + vectorSets * kSetSize * kRecordBytes, sets - vectorSets, kSetSize,
                      memberScales, clipped);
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

using SetRunKernel = void (*)(float* const*, std::int32_t, const std::uint8_t*, int, const MemberScales&, std::size_t,
                              std::int64_t*);

template <int kSetSize>
ORVEX_AVX2 void SetRunAvx2(float* const* memberRings, std::int32_t place, const std::uint8_t* records, int sets,
                           const MemberScales& scales, std::size_t readableBytes, std::int64_t* clipped) {
  SetRunBody<kSetSize, true>(memberRings, place, records, sets, scales, readableBytes, clipped);
}
template <int kSetSize>
void SetRunBaseline(float* const* memberRings, std::int32_t place, const std::uint8_t* records, int sets,
                    const MemberScales& scales, std::size_t readableBytes, std::int64_t* clipped) {
  SetRunBody<kSetSize, false>(memberRings, place, records, sets, scales, readableBytes, clipped);
}

// Indexed by set size - 1.
constexpr std::array<SetRunKernel, kChannels> kAvx2Kernels = {
    SetRunAvx2<1>, SetRunAvx2<2>, SetRunAvx2<3>, SetRunAvx2<4>,
    SetRunAvx2<5>, SetRunAvx2<6>, SetRunAvx2<7>, SetRunAvx2<8>};
constexpr std::array<SetRunKernel, kChannels> kBaselineKernels = {
    SetRunBaseline<1>, SetRunBaseline<2>, SetRunBaseline<3>, SetRunBaseline<4>,
    SetRunBaseline<5>, SetRunBaseline<6>, SetRunBaseline<7>, SetRunBaseline<8>};

}  // namespace

void SetRun(float* const* memberRings, std::int32_t place, const std::uint8_t* records, int sets, int setSize,
            const MemberScales& scales, std::size_t readableBytes, std::int64_t* clipped) {
  const bool avx2 = ProcessorHasAvx2() && !baselineKernelsOnly.load(std::memory_order_relaxed);
  const auto& kernels = avx2 ? kAvx2Kernels : kBaselineKernels;
  kernels[static_cast<std::size_t>(setSize - 1)](memberRings, place, records, sets, scales, readableBytes, clipped);
}

void UseBaselineKernels(bool baseline) { baselineKernelsOnly.store(baseline); }

}  // namespace orvex
