// Acquisition end to end through virtual devices in counting mode: every record of set n carries
// code n, so a block shows at once whether a set was lost, repeated or dealt to the wrong channel.
#include <gtest/gtest.h>

#include <cmath>
#include <chrono>
#include <thread>
#include <vector>

#include "record_kernels.h"
#include "sim_fixture.h"
#include "testing/seam.h"

namespace orvex::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int32_t kWaitMs = 20'000;

int ChannelsIn(std::int32_t mask) { return __builtin_popcount(static_cast<unsigned>(mask & 0xFF)); }

// Takes `blocks` blocks of `count` sets as GetAi lays them out, one after the other; the copying
// is all the consumer does, so that it keeps ahead of an unpaced device.
std::vector<float> Take(std::int32_t index, std::int32_t mask, std::int32_t count, int blocks) {
  const std::size_t blockFloats = static_cast<std::size_t>(count) * static_cast<std::size_t>(ChannelsIn(mask));
  std::vector<float> taken(blockFloats * static_cast<std::size_t>(blocks));
  for (int block = 0; block < blocks; ++block) {
    const std::int32_t result = GetAi(index, count, mask, taken.data() + block * blockFloats, kWaitMs);
    EXPECT_GE(result, 0) << "block " << block;
    if (result < 0) break;
  }
  return taken;
}

// True when every channel of every set holds its set's number, counting up from `first`.
::testing::AssertionResult Consecutive(const std::vector<float>& taken, std::int32_t mask, std::int32_t count,
                                       std::int64_t first) {
  const std::size_t channels = static_cast<std::size_t>(ChannelsIn(mask));
  const std::size_t blockFloats = static_cast<std::size_t>(count) * channels;
  for (std::size_t at = 0; at < taken.size(); ++at) {
    const std::size_t block = at / blockFloats, inBlock = at % blockFloats;
    const std::int64_t set = first + static_cast<std::int64_t>(block * static_cast<std::size_t>(count) + inBlock % static_cast<std::size_t>(count));
    if (taken[at] != CountingVolts(set)) {
      return ::testing::AssertionFailure() << "set " << set << ", channel member " << inBlock / static_cast<std::size_t>(count)
                                           << ": " << taken[at] << " instead of " << CountingVolts(set);
    }
  }
  return ::testing::AssertionSuccess();
}

// True when every set is whole (each channel holds the same set number) and the set numbers
// go up from one set to the next; returns the first set's number in `first`.
::testing::AssertionResult WholeSetsInOrder(const std::vector<float>& taken, std::int32_t mask, std::int32_t count,
                                            std::int64_t& first) {
  const std::size_t channels = static_cast<std::size_t>(ChannelsIn(mask));
  const std::size_t blockFloats = static_cast<std::size_t>(count) * channels;
  const auto numberOf = [](float volts) { return std::lround(static_cast<double>(volts) / 10.0 * 8388607.0); };
  long previous = -1;
  for (std::size_t block = 0; block * blockFloats < taken.size(); ++block) {
    for (std::size_t k = 0; k < static_cast<std::size_t>(count); ++k) {
      const long set = numberOf(taken[block * blockFloats + k]);
      for (std::size_t member = 1; member < channels; ++member) {
        if (numberOf(taken[block * blockFloats + member * static_cast<std::size_t>(count) + k]) != set) {
          return ::testing::AssertionFailure() << "block " << block << ", set " << k << " is not whole";
        }
      }
      if (set <= previous) return ::testing::AssertionFailure() << "set " << set << " after " << previous;
      if (previous < 0) first = set;
      previous = set;
    }
  }
  return ::testing::AssertionSuccess();
}

using StreamTest = SimDevices;

TEST_F(StreamTest, ConsecutiveSetsArriveWithExactValues) {
  struct Case {
    std::int32_t mask;
    bool paced;
    double rate;
    std::int32_t count;
    int blocks;
  };
  const Case cases[] = {
      {0xFF, false, 0.0, 5000, 40},  {0x05, false, 0.0, 5000, 40}, {0x01, false, 0.0, 5000, 40},
      {0x80, false, 0.0, 5000, 40},  {0xFF, true, 50000.0, 2500, 8},
  };
  // An unpaced device fills the rings in milliseconds: a consumer that a busy machine holds up
  // for that long is lapped, and such a run says nothing of the decoding. It is run again, a few
  // times at most; a paced one must come through the first time.
  constexpr int kAttempts = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mask 0x" << std::hex << c.mask << (c.paced ? " paced" : " unpaced"));
    std::vector<float> taken;
    for (int attempt = 1;; ++attempt) {
      StartCounting(0, c.mask, c.paced, c.rate);
      taken = Take(0, c.mask, c.count, c.blocks);
      if (c.paced || GetAiOverwritten(0) == 0 || attempt == kAttempts) break;
      EXPECT_EQ(StopRead(0), ORVEX_OK);
      CloseDevice(0);
    }
    EXPECT_EQ(GetAiOverwritten(0), 0);
    EXPECT_EQ(GetSimDroppedSets(0), 0);
    EXPECT_EQ(GetAiTransferErrors(0), 0);
    EXPECT_TRUE(Consecutive(taken, c.mask, c.count, 0));
    EXPECT_EQ(StopRead(0), ORVEX_OK);
    CloseDevice(0);
  }
}

