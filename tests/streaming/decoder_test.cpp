// The decoder on its own: rings with no device, fed transfer by transfer.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "reference_decoder.h"
#include "testing/seam.h"

namespace orvex {
namespace {

using reference::StepwiseVolts;

// Byte 0 carries nothing the decoder looks at: the tests fill it with a pattern.
void PutRecord(std::uint8_t* at, std::int32_t code) { reference::PutRecord(at, code, 0xA5); }

class DecoderTest : public ::testing::Test {
 protected:
  void TearDown() override { UseBaselineKernels(false); }
  void SetUp() override {
    decoder_ = std::make_unique<seam::DecoderHarness>();
    slot_ = 0;
  }

  seam::DecoderHarness& decoder() { return *decoder_; }
  seam::DecoderPlace& position() { return decoder_->Position(); }
  void SetMask(std::int32_t mask) { decoder_->SetChannelMask(mask); }
  std::int32_t Unread() { return decoder_->Rings().unread; }
  // Free places as many as given, the rest unread (the decoder looks at no more of the rings).
  void SetFree(std::int32_t free) { decoder_->ArrangeRings(0, kRingLength - free); }

  // One transfer of the given codes, plus `trailingBytes` that make no whole record.
  void Feed(const std::vector<std::int32_t>& codes, int trailingBytes = 0) {
    std::uint8_t* buffer = decoder_->Buffer(slot_);
    for (std::size_t i = 0; i < codes.size(); ++i) PutRecord(buffer + 4 * i, codes[i]);
    decoder_->Decode(slot_, static_cast<int>(4 * codes.size()) + trailingBytes);
    slot_ = (slot_ + 1) % kTransferSlots;
  }

  static std::vector<std::int32_t> Codes(std::int32_t first, int count) {
    std::vector<std::int32_t> codes(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) codes[static_cast<std::size_t>(i)] = first + i;
    return codes;
  }

  float At(int channel, std::int32_t place) { return decoder_->Ring(channel)[place]; }

  std::unique_ptr<seam::DecoderHarness> decoder_;
  int slot_ = 0;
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
    decoder().SetScale(7, {c.range, 1.0f, 0.0f});
    std::uint8_t* buffer = decoder().Buffer(0);
    buffer[0] = 0x00;  // byte 0 carries nothing the decoder looks at
    std::memcpy(buffer + 1, c.bytes, 3);
    const std::int32_t place = position().writePos;
    decoder().Decode(0, 4);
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
      decoder().SetScale(channel, scales[static_cast<std::size_t>(channel)]);
    }
    for (bool baseline : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "mask 0x" << std::hex << mask << (baseline ? ", baseline kernels" : ""));
      UseBaselineKernels(baseline);
      SetMask(mask);
      std::int64_t mismatches = 0;
      for (std::int32_t first = -8388608; first < 8388608; first += kPerTransfer) {
        position() = seam::DecoderPlace{};
        Feed(Codes(first, kPerTransfer));
        for (int i = 0; i < kPerTransfer; ++i) {
          const int channel = i % setSize;
          if (At(channel, i / setSize) != StepwiseVolts(first + i, scales[static_cast<std::size_t>(channel)])) ++mismatches;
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
          for (int edges : {0, 2, 4}) {  // of the edge codes below: none, the two inside, all four
            SCOPED_TRACE(::testing::Message() << "set size " << setSize << ", " << sets << " sets, " << spare
                                              << " bytes to spare, " << edges << " edge codes"
                                              << (baseline ? ", baseline" : ""));
            const std::size_t runBytes = static_cast<std::size_t>(sets) * setSize * 4;
            std::vector<std::uint8_t> records(runBytes + spare);
            std::vector<std::int32_t> codes(runBytes / 4);
            std::array<std::int64_t, kChannels> clipped{};  // the run's codes at full scale, by member
            for (std::size_t r = 0; r < codes.size(); ++r) {
              // Now and then a code one step inside full scale, or at it.
              const std::int32_t edgeCodes[] = {8388606, -8388607, 8388607, -8388608};
              codes[r] = edges > 0 && random() % 5 == 0 ? edgeCodes[random() % static_cast<unsigned>(edges)]
                                                        : static_cast<std::int32_t>(random() % 16777216) - 8388608;
              if (codes[r] == 8388607 || codes[r] == -8388608) ++clipped[r % static_cast<std::size_t>(setSize)];
              PutRecord(&records[4 * r], codes[r]);
            }
            std::vector<std::vector<float>> rings(static_cast<std::size_t>(setSize), std::vector<float>(static_cast<std::size_t>(sets)));
            std::vector<float*> destinations;
            for (auto& ring : rings) destinations.push_back(ring.data());
            std::array<std::int64_t, kChannels> counted{};
            counted.fill(1000);  // the kernel adds to what is there
            SetRun(destinations.data(), 0, records.data(), sets, setSize, scales, records.size(), counted.data());
            for (std::size_t r = 0; r < codes.size(); ++r) {
              const std::size_t member = r % static_cast<std::size_t>(setSize);
              ASSERT_EQ(rings[member][r / static_cast<std::size_t>(setSize)], CodeToVolts(codes[r], scales.Of(static_cast<int>(member))))
                  << "record " << r;
            }
            for (int member = 0; member < kChannels; ++member) {
              EXPECT_EQ(counted[static_cast<std::size_t>(member)], 1000 + clipped[static_cast<std::size_t>(member)])
                  << "member " << member;
            }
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
      EXPECT_EQ(At(channel, place), StepwiseVolts(i + 1, {})) << "record " << i;
    }
    EXPECT_EQ(position().writePos, c.writePos);
    EXPECT_EQ(Unread(), c.counted);
    EXPECT_EQ(position().nextChannelBit, c.nextChannelBit);
    EXPECT_EQ(decoder().Overwritten(), 0);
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
        EXPECT_EQ(At(channel, place), StepwiseVolts(code + static_cast<std::int32_t>(i), {}))
            << "record " << code + static_cast<std::int32_t>(i);
      }
      code += step.records;
      EXPECT_EQ(position().writePos, step.writePos);
      EXPECT_EQ(Unread(), step.writePos);
      EXPECT_EQ(position().nextChannelBit, step.nextChannelBit);
    }
  }
}

