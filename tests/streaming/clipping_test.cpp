// Clipped samples through the whole stream: the per-channel counts of GetAiClipped and the levels
// of GetAiFullScale, on virtual devices whose inputs lie beyond their range.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "record_kernels.h"
#include "sim_fixture.h"
#include "testing/seam.h"

namespace orvex::testing {
namespace {

class Clipping : public SimDevices {};

TEST_F(Clipping, ClosedIndexesBadChannelsAndNullPointersAreRefused) {
  float low = 0.0f, high = 0.0f;
  for (const std::int32_t index : {0, -1, 128}) {
    EXPECT_EQ(GetAiClipped(index, 0), ORVEX_ERR_NOT_OPEN);
    EXPECT_EQ(GetAiFullScale(index, 0, &low, &high), ORVEX_ERR_NOT_OPEN);
  }
  ASSERT_EQ(OpenDevice(0), ORVEX_OK);
  for (const std::int32_t channel : {-1, 8}) {
    EXPECT_EQ(GetAiClipped(0, channel), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(GetAiFullScale(0, channel, &low, &high), ORVEX_ERR_INVALID_ARGUMENT);
  }
  EXPECT_EQ(GetAiFullScale(0, 0, nullptr, &high), ORVEX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(GetAiFullScale(0, 0, &low, nullptr), ORVEX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(GetAiClipped(0, 7), 0);  // before any stream
}

// The levels are the two extreme codes scaled as the decoder scales them, for every range and
// for any gain and offset.
TEST_F(Clipping, TheFullScaleLevelsAreTheExtremeCodesScaledAsTheDecoderScales) {
  ASSERT_EQ(OpenDevice(0), ORVEX_OK);
  float low = 0.0f, high = 0.0f;
  ASSERT_EQ(GetAiFullScale(0, 3, &low, &high), ORVEX_OK);
  EXPECT_EQ(low, -10.000001f);
  EXPECT_EQ(high, 10.0f);
  for (const ChannelScale scale : {ChannelScale{1.0f, 1.0f, 0.0f}, ChannelScale{0.1f, 0.99871f, 3.2e-5f},
                                   ChannelScale{0.01f, 1.0131f, -7e-6f}, ChannelScale{10.0f, 1.0004f, 0.0021f}}) {
    SCOPED_TRACE(::testing::Message() << scale.range << " V, gain " << scale.gain << ", offset " << scale.offset);
    seam::SetChannelScale(0, 5, scale);
    ASSERT_EQ(GetAiFullScale(0, 5, &low, &high), ORVEX_OK);
    EXPECT_EQ(low, CodeToVolts(-8388608, scale));
    EXPECT_EQ(high, CodeToVolts(8388607, scale));
  }
}

// Inputs beyond the range read as the level of their end, sample after sample, and each of them
// is counted on its channel; an input just inside the range counts nothing, nor does a channel
// the stream does not carry. The counts start again at the next StartRead.
TEST_F(Clipping, InputsBeyondTheRangeAreCountedPerChannelAndReadAtTheLevels) {
  ASSERT_EQ(OpenDevice(0), ORVEX_OK);
  for (int channel = 0; channel < 8; ++channel) ASSERT_EQ(SetSimFrontEnd(0, channel, 1.0, 0.0), ORVEX_OK);
  ASSERT_EQ(SetSimSignal(0, 0, 12.0, 0.0, 0.0, 0.0), ORVEX_OK);    // beyond the top
  ASSERT_EQ(SetSimSignal(0, 1, -10.5, 0.0, 0.0, 0.0), ORVEX_OK);   // beyond the bottom
  ASSERT_EQ(SetSimSignal(0, 2, 9.9999, 0.0, 0.0, 0.0), ORVEX_OK);  // just inside
  ASSERT_EQ(SetSimSignal(0, 3, 0.0, 11.0, 50.0, 0.0), ORVEX_OK);   // a sine beyond both ends
  ASSERT_EQ(SetSimSignal(0, 4, 20.0, 0.0, 0.0, 0.0), ORVEX_OK);    // clipped, but not streamed
  ASSERT_EQ(SetChanSel(0, 0x0F), ORVEX_OK);
  SetInternalRate(0, 10'000.0);
  ASSERT_EQ(StartRead(0), ORVEX_OK);
  ASSERT_EQ(SetTrig(0, 0, 1, 1), ORVEX_OK);
  constexpr int kSets = 2000;  // 0.2 s: four periods of the sine
  std::vector<float> block(4 * kSets);
  ASSERT_GE(GetAi(0, kSets, 0x0F, block.data(), 5000), 0);

  float low = 0.0f, high = 0.0f;
  ASSERT_EQ(GetAiFullScale(0, 0, &low, &high), ORVEX_OK);
  const auto block_of = [&](int channel) { return block.data() + channel * kSets; };
  int sineAtTop = 0, sineAtBottom = 0;
  for (int set = 0; set < kSets; ++set) {
    ASSERT_EQ(block_of(0)[set], high) << "set " << set;
    ASSERT_EQ(block_of(1)[set], low) << "set " << set;
    ASSERT_LT(block_of(2)[set], high) << "set " << set;
    sineAtTop += block_of(3)[set] >= high ? 1 : 0;
    sineAtBottom += block_of(3)[set] <= low ? 1 : 0;
  }
  // Read after the block, the counts include all of it (and what the reader decoded since).
  EXPECT_GE(GetAiClipped(0, 0), kSets);
  EXPECT_GE(GetAiClipped(0, 1), kSets);
  EXPECT_EQ(GetAiClipped(0, 2), 0);
  EXPECT_GE(GetAiClipped(0, 3), sineAtTop + sineAtBottom);
  EXPECT_GT(sineAtTop, kSets / 8);
  EXPECT_GT(sineAtBottom, kSets / 8);
  EXPECT_EQ(GetAiClipped(0, 4), 0);

  ASSERT_EQ(StopRead(0), ORVEX_OK);
  const std::int64_t afterStop = GetAiClipped(0, 0);
  EXPECT_GE(afterStop, kSets);
  EXPECT_EQ(GetAiClipped(0, 0), afterStop) << "the count of an ended stream stays";
  ASSERT_EQ(SetSimSignal(0, 0, 1.0, 0.0, 0.0, 0.0), ORVEX_OK);
  ASSERT_EQ(StartRead(0), ORVEX_OK);
  EXPECT_EQ(GetAiClipped(0, 0), 0);
}

// A counting device's code is the set number modulo 2^23, so set 8,388,607 has the largest code:
// it is clipped, once per channel, and reads at the top level. (Unpaced, the reader may outrun
// the reads: the set numbers say where each block lies.)
TEST_F(Clipping, ACountingDeviceReachesFullScaleOncePer8388608Sets) {
  StartCounting(0, 0x81, /*paced=*/false);
  constexpr std::int64_t kFullScaleSet = 8'388'607;
  constexpr int kBlock = 500'000;
  std::vector<float> block(2 * kBlock);
  float high = 0.0f, low = 0.0f;
  ASSERT_EQ(GetAiFullScale(0, 7, &low, &high), ORVEX_OK);
  std::int64_t first = 0;
  do {
    ASSERT_GE(GetAiStamped(0, kBlock, 0x81, block.data(), 5000, &first, nullptr), 0);
  } while (first + kBlock <= kFullScaleSet);
  ASSERT_LE(first, kFullScaleSet) << "the block with the set was overwritten before it was read";
  const auto at = static_cast<std::size_t>(kFullScaleSet - first);
  EXPECT_EQ(block[at], high);
  EXPECT_EQ(block[kBlock + at], high);
  if (at > 0) {
    EXPECT_LT(block[at - 1], high);
  }
  // Everything decoded so far (at most the rings' 2,000,000 sets past the block) lies before the
  // next set of the largest code, 16,777,215.
  EXPECT_EQ(GetAiClipped(0, 0), 1);
  EXPECT_EQ(GetAiClipped(0, 7), 1);
  EXPECT_EQ(GetAiClipped(0, 3), 0);
}

}  // namespace
}  // namespace orvex::testing
