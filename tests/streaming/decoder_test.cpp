// The decoder on its own: a record with rings and no device, fed transfer by transfer.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "decoder.h"
#include "device_table.h"

namespace orvex {
namespace {

// A record of the wire: byte 0 is not part of the code, bytes 1 to 3 are, most significant first.
void PutRecord(std::uint8_t* at, std::int32_t code) {
  const auto bits = static_cast<std::uint32_t>(code);
  at[0] = 0xA5;
  at[1] = static_cast<std::uint8_t>(bits >> 16);
  at[2] = static_cast<std::uint8_t>(bits >> 8);
  at[3] = static_cast<std::uint8_t>(bits);
}

// The conversion written out step by step, as the device documentation states it.
float StepwiseVolts(std::int32_t code, float range, float gain, float offset) {
  float value = static_cast<float>(code);
  value = value / 8388607.0f;
  value = value * range;
  value = value * gain;
  value = value + offset;
  return value;
}

class DecoderTest : public ::testing::Test {
 protected:
  void TearDown() override { UseBaselineKernels(false); }
  void SetUp() override {
    slot_.record = DeviceRecord::Allocate();
    ASSERT_NE(slot_.record, nullptr);
    slot_.writePos = 0;
    slot_.slotIndex = 0;
    slot_.nextChannelBit = 1;
    for (int channel = 0; channel < kChannels; ++channel) {
      record().range[channel].store(10.0f);
      record().gain[channel].store(1.0f);
      record().offset[channel].store(0.0f);
    }
    record().freeCount.store(kRingLength);
  }

  DeviceRecord& record() { return *slot_.record; }
  void SetMask(std::int32_t mask) { record().channelMask.store(mask); }
  std::int32_t Unread() { return kRingLength - record().freeCount.load(); }

  // One transfer of the given codes, plus `trailingBytes` that make no whole record.
  void Feed(const std::vector<std::int32_t>& codes, int trailingBytes = 0) {
    std::uint8_t* buffer = record().transferBuffers[slot_.slotIndex];
    for (std::size_t i = 0; i < codes.size(); ++i) PutRecord(buffer + 4 * i, codes[i]);
    DecodeTransfer(slot_, static_cast<int>(4 * codes.size()) + trailingBytes);
    slot_.slotIndex = (slot_.slotIndex + 1) % kTransferSlots;
  }

  static std::vector<std::int32_t> Codes(std::int32_t first, int count) {
    std::vector<std::int32_t> codes(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) codes[static_cast<std::size_t>(i)] = first + i;
    return codes;
  }

  float At(int channel, std::int32_t place) { return record().rings[channel][place]; }