TEST_F(DecoderTest, ByteCountsDecodeWholeRecordsOnly) {
  SetMask(0x80);
  decoder().Ring(7)[0] = -99.0f;
  Feed({}, 0);
  Feed({}, 3);
  EXPECT_EQ(position().writePos, 0);
  EXPECT_EQ(At(7, 0), -99.0f);
  Feed({100, 200}, 2);  // ten bytes
  EXPECT_EQ(position().writePos, 2);
  EXPECT_EQ(At(7, 1), StepwiseVolts(200, {}));
  EXPECT_EQ(Unread(), 2);
}

TEST_F(DecoderTest, WritePositionWrapsAfterTheLastPlace) {
  for (std::int32_t mask : {0xFF, 0x05}) {
    SCOPED_TRACE(mask);
    SetUp();
    SetMask(mask);
    const int setSize = std::popcount(static_cast<unsigned>(mask));
    position().writePos = kRingLength - 2;
    Feed(Codes(1, 3 * setSize + 1));
    EXPECT_EQ(At(0, kRingLength - 2), StepwiseVolts(1, {}));
    EXPECT_EQ(At(0, kRingLength - 1), StepwiseVolts(1 + setSize, {}));
    EXPECT_EQ(At(0, 0), StepwiseVolts(1 + 2 * setSize, {}));
    EXPECT_EQ(At(0, 1), StepwiseVolts(1 + 3 * setSize, {}));
    EXPECT_EQ(position().writePos, 1);
    EXPECT_EQ(Unread(), 3);
  }
}

TEST_F(DecoderTest, FullRingsOverwriteAndCountTheOverwrittenSets) {
  SetMask(0x80);
  SetFree(2);
  Feed(Codes(1, 5));
  EXPECT_EQ(decoder().Rings().freeCount, 0);
  EXPECT_EQ(position().writePos, 5);
  EXPECT_EQ(decoder().Overwritten(), 3);
  Feed(Codes(6, 4));
  EXPECT_EQ(decoder().Rings().freeCount, 0);
  EXPECT_EQ(position().writePos, 9);
  EXPECT_EQ(At(7, 8), StepwiseVolts(9, {}));
  EXPECT_EQ(decoder().Overwritten(), 7);
}

