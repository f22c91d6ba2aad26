// DecodeTransfer over random bytes, byte counts, channel masks, scales and ring states, held
// against the record-by-record dealing (reference_decoder.h): every value lands where the
// dealing puts it, nothing else in the rings changes, and the positions, the channel phase and
// the ring accounting (freeCount in range, exactly the oldest unread sets overwritten) and the
// counts of codes at full scale per channel agree.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "reference_decoder.h"
#include "testing/seam.h"

namespace {

using namespace orvex;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_decoder: %s\n", what);
  std::abort();
}

std::uint32_t Bits(float value) { return std::bit_cast<std::uint32_t>(value); }
constexpr std::uint32_t kUntouched = 0x7FA5A5A5;  // a NaN no conversion produces

seam::DecoderHarness& Decoder() {
  static seam::DecoderHarness decoder;
  return decoder;
}

std::int32_t Wrap(std::int64_t place) {
  return static_cast<std::int32_t>(((place % kRingLength) + kRingLength) % kRingLength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  seam::DecoderHarness& decoder = Decoder();
  seam::DecoderPlace& position = decoder.Position();
  reference::Dealing dealing;

  // The channel mask (high bits too, which the decoder ignores) and the scales.
  const std::int32_t channelMask = input.ConsumeIntegral<std::int32_t>();
  dealing.mask = static_cast<std::uint8_t>(channelMask & 0xFF);
  decoder.SetChannelMask(channelMask);
  const float ranges[] = {10.0f, 1.0f, 0.1f, 0.01f};
  for (int channel = 0; channel < kChannels; ++channel) {
    ChannelScale scale{ranges[input.ConsumeIntegralInRange<int>(0, 3)],
                       input.ConsumeFloatingPointInRange<float>(0.5f, 1.5f),
                       input.ConsumeFloatingPointInRange<float>(-0.01f, 0.01f)};
    dealing.scales[static_cast<std::size_t>(channel)] = scale;
    decoder.SetScale(channel, scale);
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
  position.writePos = dealing.writePos = writePos;
  position.nextChannelBit = dealing.bit = bit;
  dealing.holding = begun;
  dealing.freeCount = freeCount;
  dealing.readPos = Wrap(static_cast<std::int64_t>(writePos) - (kRingLength - freeCount));
  decoder.ArrangeRings(dealing.readPos, kRingLength - freeCount);
  decoder.SetOverwritten(0);
  decoder.ResetClipped();

  for (int transfer = 0; transfer < 24 && input.remaining_bytes() > 0; ++transfer) {
    const int slot = transfer % kTransferSlots;
    std::uint8_t* buffer = decoder.Buffer(slot);
    const int byteCount = input.ConsumeIntegralInRange<int>(-8, kSlotBufferBytes + 64);
    const std::vector<std::uint8_t> bytes =
        input.ConsumeBytes<std::uint8_t>(static_cast<std::size_t>(std::clamp(byteCount, 0, kSlotBufferBytes)));
    // The bytes the input gives, then zeros up to the byte count.
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    const auto filled = static_cast<std::size_t>(std::clamp(byteCount, 0, kSlotBufferBytes));
    if (filled > bytes.size()) std::memset(buffer + bytes.size(), 0, filled - bytes.size());
    const int records = std::clamp(byteCount, 0, kSlotBufferBytes) / 4;
    // Now and then codes at full scale (and one step inside it), which random bytes all but never
    // give, every so many records.
    if (records > 0 && input.ConsumeBool()) {
      const int every = input.ConsumeIntegralInRange<int>(1, 64);
      const std::int32_t edges[] = {8388607, -8388608, 8388606, -8388607};
      for (int r = input.ConsumeIntegralInRange<int>(0, every - 1); r < records; r += every) {
        reference::PutRecord(buffer + 4 * r, edges[(r / every) % 4], buffer[4 * r]);
      }
    }

    // Every place a transfer could touch, on every channel, and two on either side, starts out
    // marked; afterwards each holds what the dealing put there, or its mark.
    const std::int32_t windowStart = Wrap(static_cast<std::int64_t>(position.writePos) - 2);
    const std::int32_t windowLength = records + 6;
    for (std::int32_t i = 0; i < windowLength; ++i) {
      for (int channel = 0; channel < kChannels; ++channel) {
        std::memcpy(&decoder.Ring(channel)[Wrap(windowStart + i)], &kUntouched, sizeof kUntouched);
      }
    }
    // The bits each place of the window should hold afterwards, per channel.
    std::vector<std::uint32_t> window(static_cast<std::size_t>(windowLength) * kChannels, kUntouched);
    auto expect = [&](int channel, std::int32_t place, float volts) {
      const std::int64_t along = (static_cast<std::int64_t>(place) - windowStart + kRingLength) % kRingLength;
      if (along * kChannels >= static_cast<std::int64_t>(window.size())) Fail("the dealing left its window");
      window[static_cast<std::size_t>(along * kChannels + channel)] = Bits(volts);
    };
    if (dealing.mask != 0) {
      for (int i = 0; i < records; ++i) dealing.Record(reference::CodeOf(buffer + 4 * i), expect);
    }
    decoder.Decode(slot, byteCount);

    for (std::int32_t i = 0; i < windowLength; ++i) {
      const std::int32_t place = Wrap(windowStart + i);
      for (int channel = 0; channel < kChannels; ++channel) {
        if (Bits(decoder.Ring(channel)[place]) != window[static_cast<std::size_t>(i) * kChannels + channel]) {
          Fail("a ring place differs from the dealing");
        }
      }
    }
    const seam::DecoderHarness::Fill rings = decoder.Rings();
    const std::int32_t free = rings.freeCount;
    if (free < 0 || free > kRingLength) Fail("freeCount out of range");
    if (free != dealing.freeCount) Fail("freeCount differs from the dealing");
    if (position.writePos != dealing.writePos) Fail("writePos differs from the dealing");
    if (position.nextChannelBit != dealing.bit) Fail("the channel phase differs from the dealing");
    if (rings.nextTakePlace != dealing.readPos) Fail("the next take's place differs from the dealing");
    if (decoder.Overwritten() != dealing.overwritten) Fail("overwrite count differs from the dealing");
    for (int channel = 0; channel < kChannels; ++channel) {
      if (decoder.Clipped(channel) != dealing.clipped[static_cast<std::size_t>(channel)]) {
        Fail("a clipped count differs from the dealing");
      }
    }
    if (Wrap(static_cast<std::int64_t>(rings.nextTakePlace) + kRingLength - free) != position.writePos) {
      Fail("the unread sets do not end at the write position");
    }
  }
  return 0;
}
