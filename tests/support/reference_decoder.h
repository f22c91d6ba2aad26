// The reference the decoder is held against, in the tests and the fuzz target alike: the wire's
// records written out byte by byte, their conversion step by step, and the dealing of the
// records to the enabled channels one record at a time. Header only, and free of GoogleTest, so
// that the fuzz targets include it too.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "capacities.h"
#include "protocol.h"
#include "record_kernels.h"

namespace orvex::reference {

// A record of the wire: byte 0 is not part of the code, bytes 1 to 3 are, most significant first.
inline void PutRecord(std::uint8_t* at, std::int32_t code, std::uint8_t byte0 = 0) {
  const auto bits = static_cast<std::uint32_t>(code);
  at[0] = byte0;
  at[1] = static_cast<std::uint8_t>(bits >> 16);
  at[2] = static_cast<std::uint8_t>(bits >> 8);
  at[3] = static_cast<std::uint8_t>(bits);
}

// The 24-bit two's-complement code of a record, assembled byte by byte.
inline std::int32_t CodeOf(const std::uint8_t* record) {
  const std::int32_t code = record[1] << 16 | record[2] << 8 | record[3];
  return record[1] > 127 ? code - 16'777'216 : code;
}

// The conversion written out step by step: the code divided by 8,388,607 (full scale), times the
// range, times the gain, plus the offset, each step in single precision.
inline float StepwiseVolts(std::int32_t code, const ChannelScale& scale) {
  float value = static_cast<float>(code);
  value = value / 8388607.0f;
  value = value * scale.range;
  value = value * scale.gain;
  value = value + scale.offset;
  return value;
}

// The dealing, record by record: each record to the next channel of the mask from the channel
// phase on, a set complete once the search runs past channel 7. Full rings are accounted as the
// decoder must to hand out whole sets only: a set's place is made free before its first record is
// written there, the oldest unread set giving way when none is.
struct Dealing {
  std::uint8_t mask = 0;  // at least one channel
  std::array<ChannelScale, kChannels> scales{};
  std::uint8_t bit = 1;
  std::int32_t writePos = 0;
  std::int32_t readPos = 0;
  std::int32_t freeCount = kRingLength;
  std::int64_t overwritten = 0;
  bool holding = false;  // a set is begun: its place is the decoder's, counted free until published
  // Per channel, the records at full scale: the largest and the smallest 24-bit code.
  std::array<std::int64_t, kChannels> clipped{};

  // Deals one record; `write(channel, place, volts)` hears where its value goes.
  template <typename Write>
  void Record(std::int32_t code, Write&& write) {
    while ((bit & mask) == 0) Shift();
    BeginSet();
    const int channel = std::countr_zero(bit);
    write(channel, writePos, StepwiseVolts(code, scales[static_cast<std::size_t>(channel)]));
    if (code == 8'388'607 || code == -8'388'608) ++clipped[static_cast<std::size_t>(channel)];
    Shift();
  }

 private:
  void CompleteSet() {
    bit = 1;
    writePos = writePos + 1 == kRingLength ? 0 : writePos + 1;
    holding = false;
    --freeCount;
  }
  void BeginSet() {
    if (holding) return;
    if (freeCount == 0) {
      ++overwritten;
      ++freeCount;
      readPos = readPos + 1 == kRingLength ? 0 : readPos + 1;
    }
    holding = true;
  }
  void Shift() {
    bit = static_cast<std::uint8_t>(bit << 1);
    if (bit == 0) CompleteSet();
  }
};

}  // namespace orvex::reference
