// DecodeTransfer over random bytes, byte counts, channel masks, scales and ring states, held
// against the record-by-record dealing of the device documentation: every value lands where the
// dealing puts it, nothing else in the rings changes, and the positions, the channel phase and
// the ring accounting (freeCount in range, exactly the oldest unread sets overwritten) agree.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decoder.h"
#include "device_table.h"

namespace {

using namespace orvex;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_decoder: %s\n", what);
  std::abort();
}

std::uint32_t Bits(float value) { return std::bit_cast<std::uint32_t>(value); }
constexpr std::uint32_t kUntouched = 0x7FA5A5A5;  // a NaN no conversion produces

struct Dealing {
  std::uint8_t mask = 0;
  std::array<ChannelScale, kChannels> scales;
  std::uint8_t bit = 1;
  std::int32_t writePos = 0;
  std::int32_t readPos = 0;
  std::int32_t freeCount = kRingLength;
  std::int64_t overwritten = 0;
  bool holding = false;  // a set is begun: its place is the decoder's until the set is published
  // The window of places a transfer may touch: the expected bits of each place and channel.
  std::int32_t windowStart = 0;
  std::vector<std::uint32_t> window;

  void CompleteSet() {
    bit = 1;
    writePos = writePos + 1 == kRingLength ? 0 : writePos + 1;
    holding = false;
    --freeCount;
  }
  void Shift() {
    bit = static_cast<std::uint8_t>(bit << 1);
    if (bit == 0) CompleteSet();
  }
  void Record(const std::uint8_t* record) {
    std::int32_t code = record[1] << 16 | record[2] << 8 | record[3];
    if (record[1] > 127) code -= 16'777'216;
    while ((bit & mask) == 0) Shift();
    if (!holding) {
      if (freeCount == 0) {  // full: the oldest unread set gives way
        ++overwritten;
        ++freeCount;
        readPos = readPos + 1 == kRingLength ? 0 : readPos + 1;
      }
      holding = true;
    }
    const int channel = std::countr_zero(bit);
    const ChannelScale& s = scales[static_cast<std::size_t>(channel)];
    float value = static_cast<float>(code);
    value = value / 8388607.0f;
    value = value * s.range;
    value = value * s.gain;
    value = value + s.offset;
    const std::int64_t along = (static_cast<std::int64_t>(writePos) - windowStart + kRingLength) % kRingLength;
    if (along * kChannels >= static_cast<std::int64_t>(window.size())) Fail("the dealing left its window");
    window[static_cast<std::size_t>(along * kChannels + channel)] = Bits(value);
    Shift();
  }
};

DeviceSlot& Slot() {
  static DeviceSlot slot;
  if (slot.record == nullptr) slot.record = DeviceRecord::Allocate();
  if (slot.record == nullptr) Fail("no memory for the record");
  return slot;
}