  DeviceSlot slot_;
};

TEST_F(DecoderTest, WorkedValuesAndRanges) {
  struct Case {
    std::uint8_t bytes[3];
    float range;
    float volts;
  };
  const Case cases[] = {
      {{0x7F, 0xFF, 0xFF}, 10.0f, 10.0f},        {{0x40, 0x00, 0x00}, 10.0f, 5.0000005f},
      {{0x00, 0x00, 0x01}, 10.0f, 1.1920930e-06f}, {{0x00, 0x00, 0x00}, 10.0f, 0.0f},
      {{0xFF, 0xFF, 0xFF}, 10.0f, -1.1920930e-06f}, {{0xC0, 0x00, 0x00}, 10.0f, -5.0000005f},
      {{0x80, 0x00, 0x00}, 10.0f, -10.000001f},  {{0x7F, 0xFF, 0xFF}, 0.1f, 0.1f},
  };
  SetMask(0x80);
  for (const Case& c : cases) {
    record().range[7].store(c.range);
    std::uint8_t* buffer = record().transferBuffers[0];
    buffer[0] = 0x00;  // byte 0 carries nothing the decoder looks at
    std::memcpy(buffer + 1, c.bytes, 3);
    const std::int32_t place = slot_.writePos;
    DecodeTransfer(slot_, 4);
    EXPECT_EQ(At(7, place), c.volts) << std::hex << int{c.bytes[0]} << int{c.bytes[1]} << int{c.bytes[2]};
  }
}

// The decoder multiplies by the reciprocal of 8,388,607; that must give the quotient exactly,
// for every code, also after range, gain and offset, in the vector kernels of either kind: the one
// of a single channel, and the one of eight, whose lanes each have a channel's own scale.
TEST_F(DecoderTest, EveryCodeConvertsAsTheStepwiseQuotient) {
  constexpr int kPerTransfer = kSlotBufferBytes / 4;
  for (const std::int32_t mask : {0x01, 0xFF}) {
    const int setSize = std::popcount(static_cast<unsigned>(mask));
    std::array<ChannelScale, kChannels> scales;
    for (int channel = 0; channel < kChannels; ++channel) {
      scales[static_cast<std::size_t>(channel)] = {channel % 2 == 0 ? 0.1f : 10.0f, 1.0037f - 0.0011f * static_cast<float>(channel),
                                                   -0.0021f + 0.0003f * static_cast<float>(channel)};
      record().range[channel].store(scales[static_cast<std::size_t>(channel)].range);
      record().gain[channel].store(scales[static_cast<std::size_t>(channel)].gain);
      record().offset[channel].store(scales[static_cast<std::size_t>(channel)].offset);
    }
    for (bool baseline : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "mask 0x" << std::hex << mask << (baseline ? ", baseline kernels" : ""));
      UseBaselineKernels(baseline);
      SetMask(mask);
      std::int64_t mismatches = 0;
      for (std::int32_t first = -8388608; first < 8388608; first += kPerTransfer) {
        slot_.writePos = 0;
        slot_.nextChannelBit = 1;
        Feed(Codes(first, kPerTransfer));
        for (int i = 0; i < kPerTransfer; ++i) {
          const int channel = i % setSize;
          const ChannelScale& s = scales[static_cast<std::size_t>(channel)];
          if (At(channel, i / setSize) != StepwiseVolts(first + i, s.range, s.gain, s.offset)) ++mismatches;
        }
      }
      EXPECT_EQ(mismatches, 0);
    }
  }
}

// The kernels on their own, for every set size and both builds: a run whose records end where the
// readable bytes end (the kernels must not load past it; AddressSanitizer holds them to that),
// and the same run with bytes to spare, which some kernels load past the run.
TEST(RecordKernelsTest, RunsConvertEverySetWithOrWithoutBytesToSpare) {
  std::mt19937 random(5);
  MemberScales scales;
  for (int member = 0; member < kChannels; ++member) {
    scales.range[member] = 1.0f + static_cast<float>(random() % 9);
    scales.gain[member] = 0.999f + 0.0001f * static_cast<float>(member);
    scales.offset[member] = 0.0005f * static_cast<float>(member);
  }
  for (bool baseline : {false, true}) {
    UseBaselineKernels(baseline);
    for (int setSize = 1; setSize <= kChannels; ++setSize) {
      for (int sets : {8, 9, 15, 16, 17, 73}) {
        for (std::size_t spare : {std::size_t{0}, std::size_t{16}}) {
          SCOPED_TRACE(::testing::Message() << "set size " << setSize << ", " << sets << " sets, " << spare
                                            << " bytes to spare" << (baseline ? ", baseline" : ""));
          const std::size_t runBytes = static_cast<std::size_t>(sets) * setSize * 4;
          std::vector<std::uint8_t> records(runBytes + spare);
          std::vector<std::int32_t> codes(runBytes / 4);
          for (std::size_t r = 0; r < codes.size(); ++r) {
            codes[r] = static_cast<std::int32_t>(random() % 16777216) - 8388608;
            PutRecord(&records[4 * r], codes[r]);
          }
          std::vector<std::vector<float>> rings(static_cast<std::size_t>(setSize), std::vector<float>(static_cast<std::size_t>(sets)));
          std::vector<float*> destinations;
          for (auto& ring : rings) destinations.push_back(ring.data());
          SetRun(destinations.data(), 0, records.data(), sets, setSize, scales, records.size());
          for (std::size_t r = 0; r < codes.size(); ++r) {
            const std::size_t member = r % static_cast<std::size_t>(setSize);
            ASSERT_EQ(rings[member][r / static_cast<std::size_t>(setSize)], CodeToVolts(codes[r], scales.Of(static_cast<int>(member))))
                << "record " << r;
          }
        }
      }
    }
  }
  UseBaselineKernels(false);
}

TEST_F(DecoderTest, RecordsAreDealtToTheEnabledChannels) {
  struct Case {
    std::int32_t mask;
    std::vector<int> transfers;  // records per transfer; codes count up from 1
    std::vector<std::pair<int, std::int32_t>> places;  // (channel, place) of each record
    std::int32_t writePos;
    std::int32_t counted;
    std::uint8_t nextChannelBit;
  };
  const Case cases[] = {
      {0xFF, {20}, {}, 2, 2, 0x10},
      {0x05, {4}, {{0, 0}, {2, 0}, {0, 1}, {2, 1}}, 1, 1, 0x08},
      {0x05, {4, 1}, {{0, 0}, {2, 0}, {0, 1}, {2, 1}, {0, 2}}, 2, 2, 0x02},
      {0x01, {5}, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}}, 4, 4, 0x02},
      {0x80, {5}, {{7, 0}, {7, 1}, {7, 2}, {7, 3}, {7, 4}}, 5, 5, 0x01},
      // a set that straddles two transfers: the first record of the second goes to channel 4
      {0xFF, {4, 4}, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}}, 1, 1, 0x01},
      // whole sets and a partial one in a single transfer, channels 1, 4 and 6
      {0x52, {11}, {{1, 0}, {4, 0}, {6, 0}, {1, 1}, {4, 1}, {6, 1}, {1, 2}, {4, 2}, {6, 2}, {1, 3}, {4, 3}}, 3, 3, 0x20},
      // a mask above the low eight bits counts only by its low byte
      {0x1FF, {9}, {}, 1, 1, 0x02},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mask 0x" << std::hex << c.mask);
    SetUp();
    SetMask(c.mask);
    std::int32_t code = 1;
    for (int records : c.transfers) {
      Feed(Codes(code, records));
      code += records;
    }
    const int total = code - 1;
    for (int i = 0; i < total; ++i) {
      // Without a list, the mask is 0xFF: record i is channel i % 8 of set i / 8.
      const auto [channel, place] = c.places.empty() ? std::pair<int, std::int32_t>{i % 8, i / 8}
                                                     : c.places[static_cast<std::size_t>(i)];
      EXPECT_EQ(At(channel, place), StepwiseVolts(i + 1, 10.0f, 1.0f, 0.0f)) << "record " << i;
    }
    EXPECT_EQ(slot_.writePos, c.writePos);
    EXPECT_EQ(Unread(), c.counted);
    EXPECT_EQ(slot_.nextChannelBit, c.nextChannelBit);
    EXPECT_EQ(record().overwrittenSets.load(), 0);
  }
}