// More sets than the rings hold: the positions wrap, including a block that straddles the end.
// Paced, so that a consumer held up by a busy machine has the rings' two seconds to catch up (an
// unpaced device fills them in tens of milliseconds), and with one channel, so that the device
// FIFO and the 256 queued requests cover 130 ms of a held-up reader.
TEST_F(StreamTest, SetsStayConsecutiveAcrossTheRingWrap) {
  constexpr std::int32_t kCount = 65'536;
  constexpr int kBlocks = 33;  // 2,162,688 sets
  StartCounting(0, 0x01, true, 1'000'000.0);
  const std::vector<float> taken = Take(0, 0x01, kCount, kBlocks);
  EXPECT_EQ(GetAiOverwritten(0), 0);
  EXPECT_EQ(GetSimDroppedSets(0), 0);
  std::int64_t nextSet = -1;
  EXPECT_GE(GetAiStamped(0, 0, 0x01, nullptr, 0, &nextSet, nullptr), 0);
  EXPECT_EQ(nextSet, kCount * kBlocks) << "the set numbers run on across the wrap";
  EXPECT_TRUE(Consecutive(taken, 0x01, kCount, 0));
  EXPECT_EQ(StopRead(0), ORVEX_OK);
}

class TwoDevicesTest : public SimDevices {
 protected:
  TwoDevicesTest() : SimDevices(2) {}
};

TEST_F(TwoDevicesTest, TwoDevicesStreamAtOnceWithDifferentMasks) {
  StartCounting(0, 0xFF, true, 50000.0);
  StartCounting(1, 0x24, true, 20000.0);
  std::vector<float> first, second;
  for (int round = 0; round < 10; ++round) {
    const std::vector<float> a = Take(0, 0xFF, 1000, 1);
    const std::vector<float> b = Take(1, 0x24, 400, 1);
    first.insert(first.end(), a.begin(), a.end());
    second.insert(second.end(), b.begin(), b.end());
  }
  EXPECT_TRUE(Consecutive(first, 0xFF, 1000, 0));
  EXPECT_TRUE(Consecutive(second, 0x24, 400, 0));
  EXPECT_EQ(StopRead(0), ORVEX_OK);
  EXPECT_EQ(StopRead(1), ORVEX_OK);
}

