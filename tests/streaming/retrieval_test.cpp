// GetAi on rings that the test arranges through the seam (no reader runs, except where a test
// plays the reader itself).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "fake_transport.h"
#include "orvex.h"
#include "record_kernels.h"
#include "reference_decoder.h"
#include "testing/seam.h"

namespace orvex::testing {
namespace {

constexpr std::int32_t kIndex = 101;

// A value that names its channel and place exactly (below 2^24, so a float holds it).
float Tag(int channel, std::int32_t place) { return static_cast<float>(channel * kRingLength + place); }

class RetrievalTest : public FakeIndexTest {
 protected:
  RetrievalTest() : FakeIndexTest(kIndex) {}

  // `unread` sets from readPos on, each place tagged, each set carrying `carried` channels.
  void Buffer(std::int32_t readPos, std::int32_t unread, std::uint8_t carried = 0xFF) {
    seam::ArrangeRings(kIndex, readPos, unread, Tag, carried);
    arrangedPos_ = readPos;
    arrangedSet_ = NextSet();
  }
  // The number of the next set GetAi hands out (GetAiStamped with a count of 0).
  static std::int64_t NextSet() {
    std::int64_t firstSet = -1;
    EXPECT_GE(GetAiStamped(kIndex, 0, 0, nullptr, 0, &firstSet, nullptr), 0);
    return firstSet;
  }
  // The ring place the next set GetAi hands out lies at: as many places past the arranged ones
  // as sets were handed out since.
  std::int32_t ReadPos() const {
    return static_cast<std::int32_t>((arrangedPos_ + (NextSet() - arrangedSet_)) % kRingLength);
  }
  static std::int32_t FreePlaces() { return GetAi(kIndex, 0, 0, nullptr, 0); }

  std::int32_t arrangedPos_ = 0;
  std::int64_t arrangedSet_ = 0;
};

TEST_F(RetrievalTest, BlocksAreCopiedPerChannelInOneOrTwoPieces) {
  struct Case {
    std::int32_t readPos;
    std::int32_t count;
    std::int32_t mask;
    std::int32_t readPosAfter;
  };
  const Case cases[] = {
      {0, 100, 0x05, 100},
      {1'999'950, 100, 0xFF, 50},          // runs past the end: 50 places, then 0 to 49
      {1'999'900, 100, 0x01, 0},          // ends exactly at the end
      {7, 1, 0x80, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readPos);
    Buffer(c.readPos, 150);
    std::vector<int> channels;
    for (int channel = 0; channel < kChannels; ++channel) {
      if (c.mask & (1 << channel)) channels.push_back(channel);
    }
    std::vector<float> data(channels.size() * static_cast<std::size_t>(c.count) + 1, -1.0f);
    EXPECT_EQ(GetAi(kIndex, c.count, c.mask, data.data(), 0), kRingLength - 150 + c.count);
    for (std::size_t j = 0; j < channels.size(); ++j) {
      for (std::int32_t i = 0; i < c.count; ++i) {
        const std::int32_t place = (c.readPos + i) % kRingLength;
        ASSERT_EQ(data[j * static_cast<std::size_t>(c.count) + static_cast<std::size_t>(i)], Tag(channels[j], place))
            << "channel " << channels[j] << " sample " << i;
      }
    }
    EXPECT_EQ(data.back(), -1.0f);  // nothing written past the blocks
    EXPECT_EQ(ReadPos(), c.readPosAfter);
  }
}

// A channel its sets do not carry comes as quiet NaN, set by set, whatever the ring holds from an
// earlier acquisition; the result and the positions are those of any block.
TEST_F(RetrievalTest, ChannelsTheSetsDoNotCarryComeAsNaN) {
  for (std::int32_t readPos : {0, 1'999'980}) {  // one piece, and two around the rings' end
    SCOPED_TRACE(readPos);
    Buffer(readPos, 100, 0x03);
    seam::MarkCarried(kIndex, (readPos + 40) % kRingLength, 60, 0x05);
    std::vector<float> data(4 * 60);
    EXPECT_EQ(GetAi(kIndex, 60, 0x0F, data.data(), 0), kRingLength - 40);
    EXPECT_EQ(ReadPos(), (readPos + 60) % kRingLength);
    for (std::int32_t i = 0; i < 60; ++i) {
      const std::int32_t place = (readPos + i) % kRingLength;
      const bool before = i < 40;  // the first 40 sets carry channels 0 and 1, the rest 0 and 2
      EXPECT_EQ(data[static_cast<std::size_t>(i)], Tag(0, place)) << i;
      EXPECT_EQ(std::isnan(data[static_cast<std::size_t>(60 + i)]), !before) << i;
      EXPECT_EQ(std::isnan(data[static_cast<std::size_t>(120 + i)]), before) << i;
      EXPECT_TRUE(std::isnan(data[static_cast<std::size_t>(180 + i)])) << i;
      if (before) {
        EXPECT_EQ(data[static_cast<std::size_t>(60 + i)], Tag(1, place));
      } else {
        EXPECT_EQ(data[static_cast<std::size_t>(120 + i)], Tag(2, place));
      }
    }
  }
}

TEST_F(RetrievalTest, AMaskWithoutLowBitsSkipsTheSets) {
  for (std::int32_t mask : {0x00, 0x300}) {
    Buffer(10, 40);
    float untouched = -1.0f;
    EXPECT_EQ(GetAi(kIndex, 30, mask, &untouched, 0), kRingLength - 10);
    EXPECT_EQ(untouched, -1.0f);
    EXPECT_EQ(ReadPos(), 40);
    EXPECT_EQ(GetAi(kIndex, 30, mask, nullptr, 0), ORVEX_ERR_TIMEOUT);  // only 10 left
  }
}

TEST_F(RetrievalTest, TimeOutsAndCounts) {
  struct Case {
    std::int32_t unread;
    std::int32_t count;
    std::int32_t timeoutMs;
    std::int32_t result;
  };
  const Case cases[] = {
      {0, 0, -1, kRingLength},          // a count of 0 takes nothing and never waits
      {5, 5, -1, kRingLength},          // sets already there come whatever the time-out
      {5, 5, 0, kRingLength},
      {5, 3, 10, kRingLength - 2},
      {0, 1, -1, ORVEX_ERR_TIMEOUT},
      {0, 1, 0, ORVEX_ERR_TIMEOUT},
      {5, 6, 30, ORVEX_ERR_TIMEOUT},
      {kRingLength, kRingLength + 1, 10, ORVEX_ERR_TIMEOUT},  // more than the rings hold
      {kRingLength, -1, 10, ORVEX_ERR_TIMEOUT},               // a huge count, taken unsigned
  };
  const seam::PlayedReader reader(kIndex);  // a reader that brings nothing: the time-outs are sat out
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.unread << " unread, count " << c.count << ", " << c.timeoutMs << " ms");
    Buffer(0, c.unread);
    std::vector<float> data(8);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(GetAi(kIndex, c.count, 0x01, data.data(), c.timeoutMs), c.result);
    if (c.result == ORVEX_ERR_TIMEOUT) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(c.timeoutMs));
      EXPECT_EQ(ReadPos(), 0);
      EXPECT_EQ(FreePlaces(), kRingLength - c.unread);
    }
  }
}