// The mask is read once per transfer; the next transfer deals on from where the channel search
// stands, under the mask it finds. A transfer dropped for want of a channel leaves the search
// where it was.
TEST_F(DecoderTest, AChangedMaskDealsOnFromTheSearchPosition) {
  struct Step {
    std::int32_t mask;
    int records;
    std::vector<std::pair<int, std::int32_t>> places;  // (channel, place) of each record
    std::int32_t writePos;
    std::uint8_t nextChannelBit;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"eight channels, then channels 0 and 2",
       {{0xFF, 3, {{0, 0}, {1, 0}, {2, 0}}, 0, 0x08},
        // no channel from 3 on: the search runs past channel 7 and completes set 0
        {0x05, 3, {{0, 1}, {2, 1}, {0, 2}}, 2, 0x02}}},
      {"channels 1 and 6, then channels 0, 3 and 5",
       {{0x42, 1, {{1, 0}}, 0, 0x04},
        // the search from channel 2 finds channel 3, then 5; channel 0 opens the next set
        {0x29, 4, {{3, 0}, {5, 0}, {0, 1}, {3, 1}}, 1, 0x10}}},
      {"a transfer without channels in between",
       {{0xFF, 3, {{0, 0}, {1, 0}, {2, 0}}, 0, 0x08},
        {0x00, 5, {}, 0, 0x08},
        {0xFF, 1, {{3, 0}}, 0, 0x10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::int32_t code = 1;
    for (const Step& step : c.steps) {
      SetMask(step.mask);
      Feed(Codes(code, step.records));
      for (std::size_t i = 0; i < step.places.size(); ++i) {
        const auto [channel, place] = step.places[i];
        EXPECT_EQ(At(channel, place), StepwiseVolts(code + static_cast<std::int32_t>(i), 10.0f, 1.0f, 0.0f))
            << "record " << code + static_cast<std::int32_t>(i);
      }
      code += step.records;
      EXPECT_EQ(slot_.writePos, step.writePos);
      EXPECT_EQ(Unread(), step.writePos);
      EXPECT_EQ(slot_.nextChannelBit, step.nextChannelBit);
    }
  }
}

TEST_F(DecoderTest, ByteCountsDecodeWholeRecordsOnly) {
  SetMask(0x80);
  record().rings[7][0] = -99.0f;
  Feed({}, 0);
  Feed({}, 3);
  EXPECT_EQ(slot_.writePos, 0);
  EXPECT_EQ(At(7, 0), -99.0f);
  Feed({100, 200}, 2);  // ten bytes
  EXPECT_EQ(slot_.writePos, 2);
  EXPECT_EQ(At(7, 1), StepwiseVolts(200, 10.0f, 1.0f, 0.0f));
  EXPECT_EQ(Unread(), 2);
}

TEST_F(DecoderTest, WritePositionWrapsAfterTheLastPlace) {
  for (std::int32_t mask : {0xFF, 0x05}) {
    SCOPED_TRACE(mask);
    SetUp();
    SetMask(mask);
    const int setSize = std::popcount(static_cast<unsigned>(mask));
    slot_.writePos = kRingLength - 2;
    Feed(Codes(1, 3 * setSize + 1));
    EXPECT_EQ(At(0, kRingLength - 2), StepwiseVolts(1, 10.0f, 1.0f, 0.0f));
    EXPECT_EQ(At(0, kRingLength - 1), StepwiseVolts(1 + setSize, 10.0f, 1.0f, 0.0f));
    EXPECT_EQ(At(0, 0), StepwiseVolts(1 + 2 * setSize, 10.0f, 1.0f, 0.0f));
    EXPECT_EQ(At(0, 1), StepwiseVolts(1 + 3 * setSize, 10.0f, 1.0f, 0.0f));
    EXPECT_EQ(slot_.writePos, 1);
    EXPECT_EQ(Unread(), 3);
  }
}

TEST_F(DecoderTest, FullRingsOverwriteAndCountTheOverwrittenSets) {
  SetMask(0x80);
  record().freeCount.store(2);
  Feed(Codes(1, 5));
  EXPECT_EQ(record().freeCount.load(), 0);
  EXPECT_EQ(slot_.writePos, 5);
  EXPECT_EQ(record().overwrittenSets.load(), 3);
  Feed(Codes(6, 4));
  EXPECT_EQ(record().freeCount.load(), 0);
  EXPECT_EQ(slot_.writePos, 9);
  EXPECT_EQ(At(7, 8), StepwiseVolts(9, 10.0f, 1.0f, 0.0f));
  EXPECT_EQ(record().overwrittenSets.load(), 7);
}

// Each place a transfer writes a value into is marked with the channels it carries: the mask of
// the last transfer that wrote there, so a set begun under one mask and finished under another
// carries the second's. A set only completed by the next transfer's first record keeps its mark.
// The marks wrap with the places.
TEST_F(DecoderTest, EachPlaceIsMarkedWithTheChannelsItsSetCarries) {
  slot_.writePos = kRingLength - 2;
  SetMask(0xFF);
  Feed(Codes(1, 8 + 3));  // one whole set, then channels 0 to 2 of the next
  SetMask(0x0F);
  Feed(Codes(20, 1 + 4 + 4));  // channel 3 finishes that set, two sets of 0 to 3 follow
  SetMask(0x05);
  Feed(Codes(40, 2));  // the first record completes the last set of 0 to 3, and begins another
  const std::uint8_t expected[] = {0xFF, 0x0F, 0x0F, 0x0F, 0x05};
  for (std::int32_t i = 0; i < 5; ++i) {
    const std::int32_t place = (kRingLength - 2 + i) % kRingLength;
    EXPECT_EQ(record().setChannels[place], expected[i]) << "place " << place;
  }
  EXPECT_EQ(record().setChannels[3], 0) << "a place no transfer reached";
}

TEST_F(DecoderTest, NoEnabledChannelDropsTheRecords) {
  for (std::int32_t mask : {0x000, 0x100, 0x7F00}) {
    SetUp();
    SetMask(mask);
    record().rings[0][0] = -99.0f;
    Feed(Codes(1, 100));
    EXPECT_EQ(slot_.writePos, 0);
    EXPECT_EQ(slot_.nextChannelBit, 1);
    EXPECT_EQ(Unread(), 0);
    EXPECT_EQ(At(0, 0), -99.0f);
  }
}

// The record-by-record dealing of the device documentation, as a reference for the runs of
// whole sets: the writes it makes and the state it leaves. Full rings are accounted as the
// decoder must to hand out whole sets only: a set's place is made free before its first record
// is written there, the oldest unread set giving way when none is.
struct ReferenceDecoder {
  std::uint8_t mask;
  std::array<ChannelScale, kChannels> scales;
  std::uint8_t bit = 1;
  std::int32_t writePos = 0;
  std::int32_t freeCount = kRingLength;
  std::int64_t overwritten = 0;
  bool holding = false;  // a set is begun: its place is the decoder's, counted free until published
  std::map<std::pair<int, std::int32_t>, float> writes;

  void CompleteSet() {
    bit = 1;
    writePos = writePos + 1 == kRingLength ? 0 : writePos + 1;
    holding = false;
    --freeCount;
  }
  // A set's first record needs a free place: with none, the oldest unread set gives way.
  void BeginSet() {
    if (holding) return;
    if (freeCount == 0) {
      ++overwritten;
      ++freeCount;
    }
    holding = true;
  }
  void Shift() {
    bit = static_cast<std::uint8_t>(bit << 1);
    if (bit == 0) CompleteSet();
  }
  void Record(std::int32_t code) {
    while ((bit & mask) == 0) Shift();
    BeginSet();
    const int channel = std::countr_zero(bit);
    const ChannelScale& s = scales[static_cast<std::size_t>(channel)];
    writes[{channel, writePos}] = StepwiseVolts(code, s.range, s.gain, s.offset);
    Shift();
  }
};

TEST_F(DecoderTest, AgreesWithRecordByRecordDealing) {
  std::mt19937 random(20240611);
  // Each set size has a kernel of its own: two masks of every size, then random ones.
  const std::uint8_t masks[] = {0x01, 0x80, 0x05, 0x82, 0x52, 0x0B, 0x0F, 0xF0,
                                0xB5, 0x1F, 0x7E, 0xF3, 0xFE, 0x7F, 0xFF, 0xFF};
  constexpr int kMasks = static_cast<int>(std::size(masks));
  for (int round = 0; round < 4 * kMasks; ++round) {
    SetUp();
    UseBaselineKernels(round % 2 == 1);
    ReferenceDecoder reference;
    reference.mask = round < 2 * kMasks ? masks[round / 2] : static_cast<std::uint8_t>(1 + random() % 255);
    SetMask(reference.mask);
    for (int channel = 0; channel < kChannels; ++channel) {
      const ChannelScale scale{0.1f + static_cast<float>(random() % 100), 1.0f + static_cast<float>(random() % 7) * 0.0013f,
                               static_cast<float>(static_cast<int>(random() % 11) - 5) * 0.0007f};
      reference.scales[static_cast<std::size_t>(channel)] = scale;
      record().range[channel].store(scale.range);
      record().gain[channel].store(scale.gain);
      record().offset[channel].store(scale.offset);
    }
    reference.writePos = slot_.writePos = kRingLength - 1 - static_cast<std::int32_t>(random() % 300);
    reference.freeCount = static_cast<std::int32_t>(random() % 400);
    record().freeCount.store(reference.freeCount);
    std::int32_t code = -4000;
    for (int transfer = 0; transfer < 12; ++transfer) {
      const int records = static_cast<int>(random() % 200);
      for (int i = 0; i < records; ++i) reference.Record(code + i);
      Feed(Codes(code, records));
      code += records;
    }
    SCOPED_TRACE(::testing::Message() << "mask 0x" << std::hex << int{reference.mask} << (round % 2 ? ", baseline" : ""));
    for (const auto& [where, volts] : reference.writes) EXPECT_EQ(At(where.first, where.second), volts);
    EXPECT_EQ(slot_.writePos, reference.writePos);
    EXPECT_EQ(slot_.nextChannelBit, reference.bit);
    EXPECT_EQ(record().freeCount.load(), reference.freeCount);
    EXPECT_EQ(record().overwrittenSets.load(), reference.overwritten);
  }
}

}  // namespace
}  // namespace orvex