TEST_F(StreamTest, StartReadAgainRestartsWithEmptyRings) {
  StartCounting(0, 0xFF, true, 50000.0);
  const std::vector<float> before = Take(0, 0xFF, 1000, 1);
  ASSERT_TRUE(Consecutive(before, 0xFF, 1000, 0));

  // Restarted while the device samples on: what follows is whole, channel-aligned sets in order
  // (the device drops those that come while the restart leaves no request queued).
  ASSERT_EQ(StartRead(0), ORVEX_OK);
  std::int64_t firstSet = 0;
  EXPECT_TRUE(WholeSetsInOrder(Take(0, 0xFF, 1000, 2), 0xFF, 1000, firstSet));
  EXPECT_GT(firstSet, 999);

  // Restarted while the device sends nothing: the counters are those of a fresh start.
  ASSERT_EQ(StopRead(0), ORVEX_OK);
  ASSERT_EQ(StartRead(0), ORVEX_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(StartRead(0), ORVEX_OK);
  std::int64_t nextSet = -1;
  EXPECT_EQ(GetAiStamped(0, 0, 0xFF, nullptr, 0, &nextSet, nullptr), kRingLength) << "the rings are empty";
  EXPECT_EQ(nextSet, 0) << "the set numbers start again";
  ASSERT_EQ(SetTrig(0, 0, 1, 1), ORVEX_OK);  // sampling starts over, counting from 0
  EXPECT_TRUE(Consecutive(Take(0, 0xFF, 1000, 1), 0xFF, 1000, 0));
  EXPECT_EQ(StopRead(0), ORVEX_OK);
}

TEST_F(StreamTest, StopReadWithTheTriggerNeverFired) {
  ASSERT_EQ(OpenDevice(0), ORVEX_OK);
  ASSERT_EQ(SetChanSel(0, 0xFF), ORVEX_OK);
  ASSERT_EQ(StartRead(0), ORVEX_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto start = Clock::now();
  EXPECT_EQ(StopRead(0), ORVEX_OK);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(300));  // the two grace sleeps
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_FALSE(seam::StateOf(0).reading);
  EXPECT_FALSE(seam::StateOf(0).readerThread);
  const auto packets = CommandPackets(0);
  ASSERT_GE(packets.size(), 2u);
  EXPECT_EQ(packets[packets.size() - 2], (std::vector<std::uint8_t>{0x06, 0x01}));
  EXPECT_EQ(packets.back(), (std::vector<std::uint8_t>{0x08, 0x01}));
  float sample = 0.0f;
  EXPECT_EQ(GetAi(0, 1, 0x01, &sample, 0), ORVEX_ERR_TIMEOUT);
  EXPECT_EQ(StopRead(0), ORVEX_ERR_NOT_READING);
}

// A device that sends no data (its bus stalled for longer than any wait) holds up neither
// StopRead nor CloseDevice for more than a second; their command packets still go out.
TEST_F(StreamTest, StopAndCloseReturnWithinASecondFromADeviceThatSendsNothing) {
  struct Case {
    const char* name;
    int stallMs;
    bool close;
  };
  for (const Case& c : {Case{"StopRead, 5 s stall", 5000, false}, Case{"CloseDevice, 5 s stall", 5000, true},
                        Case{"StopRead, 30 s stall", 30000, false}, Case{"CloseDevice, 30 s stall", 30000, true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(UseSimulatedDevices(1), ORVEX_OK);  // a fresh device, its bus running
    StartCounting(0, 0xFF, true, 50000.0);
    ASSERT_TRUE(Consecutive(Take(0, 0xFF, 500, 1), 0xFF, 500, 0));
    ASSERT_EQ(SetSimBusStall(0, c.stallMs), ORVEX_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t sent = CommandPackets(0).size();
    const auto start = Clock::now();
    if (c.close) {
      CloseDevice(0);
    } else {
      EXPECT_EQ(StopRead(0), ORVEX_OK);
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_FALSE(seam::StateOf(0).readerThread);
    const auto packets = CommandPackets(0);
    ASSERT_EQ(packets.size(), sent + 2);  // stop sampling, clear the FIFO
    EXPECT_EQ(packets.back(), (std::vector<std::uint8_t>{0x08, 0x01}));
    CloseDevice(0);
  }
}

TEST_F(StreamTest, UnplugWhileStreamingNeitherHangsNorCrashes) {
  StartCounting(0, 0xFF, true, 50000.0);
  ASSERT_TRUE(Consecutive(Take(0, 0xFF, 500, 1), 0xFF, 500, 0));
  ASSERT_EQ(UnplugSimDevice(0), ORVEX_OK);
  std::vector<float> samples(8 * 1000);
  std::int32_t result = 0;
  while (result >= 0) result = GetAi(0, 1000, 0xFF, samples.data(), 300);  // what was buffered, then nothing
  EXPECT_EQ(result, ORVEX_ERR_TIMEOUT);
  EXPECT_GT(GetAiTransferErrors(0), 0);  // the requests queued at the unplug failed
  EXPECT_EQ(StopRead(0), ORVEX_OK);
  EXPECT_FALSE(seam::StateOf(0).readerThread);
  EXPECT_EQ(StartRead(0), ORVEX_OK);  // a new start counts afresh
  EXPECT_EQ(GetAiTransferErrors(0), 0);
  CloseDevice(0);
  EXPECT_EQ(GetAi(0, 1, 0x01, samples.data(), 0), ORVEX_ERR_NOT_OPEN);
  EXPECT_EQ(GetAiTransferErrors(0), ORVEX_ERR_NOT_OPEN);
}

TEST_F(StreamTest, CloseDeviceWhileStreamingStopsTheReaderFirst) {
  StartCounting(0, 0x0F, false);
  ASSERT_TRUE(Consecutive(Take(0, 0x0F, 2000, 1), 0x0F, 2000, 0));
  CloseDevice(0);
  EXPECT_FALSE(seam::StateOf(0).reading);
  EXPECT_FALSE(seam::StateOf(0).readerThread);
  EXPECT_EQ(StopRead(0), ORVEX_ERR_NOT_OPEN);
  // The index opens and streams again.
  StartCounting(0, 0x0F, false);
  EXPECT_TRUE(Consecutive(Take(0, 0x0F, 2000, 1), 0x0F, 2000, 0));
  CloseDevice(0);
}

// Rings left full while the device goes on: the oldest unread sets give way to the newest and
// are counted, and full rings still hand out sets.
TEST_F(StreamTest, FullRingsCountWhatTheyOverwrite) {
  StartCounting(0, 0x80, false);
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (GetAiOverwritten(0) < 1000 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(GetAiOverwritten(0), 1000);
  std::vector<float> samples(1000);
  EXPECT_GE(GetAi(0, 1000, 0x80, samples.data(), 0), 0);  // full rings still hand out sets
  EXPECT_EQ(StopRead(0), ORVEX_OK);
  EXPECT_EQ(GetAiOverwritten(0), 0);  // the rings were emptied
}

}  // namespace
}  // namespace orvex::testing