std::int32_t Wrap(std::int64_t place) {
  return static_cast<std::int32_t>(((place % kRingLength) + kRingLength) % kRingLength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  DeviceSlot& slot = Slot();
  DeviceRecord& record = *slot.record;
  Dealing dealing;

  // The channel mask (high bits too, which the decoder ignores) and the scales.
  const std::int32_t channelMask = input.ConsumeIntegral<std::int32_t>();
  dealing.mask = static_cast<std::uint8_t>(channelMask & 0xFF);
  record.channelMask.store(channelMask);
  const float ranges[] = {10.0f, 1.0f, 0.1f, 0.01f};
  for (int channel = 0; channel < kChannels; ++channel) {
    ChannelScale scale{ranges[input.ConsumeIntegralInRange<int>(0, 3)],
                       input.ConsumeFloatingPointInRange<float>(0.5f, 1.5f),
                       input.ConsumeFloatingPointInRange<float>(-0.01f, 0.01f)};
    dealing.scales[static_cast<std::size_t>(channel)] = scale;
    record.range[channel].store(scale.range);
    record.gain[channel].store(scale.gain);
    record.offset[channel].store(scale.offset);
  }

  // A ring state: the write position (near the end now and then, so that runs wrap), the phase,
  // the free places; the unread sets are the ones before the write position.
  const std::int32_t writePos = input.ConsumeBool() ? kRingLength - input.ConsumeIntegralInRange<std::int32_t>(1, 40'000)
                                                    : input.ConsumeIntegralInRange<std::int32_t>(0, kRingLength - 1);
  const auto bit = static_cast<std::uint8_t>(1u << input.ConsumeIntegralInRange<int>(0, 7));
  std::int32_t freeCount = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::int32_t>(0, 40'000)
                                               : input.ConsumeIntegralInRange<std::int32_t>(0, kRingLength);
  const bool begun = (dealing.mask & (bit - 1u)) != 0;  // members of the current set already written
  if (begun && freeCount == 0) freeCount = 1;           // whose place is then the decoder's
  slot.writePos = dealing.writePos = writePos;
  slot.nextChannelBit = dealing.bit = bit;
  dealing.holding = begun;
  dealing.freeCount = freeCount;
  dealing.readPos = Wrap(static_cast<std::int64_t>(writePos) - (kRingLength - freeCount));
  record.freeCount.store(freeCount);
  record.readPos = dealing.readPos;
  record.claimedSets = 0;
  record.overwrittenSets.store(0);

  for (int transfer = 0; transfer < 24 && input.remaining_bytes() > 0; ++transfer) {
    slot.slotIndex = transfer % kTransferSlots;
    std::uint8_t* buffer = record.transferBuffers[slot.slotIndex];
    const int byteCount = input.ConsumeIntegralInRange<int>(-8, kSlotBufferBytes + 64);
    const std::vector<std::uint8_t> bytes =
        input.ConsumeBytes<std::uint8_t>(static_cast<std::size_t>(std::clamp(byteCount, 0, kSlotBufferBytes)));
    // The bytes the input gives, then zeros up to the byte count.
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    const auto filled = static_cast<std::size_t>(std::clamp(byteCount, 0, kSlotBufferBytes));
    if (filled > bytes.size()) std::memset(buffer + bytes.size(), 0, filled - bytes.size());
    const int records = std::clamp(byteCount, 0, kSlotBufferBytes) / 4;

    // Every place a transfer could touch, on every channel, and two on either side, starts out
    // marked; afterwards each holds what the dealing put there, or its mark.
    const std::int32_t windowStart = Wrap(static_cast<std::int64_t>(slot.writePos) - 2);
    const std::int32_t windowLength = records + 6;
    for (std::int32_t i = 0; i < windowLength; ++i) {
      for (int channel = 0; channel < kChannels; ++channel) {
        std::memcpy(&record.rings[channel][Wrap(windowStart + i)], &kUntouched, sizeof kUntouched);
      }
    }
    dealing.windowStart = windowStart;
    dealing.window.assign(static_cast<std::size_t>(windowLength) * kChannels, kUntouched);
    if (dealing.mask != 0) {
      for (int i = 0; i < records; ++i) dealing.Record(buffer + 4 * i);
    }
    DecodeTransfer(slot, byteCount);

    for (std::int32_t i = 0; i < windowLength; ++i) {
      const std::int32_t place = Wrap(windowStart + i);
      for (int channel = 0; channel < kChannels; ++channel) {
        if (Bits(record.rings[channel][place]) != dealing.window[static_cast<std::size_t>(i) * kChannels + channel]) {
          Fail("a ring place differs from the dealing");
        }
      }
    }
    const std::int32_t free = record.freeCount.load();
    if (free < 0 || free > kRingLength) Fail("freeCount out of range");
    if (free != dealing.freeCount) Fail("freeCount differs from the dealing");
    if (slot.writePos != dealing.writePos) Fail("writePos differs from the dealing");
    if (slot.nextChannelBit != dealing.bit) Fail("the channel phase differs from the dealing");
    if (record.readPos != dealing.readPos) Fail("readPos differs from the dealing");
    if (record.overwrittenSets.load() != dealing.overwritten) Fail("overwrite count differs from the dealing");
    if (Wrap(static_cast<std::int64_t>(record.readPos) + kRingLength - free) != slot.writePos) {
      Fail("the unread sets do not end at the write position");
    }
  }
  return 0;
}
