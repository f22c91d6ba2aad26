// The viewer feed: each slice's minimum and maximum per channel are those of the sets it
// covers, whatever the block boundaries, and a host loss cuts a slice instead of mixing it up.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "viewer_slices.h"

namespace orvex::net {
namespace {

TEST(ViewerSlices, AtMostAbout2000SlicesASecond) {
  EXPECT_EQ(SetsPerSlice(100.0), 1u);
  EXPECT_EQ(SetsPerSlice(2000.0), 1u);
  EXPECT_EQ(SetsPerSlice(2001.0), 2u);
  EXPECT_EQ(SetsPerSlice(1'664'062.5), 833u);
}

// The value of channel c at set n.
float Value(std::size_t channel, std::int64_t set) {
  return static_cast<float>(std::sin(0.013 * static_cast<double>(set) + static_cast<double>(channel)) * (channel + 1));
}

TEST(ViewerSlices, EachSliceHoldsTheExtremesOfItsSetsAcrossBlocksAndLosses) {
  constexpr std::size_t kChannels = 3;
  constexpr std::uint32_t kSlice = 50;
  std::mt19937 random(7);
  ViewerSlicer slicer(kSlice, kChannels);
  std::map<std::int64_t, std::vector<float>> seen;  // slice -> per channel min, max
  std::map<std::int64_t, std::vector<float>> truth;
  std::int64_t set = 0;
  for (int block = 0; block < 300; ++block) {
    const std::size_t count = 1 + random() % 170;
    if (random() % 10 == 0) set += 1 + random() % 120;  // a host loss
    std::vector<float> data(kChannels * count);
    for (std::size_t c = 0; c < kChannels; ++c) {
      for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t n = set + static_cast<std::int64_t>(i);
        data[c * count + i] = Value(c, n);
        std::vector<float>& extremes = truth[n / kSlice];
        if (extremes.empty()) {
          for (std::size_t k = 0; k < kChannels; ++k) extremes.insert(extremes.end(), {INFINITY, -INFINITY});
        }
        extremes[2 * c] = std::min(extremes[2 * c], data[c * count + i]);
        extremes[2 * c + 1] = std::max(extremes[2 * c + 1], data[c * count + i]);
      }
    }
    for (const SliceRun& run : slicer.Add(data.data(), count, set)) {
      ASSERT_EQ(run.values.size(), kChannels * run.sliceCount * 2);
      for (std::uint32_t s = 0; s < run.sliceCount; ++s) {
        const std::int64_t slice = run.firstSlice + s;
        ASSERT_FALSE(seen.contains(slice)) << "slice " << slice << " twice";
        std::vector<float>& extremes = seen[slice];
        for (std::size_t c = 0; c < kChannels; ++c) {
          extremes.push_back(run.values[(c * run.sliceCount + s) * 2]);
          extremes.push_back(run.values[(c * run.sliceCount + s) * 2 + 1]);
        }
      }
    }
    set += static_cast<std::int64_t>(count);
  }
  ASSERT_GT(seen.size(), 500u);
  for (const auto& [slice, extremes] : seen) {
    ASSERT_TRUE(truth.contains(slice));
    EXPECT_EQ(extremes, truth[slice]) << "slice " << slice;
  }
  // Every slice with sets was told, except the last (still open).
  EXPECT_LE(truth.size() - seen.size(), 1u);
}

}  // namespace
}  // namespace orvex::net
