// The timeline of a recording from a virtual device in counting mode, where every value is its
// set's number: sets lost on the host (rings that overflowed, a cleared FIFO) and sets the device
// dropped (a stalled bus) leave gaps where the numbers say the sets went missing, and every row
// outside the gaps holds its own set. Time bounds are loose: CI is a busy two-core machine.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "block_place.h"
#include "orvex.h"
#include "orvex_sim.h"
#include "sample_writer.h"

namespace orvex::tool {
namespace {

constexpr double kFullScaleCode = 8388607.0;
constexpr std::int64_t kCodeWrap = std::int64_t{1} << 23;

// Keeps the first channel of every row as the set number its value encodes (NaN for a filled row).
class RowsWriter : public SampleWriter {
 public:
  explicit RowsWriter(const RecordingInfo& info) : SampleWriter("rows", info, "") {}
  std::uint64_t SetsWritten() const override { return numbers_.size(); }
  std::uint64_t BytesWritten() const override { return 0; }
  const std::vector<double>& Numbers() const { return numbers_; }

 private:
  void WriteSets(const float* data, std::size_t, std::size_t sets) override {
    for (std::size_t i = 0; i < sets; ++i) {
      numbers_.push_back(std::isnan(data[i]) ? data[i] : std::rint(data[i] / info_.rangeVolts * kFullScaleCode));
    }
  }
  void CloseSamples(const RecordingEnd&) override {}

  std::vector<double> numbers_;
};

// Open, stream and close virtual device 0 at `rate` on the channels of `mask`, 1 V range, counting.
class CountingDevice {
 public:
  CountingDevice(double rate, bool paced, std::int32_t mask = 1) : mask_(mask) {
    EXPECT_EQ(UseSimulatedDevices(1), ORVEX_OK);
    EXPECT_EQ(OpenDevice(0), ORVEX_OK);
    EXPECT_EQ(SetOrvexAiRange(0, ORVEX_ALL_CHANNELS, 1.0f), ORVEX_OK);
    EXPECT_EQ(SetClockSource(0, ORVEX_CLOCK_INTERNAL, 0), ORVEX_OK);
    EXPECT_EQ(SetSampleRate(0, rate, &rate_), ORVEX_OK);
    EXPECT_EQ(SetChanSel(0, mask), ORVEX_OK);
    EXPECT_EQ(SetSimCounting(0, 1), ORVEX_OK);
    EXPECT_EQ(SetSimPacing(0, paced ? 1 : 0), ORVEX_OK);
    EXPECT_EQ(StartRead(0), ORVEX_OK);
    EXPECT_EQ(SetTrig(0, 0, 1, 1), ORVEX_OK);
  }
  ~CountingDevice() {
    CloseDevice(0);
    UseSimulatedDevices(0);
  }
  double Rate() const { return rate_; }
  std::int32_t Mask() const { return mask_; }
  std::size_t Channels() const { return static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(mask_))); }

 private:
  std::int32_t mask_;
  double rate_ = 0.0;
};

// Records `blocks` blocks of `blockSets` sets as the tool does, calling `fault(i)` before block i.
void Record(const CountingDevice& device, std::size_t blockSets, int blocks, const std::function<void(int)>& fault,
            RowsWriter& writer) {
  BlockPlacer placer(device.Rate());
  StampedBlock stamped;
  std::vector<float> data(blockSets * device.Channels());
  for (int i = 0; i < blocks; ++i) {
    fault(i);
    ASSERT_GE(ReadStampedBlock(0, static_cast<std::int32_t>(blockSets), device.Mask(), data.data(), 10000, stamped), 0);
    const BlockPlace place = placer.Place(stamped);
    if (i == 0) writer.Start(*placer.StartTime());
    writer.Append({data.data(), blockSets, blockSets}, place.firstRow, place.estimatedSets);
  }
}

// How far row n's set number lies from n (modulo the counter's wrap); 0 for a filled row.
std::int64_t Offset(const std::vector<double>& numbers, std::size_t row) {
  if (std::isnan(numbers[row])) return 0;
  std::int64_t offset = (static_cast<std::int64_t>(numbers[row]) - static_cast<std::int64_t>(row)) % kCodeWrap;
  if (offset < 0) offset += kCodeWrap;
  return offset > kCodeWrap / 2 ? offset - kCodeWrap : offset;
}