// Each place a transfer writes a value into is marked with the channels it carries: the mask of
// the last transfer that wrote there, so a set begun under one mask and finished under another
// carries the second's. A set only completed by the next transfer's first record keeps its mark.
// The marks wrap with the places.
TEST_F(DecoderTest, EachPlaceIsMarkedWithTheChannelsItsSetCarries) {
  position().writePos = kRingLength - 2;
  SetMask(0xFF);
  Feed(Codes(1, 8 + 3));  // one whole set, then channels 0 to 2 of the next
  SetMask(0x0F);
  Feed(Codes(20, 1 + 4 + 4));  // channel 3 finishes that set, two sets of 0 to 3 follow
  SetMask(0x05);
  Feed(Codes(40, 2));  // the first record completes the last set of 0 to 3, and begins another
  const std::uint8_t expected[] = {0xFF, 0x0F, 0x0F, 0x0F, 0x05};
  for (std::int32_t i = 0; i < 5; ++i) {
    const std::int32_t place = (kRingLength - 2 + i) % kRingLength;
    EXPECT_EQ(decoder().CarriedChannels()[place], expected[i]) << "place " << place;
  }
  EXPECT_EQ(decoder().CarriedChannels()[3], 0) << "a place no transfer reached";
}

TEST_F(DecoderTest, NoEnabledChannelDropsTheRecords) {
  for (std::int32_t mask : {0x000, 0x100, 0x7F00}) {
    SetUp();
    SetMask(mask);
    decoder().Ring(0)[0] = -99.0f;
    Feed(Codes(1, 100));
    EXPECT_EQ(position().writePos, 0);
    EXPECT_EQ(position().nextChannelBit, 1);
    EXPECT_EQ(Unread(), 0);
    EXPECT_EQ(At(0, 0), -99.0f);
  }
}

// The record-by-record dealing (reference_decoder.h), as a
// reference for the runs of whole sets: the writes it makes and the state it leaves.
TEST_F(DecoderTest, AgreesWithRecordByRecordDealing) {
  std::mt19937 random(20240611);
  // Each set size has a kernel of its own: two masks of every size, then random ones.
  const std::uint8_t masks[] = {0x01, 0x80, 0x05, 0x82, 0x52, 0x0B, 0x0F, 0xF0,
                                0xB5, 0x1F, 0x7E, 0xF3, 0xFE, 0x7F, 0xFF, 0xFF};
  constexpr int kMasks = static_cast<int>(std::size(masks));
  for (int round = 0; round < 4 * kMasks; ++round) {
    SetUp();
    UseBaselineKernels(round % 2 == 1);
    reference::Dealing reference;
    std::map<std::pair<int, std::int32_t>, float> writes;
    reference.mask = round < 2 * kMasks ? masks[round / 2] : static_cast<std::uint8_t>(1 + random() % 255);
    SetMask(reference.mask);
    for (int channel = 0; channel < kChannels; ++channel) {
      const ChannelScale scale{0.1f + static_cast<float>(random() % 100), 1.0f + static_cast<float>(random() % 7) * 0.0013f,
                               static_cast<float>(static_cast<int>(random() % 11) - 5) * 0.0007f};
      reference.scales[static_cast<std::size_t>(channel)] = scale;
      decoder().SetScale(channel, scale);
    }
    reference.writePos = position().writePos = kRingLength - 1 - static_cast<std::int32_t>(random() % 300);
    reference.freeCount = static_cast<std::int32_t>(random() % 400);
    SetFree(reference.freeCount);
    std::int32_t code = -4000;
    for (int transfer = 0; transfer < 12; ++transfer) {
      const int records = static_cast<int>(random() % 200);
      // Counting codes, with codes at full scale (and one step inside it) among them.
      std::vector<std::int32_t> codes = Codes(code, records);
      for (std::int32_t& c : codes) {
        const std::int32_t edges[] = {8388607, -8388608, 8388606, -8388607};
        if (random() % 6 == 0) c = edges[random() % 4];
      }
      for (const std::int32_t c : codes) {
        reference.Record(c, [&](int channel, std::int32_t place, float volts) { writes[{channel, place}] = volts; });
      }
      Feed(codes);
      code += records;
    }
    SCOPED_TRACE(::testing::Message() << "mask 0x" << std::hex << int{reference.mask} << (round % 2 ? ", baseline" : ""));
    for (const auto& [where, volts] : writes) EXPECT_EQ(At(where.first, where.second), volts);
    EXPECT_EQ(position().writePos, reference.writePos);
    EXPECT_EQ(position().nextChannelBit, reference.bit);
    EXPECT_EQ(decoder().Rings().freeCount, reference.freeCount);
    EXPECT_EQ(decoder().Overwritten(), reference.overwritten);
    for (int channel = 0; channel < kChannels; ++channel) {
      EXPECT_EQ(decoder().Clipped(channel), reference.clipped[static_cast<std::size_t>(channel)]) << "channel " << channel;
    }
  }
}

}  // namespace
}  // namespace orvex
