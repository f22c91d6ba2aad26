// A stream begins with fresh sets, and every set missing between blocks is told: on a counting
// virtual device (every record carries its set's number since the trigger) that sampled before
// StartRead, that is restarted while it samples on, or whose FIFO is cleared while streaming.
// Each block's stamp is held against the truth, the trigger plus its set's number over the rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"
#include "testing/seam.h"

namespace orvex::testing {
namespace {

constexpr double kRate = 100'000.0;
constexpr std::int32_t kMask = 0x03;  // two channels
constexpr std::int32_t kCount = 1000;  // 10 ms
constexpr std::int32_t kWaitMs = 20'000;

std::int64_t CountedSet(float volts) { return std::lround(static_cast<double>(volts) / 10.0 * 8388607.0); }

struct Block {
  std::int64_t firstSet = 0;
  std::int64_t timeNs = 0;
  std::int64_t firstCode = 0;   // the device's set number of its first set
  std::int64_t codesMissing = 0;  // sets missing inside the block, by their numbers
  std::int64_t lastCode = 0;
  std::int64_t deviceDropped = 0;  // GetAiDeviceDropped right after it
};

Block Read(std::int32_t index) {
  std::vector<float> data(static_cast<std::size_t>(kCount) * 2);
  Block block;
  EXPECT_GE(GetAiStamped(index, kCount, kMask, data.data(), kWaitMs, &block.firstSet, &block.timeNs), 0);
  block.firstCode = CountedSet(data[0]);
  block.lastCode = CountedSet(data[kCount - 1]);
  block.codesMissing = block.lastCode - block.firstCode - (kCount - 1);
  for (std::int32_t k = 0; k < kCount; ++k) {
    // Both channels of a set carry its number: sets are whole.
    EXPECT_EQ(CountedSet(data[static_cast<std::size_t>(kCount + k)]), CountedSet(data[static_cast<std::size_t>(k)]));
  }
  block.deviceDropped = GetAiDeviceDropped(index);
  return block;
}

std::vector<Block> ReadBlocks(std::int32_t index, int count) {
  std::vector<Block> blocks;
  for (int b = 0; b < count; ++b) blocks.push_back(Read(index));
  return blocks;
}

std::int64_t RealtimeNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The stamps of one stream's blocks against the truth, and the sets missing in them against what
// firstSet and GetAiDeviceDropped tell. `settleFrom`: the device set numbers from which the line
// settles anew (a stream's start, a clear), for 0.1 s the bound is the loose one.
void ExpectTrueAndTold(const std::vector<Block>& blocks, std::int64_t triggerNs, const std::vector<std::int64_t>& settleFrom) {
  const double periodNs = 1e9 / kRate;
  std::int64_t missing = 0;  // by the device's numbers
  std::int64_t hostGaps = 0;  // by firstSet
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const Block& block = blocks[b];
    bool settling = false;
    for (std::int64_t from : settleFrom) {
      settling = settling || (block.firstCode >= from && block.firstCode < from + static_cast<std::int64_t>(kRate / 10));
    }
    const double errorNs = static_cast<double>(block.timeNs - triggerNs) - static_cast<double>(block.firstCode) * periodNs;
    EXPECT_LT(std::fabs(errorNs), settling ? 5e6 : 1e6) << "block " << b << " at device set " << block.firstCode;
    missing += block.codesMissing;
    if (b > 0) {
      missing += block.firstCode - (blocks[b - 1].lastCode + 1);
      hostGaps += block.firstSet - (blocks[b - 1].firstSet + kCount);
    }
  }
  // What firstSet does not tell is the device's drops, within 2 ms of sets.
  EXPECT_NEAR(static_cast<double>(missing - hostGaps), static_cast<double>(blocks.back().deviceDropped), 2e-3 * kRate)
      << missing << " sets missing, " << hostGaps << " told by firstSet";
}

bool ClearSentAfter(std::size_t packetsBefore) {
  const auto packets = CommandPackets(0);
  for (std::size_t p = packetsBefore; p < packets.size(); ++p) {
    if (packets[p] == std::vector<std::uint8_t>{0x08, 0x01}) return true;
  }
  return false;
}

class FreshSetsTest : public SimDevices {
 protected:
  void OpenCounting() {
    ASSERT_EQ(OpenDevice(0), ORVEX_OK);
    ASSERT_EQ(SetSimCounting(0, 1), ORVEX_OK);
    ASSERT_EQ(SetChanSel(0, kMask), ORVEX_OK);
    SetInternalRate(0, kRate);
  }
  std::int64_t Trigger() {
    std::int64_t trigger = 0;
    EXPECT_EQ(GetSimTriggerTime(0, &trigger), ORVEX_OK);
    return trigger;
  }
};

// StartRead first, then the trigger: the typical acquisition sends nothing more than before and
// keeps the device's first set.
TEST_F(FreshSetsTest, AStartBeforeSamplingSendsNoClearAndKeepsTheFirstSets) {
  OpenCounting();
  const std::size_t before = CommandPackets(0).size();
  ASSERT_EQ(StartRead(0), ORVEX_OK);
  EXPECT_EQ(CommandPackets(0).size(), before);
  ASSERT_EQ(SetTrig(0, 0, 1, 1), ORVEX_OK);
  const std::vector<Block> blocks = ReadBlocks(0, 30);
  EXPECT_EQ(blocks[0].firstSet, 0);
  EXPECT_EQ(blocks[0].firstCode, 0);
  EXPECT_FALSE(ClearSentAfter(before));
  ExpectTrueAndTold(blocks, Trigger(), {0});
  EXPECT_EQ(GetAiDeviceDropped(0), 0);
}

TEST_F(FreshSetsTest, StartReadOnASamplingDeviceBeginsWithSetsSampledAfterIt) {
  OpenCounting();
  ASSERT_EQ(SetTrig(0, 0, 1, 1), ORVEX_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the FIFO overflows meanwhile
  const std::size_t before = CommandPackets(0).size();
  const std::int64_t startedNs = RealtimeNowNs();
  ASSERT_EQ(StartRead(0), ORVEX_OK);
  EXPECT_TRUE(ClearSentAfter(before));
  const std::vector<Block> blocks = ReadBlocks(0, 40);
  const std::int64_t triggerNs = Trigger();
  EXPECT_EQ(blocks[0].firstSet, 0);
  // Set 0 was sampled after StartRead began (as the set in the making when the FIFO was cleared,
  // at the latest).
  EXPECT_GE(static_cast<double>(triggerNs) + static_cast<double>(blocks[0].firstCode + 2) * 1e9 / kRate,
            static_cast<double>(startedNs));
  ExpectTrueAndTold(blocks, triggerNs, {blocks[0].firstCode});
}

// Also with the new reader held up past what the FIFO holds between the clear and its first
// requests: the FIFO drops sets before set 0 is read, and the drop is told, after the backlog.
TEST_F(FreshSetsTest, ARestartWhileSamplingBeginsWithSetsSampledAfterIt) {
  struct Case {
    const char* name;
    int readerHeldUpMs;  // the FIFO holds 16 KB: 20.5 ms of two channels at 100 kS/s
    bool drops;  // the FIFO drops sets before the reader's first request
  };
  for (const Case& c : {Case{"reader at once", 0, false}, Case{"reader held up", 45, true}}) {
    SCOPED_TRACE(c.name);
    OpenCounting();
    ASSERT_EQ(StartRead(0), ORVEX_OK);
    ASSERT_EQ(SetTrig(0, 0, 1, 1), ORVEX_OK);
    const std::vector<Block> first = ReadBlocks(0, 20);
    const std::size_t before = CommandPackets(0).size();
    const std::int64_t restartedNs = RealtimeNowNs();
    seam::DelayNextThreadStart(c.readerHeldUpMs);
    ASSERT_EQ(StartRead(0), ORVEX_OK);  // the device samples on through the restart
    EXPECT_TRUE(ClearSentAfter(before));
    if (c.drops) {
      // Read on once the drop has shown in the arrivals (a reader that keeps up hands out the
      // blocks of the 20 ms that takes stamped as if nothing was lost); the rings keep every set.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    const std::vector<Block> second = ReadBlocks(0, 40);
    const std::int64_t triggerNs = Trigger();
    ExpectTrueAndTold(first, triggerNs, {0});
    EXPECT_EQ(second[0].firstSet, 0);
    EXPECT_GE(static_cast<double>(triggerNs) + static_cast<double>(second[0].firstCode + 2) * 1e9 / kRate,
              static_cast<double>(restartedNs));
    ExpectTrueAndTold(second, triggerNs, {second[0].firstCode});
    if (c.drops) {
      EXPECT_GT(second.back().deviceDropped, 0);  // and within 2 ms of sets of those missing
    }
    CloseDevice(0);
  }
}

// The device stopped (its trigger cleared) with sets still in its FIFO, then a new stream and a
// new start: the new stream's first set is the new start's set 0, not a stale one.
TEST_F(FreshSetsTest, SetsLeftInTheFifoByAStoppedDeviceDoNotStartTheNextStream) {
  OpenCounting();
  ASSERT_EQ(StartRead(0), ORVEX_OK);
  ASSERT_EQ(SetTrig(0, 0, 1, 1), ORVEX_OK);
  ReadBlocks(0, 5);
  ASSERT_EQ(ClearTrigger(0), ORVEX_OK);
  ASSERT_EQ(StartRead(0), ORVEX_OK);
  ASSERT_EQ(SetTrig(0, 0, 1, 1), ORVEX_OK);
  const std::vector<Block> blocks = ReadBlocks(0, 20);
  EXPECT_EQ(blocks[0].firstCode, 0);
  ExpectTrueAndTold(blocks, Trigger(), {0});
}

// The sets the clear empties from the rings are told by firstSet, those the device's FIFO lost
// by GetAiDeviceDropped; the stamps after the clear are true again within a tenth of a second.
TEST_F(FreshSetsTest, AClearWhileStreamingTellsEverySetItLost) {
  OpenCounting();
  ASSERT_EQ(StartRead(0), ORVEX_OK);
  ASSERT_EQ(SetTrig(0, 0, 1, 1), ORVEX_OK);
  std::vector<Block> blocks = ReadBlocks(0, 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // unread sets in the rings
  ASSERT_EQ(ClearDataFifo(0), ORVEX_OK);
  const std::int64_t clearedAtCode = blocks.back().lastCode;
  for (const Block& block : ReadBlocks(0, 40)) blocks.push_back(block);
  EXPECT_GT(blocks[20].firstSet, blocks[19].firstSet + kCount);  // the rings' sets, told
  EXPECT_EQ(GetAiTransferErrors(0), 0);  // the clear's answer is no failed transfer
  // The line settles again after the clear (it lies somewhere after the last block read before).
  ExpectTrueAndTold(blocks, Trigger(), {0, clearedAtCode});
}

}  // namespace
}  // namespace orvex::testing
