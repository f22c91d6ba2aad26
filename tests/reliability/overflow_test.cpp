// Rings that overflow: the sets GetAi hands out stay in time order, every set from one sample
// instant, and the sets lost are exactly the oldest unread ones, all of them counted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "fake_transport.h"
#include "orvex.h"
#include "reference_decoder.h"
#include "testing/seam.h"
#include "watchdog.h"

namespace orvex::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::int32_t kIndex = 102;
// Channels 0 and 7: a set is closed by its channel-7 record, so every set fed is complete.
constexpr std::int32_t kMask = 0x81;
constexpr int kRecordsPerTransfer = kSlotBufferBytes / 4;

class Overflow : public FakeIndexTest {
 protected:
  Overflow() : FakeIndexTest(kIndex) {}
  void SetUp() override {
    FakeIndexTest::SetUp();
    ASSERT_EQ(SetChanSel(kIndex, kMask), ORVEX_OK);
    reader_ = std::make_unique<seam::PlayedReader>(kIndex);
  }
  void TearDown() override {
    reader_.reset();
    FakeIndexTest::TearDown();
  }
  std::unique_ptr<seam::PlayedReader> reader_;

  // One transfer of whole sets, numbered from `first`, each set's records carrying its number.
  void FeedSets(std::int64_t first, int sets) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(sets) * 2 * 4);
    for (int set = 0; set < sets; ++set) {
      for (int member = 0; member < 2; ++member) {
        reference::PutRecord(&bytes[static_cast<std::size_t>(set * 2 + member) * 4], static_cast<std::int32_t>(first + set));
      }
    }
    reader_->Feed(bytes.data(), static_cast<int>(bytes.size()));
  }

  static std::int64_t SetNumber(float volts) {
    return static_cast<std::int64_t>(std::llround(static_cast<double>(volts) / 10.0 * 8388607.0));
  }
};

TEST_F(Overflow, TheOldestUnreadSetsAreTheOnesLost) {
  constexpr std::int64_t kExtra = 50'000;
  const std::int64_t total = kRingLength + kExtra;
  for (std::int64_t first = 0; first < total; first += kRecordsPerTransfer / 2) {
    FeedSets(first, static_cast<int>(std::min<std::int64_t>(kRecordsPerTransfer / 2, total - first)));
  }
  EXPECT_EQ(GetAiOverwritten(kIndex), kExtra);
  std::vector<float> data(2 * 1000);
  ASSERT_EQ(GetAi(kIndex, 1000, kMask, data.data(), 0), 1000);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(SetNumber(data[i]), kExtra + i) << "channel 0, sample " << i;
    ASSERT_EQ(SetNumber(data[1000 + i]), kExtra + i) << "channel 7, sample " << i;
  }
}

// The decoder keeps writing while a consumer falls behind now and then: every block it gets is
// in time order, each set from one instant, and what it missed is exactly the overwrite count.
TEST_F(Overflow, AConsumerFallingBehindGetsWholeSetsInTimeOrder) {
  Watchdog watchdog("overflow under load", 300s);
  constexpr std::int64_t kTotal = (kRingLength * 5 / 2) / (kRecordsPerTransfer / 2) * (kRecordsPerTransfer / 2);
  constexpr std::int32_t kBlock = 20'000;
  std::atomic<bool> fed{false};
  std::thread reader([&] {
    for (std::int64_t first = 0; first < kTotal; first += kRecordsPerTransfer / 2) {
      FeedSets(first, kRecordsPerTransfer / 2);
    }
    fed.store(true);
  });
  std::vector<float> data(2 * kBlock);
  std::int64_t received = 0;
  std::int64_t last = -1;
  int blocks = 0;
  for (;;) {
    const std::int32_t result = GetAi(kIndex, kBlock, kMask, data.data(), 200);
    if (result < 0) {
      if (fed.load()) break;
      continue;
    }
    for (int i = 0; i < kBlock; ++i) {
      const std::int64_t set = SetNumber(data[i]);
      ASSERT_EQ(SetNumber(data[kBlock + i]), set) << "a set mixes instants";
      ASSERT_GT(set, last) << "out of time order at block " << blocks << " sample " << i << " received " << received;
      last = set;
    }
    received += kBlock;
    if (++blocks % 8 == 0) {
      // Falls behind now and then: until the decoder has overwritten some unread sets.
      const std::int64_t before = GetAiOverwritten(kIndex);
      while (GetAiOverwritten(kIndex) == before && !fed.load()) std::this_thread::sleep_for(1ms);
    }
  }
  reader.join();
  const std::int64_t unread = kRingLength - GetAi(kIndex, 0, 0, nullptr, 0);
  EXPECT_EQ(received + unread + GetAiOverwritten(kIndex), kTotal);
  EXPECT_GT(GetAiOverwritten(kIndex), 0);
}

}  // namespace
}  // namespace orvex::testing