RecordingInfo CountingInfo(double rate) {
  RecordingInfo info;
  info.channels = {0};
  info.rangeVolts = 1.0f;
  info.achievedRate = rate;
  return info;
}

TEST(Timeline, EveryRowHoldsItsOwnSetAroundTheGapsOfEachFault) {
  struct Case {
    const char* fault;
    double rate;
    bool paced;
    int faultBlock;  // before which block the fault strikes
    std::function<void()> strike;
    double lostSeconds;  // at least this much is lost on the host
  };
  const Case cases[] = {
      // The consumer falls behind until the rings overwrite sets (they hold 2,000,000).
      {"rings overflow", 2'000'000.0, true, 2,
       [] {
         const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         while (GetAiOverwritten(0) < 100'000 && std::chrono::steady_clock::now() < deadline) {
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
         }
       },
       0.05},
      // What waits in the rings is emptied.
      {"FIFO cleared", 100'000.0, true, 2,
       [] {
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         EXPECT_EQ(ClearDataFifo(0), ORVEX_OK);
       },
       0.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    CountingDevice device(c.rate, c.paced);
    const double rate = device.Rate();
    const auto blockSets = static_cast<std::size_t>(rate / 20.0);
    RowsWriter writer(CountingInfo(rate));
    Record(device, blockSets, 8, [&](int i) { if (i == c.faultBlock) c.strike(); }, writer);
    writer.Finish({true, "recorded"});

    const std::vector<double>& numbers = writer.Numbers();
    ASSERT_FALSE(writer.Gaps().empty());
    const Gap& first = writer.Gaps().front();
    EXPECT_FALSE(first.estimated);
    EXPECT_GE(writer.ExactGapSets(), static_cast<std::uint64_t>(c.lostSeconds * rate));
    // Up to the gap and in the block after it, each row holds its own set: the gap is exact.
    for (std::size_t row = 0; row < first.firstSet + first.length; ++row) ASSERT_EQ(Offset(numbers, row), 0) << row;
    // Clearing also empties the device's FIFO (a few ms of sets it then never sends): the later
    // rows are off by no more than that.
    const std::int64_t allowed = static_cast<std::int64_t>(0.01 * rate);
    for (std::size_t row = 0; row < numbers.size(); ++row) ASSERT_LE(std::abs(Offset(numbers, row)), allowed) << row;
  }
}

TEST(Timeline, SetsTheDeviceDroppedAreAnEstimatedGapOfAboutTheirLengthNearTheirPlace) {
  // 60 ms without bus service at 8 x 50,000 S/s: the device's FIFO (10 ms of records) overflows
  // and drops about 2,500 sets that never reach the host.
  CountingDevice device(50000.0, true, 0xFF);
  const double rate = device.Rate();
  const auto blockSets = static_cast<std::size_t>(rate / 20.0);
  RowsWriter writer(CountingInfo(rate));
  Record(device, blockSets, 24, [](int i) {
    if (i == 6) {
      EXPECT_EQ(SetSimBusStall(0, 60), ORVEX_OK);
    }
  }, writer);
  const std::int64_t dropped = GetSimDroppedSets(0);
  writer.Finish({true, "recorded"});
  ASSERT_GT(dropped, 0);

  const std::vector<double>& numbers = writer.Numbers();
  const auto twoMs = static_cast<std::int64_t>(0.002 * rate);
  // The truth: the first row whose set is not its own.
  std::size_t truth = 0;
  while (truth < numbers.size() && Offset(numbers, truth) == 0) ++truth;
  ASSERT_LT(truth, numbers.size());
  ASSERT_EQ(writer.Gaps().size(), 1u);
  const Gap& gap = writer.Gaps().front();
  EXPECT_TRUE(gap.estimated);
  EXPECT_LE(std::abs(static_cast<std::int64_t>(gap.length) - dropped), twoMs) << gap.length << " for " << dropped;
  // At a block boundary at or just after the drop; a busy machine may show it a block or two late.
  EXPECT_GE(gap.firstSet + blockSets, truth);
  EXPECT_LE(gap.firstSet, truth + 3 * blockSets);
  // After the gap every row holds its own set to within the estimate.
  for (std::size_t row = gap.firstSet + gap.length; row < numbers.size(); ++row) {
    ASSERT_LE(std::abs(Offset(numbers, row)), twoMs) << row;
  }
}

}  // namespace
}  // namespace orvex::tool