TEST_F(RetrievalTest, AWaitingCallReturnsOnceTheDecoderHasPublishedEnough) {
  ASSERT_EQ(SetChanSel(kIndex, 0x80), ORVEX_OK);
  seam::PlayedReader reader(kIndex);
  std::thread decoder([&] {
    // Two transfers: the first is too short for the caller, the second completes its block.
    for (int transfer = 0; transfer < 2; ++transfer) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      std::uint8_t bytes[60 * 4];
      for (int i = 0; i < 60; ++i) reference::PutRecord(bytes + 4 * i, transfer * 256 + i);
      reader.Feed(bytes, sizeof bytes);
    }
  });
  std::vector<float> data(100);
  const auto start = std::chrono::steady_clock::now();
  const std::int32_t result = GetAi(kIndex, 100, 0x80, data.data(), 60'000);
  const auto waited = std::chrono::steady_clock::now() - start;
  decoder.join();
  EXPECT_EQ(result, kRingLength - 20);
  EXPECT_LT(waited, std::chrono::seconds(30));  // woken by the decoder, not by the time-out
  EXPECT_EQ(data[0], CodeToVolts(0, {}));
  EXPECT_EQ(data[99], CodeToVolts(256 + 39, {}));
}

TEST_F(RetrievalTest, ArgumentsAndIndexesThatAreRefused) {
  Buffer(0, 5);
  EXPECT_EQ(GetAi(kIndex, 5, 0x01, nullptr, 0), ORVEX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(GetAi(kIndex, 0, 0x01, nullptr, 0), kRingLength - 5);
  EXPECT_EQ(ReadPos(), 0);
  for (std::int32_t index : {-1, 102, 128, 1000}) {
    float sample = 0.0f;
    EXPECT_EQ(GetAi(index, 1, 0x01, &sample, 0), ORVEX_ERR_NOT_OPEN) << index;
    EXPECT_EQ(GetAiOverwritten(index), ORVEX_ERR_NOT_OPEN) << index;
  }
}

}  // namespace
}  // namespace orvex::testing
