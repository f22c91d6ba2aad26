// Where blocks land on the timeline, from what the library says of them: host losses at their
// exact place, the device's drops where the stamps show them.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "block_place.h"

namespace orvex::tool {
namespace {

constexpr double kRate = 10000.0;  // 10 sets a millisecond
constexpr std::int64_t kStartNs = 1'700'000'000'000'000'000;

// A block of 500 sets (50 ms) as the library describes it: its first set on the host's count,
// the device's sets before it as the stamps see them, and the device's drop count after it.
struct Block {
  std::int64_t firstSet;
  std::int64_t stampedDrops;
  std::int64_t counted;
};

StampedBlock Stamped(const Block& block) {
  const double ns = static_cast<double>(block.firstSet + block.stampedDrops) * 1e9 / kRate;
  return {block.firstSet, kStartNs + std::llround(ns), block.counted};
}

TEST(BlockPlacer, PutsEachLossWhereTheLibrarySaysItHappened) {
  struct Case {
    const char* what;
    std::vector<Block> blocks;
    std::vector<std::uint64_t> firstRows;
    std::vector<std::uint64_t> estimated;
  };
  const Case cases[] = {
      {"a clean stream", {{0, 0, 0}, {500, 0, 0}, {1000, 0, 0}}, {0, 500, 1000}, {0, 0, 0}},
      {"host losses are in the first set already", {{0, 0, 0}, {800, 0, 0}, {1300, 0, 0}}, {0, 800, 1300}, {0, 0, 0}},
      {"a drop counted and shown by the same block", {{0, 0, 0}, {500, 300, 300}, {1000, 300, 300}},
       {0, 800, 1300}, {0, 300, 0}},
      {"a drop counted a block before the stamps show it", {{0, 0, 0}, {500, 0, 300}, {1000, 300, 300}},
       {0, 500, 1300}, {0, 0, 300}},
      {"a drop shown a block before it is counted", {{0, 0, 0}, {500, 300, 0}, {1000, 300, 300}},
       {0, 500, 1300}, {0, 0, 300}},
      {"stamp noise of a few sets is not a drop", {{0, 0, 0}, {500, 4, 0}, {1000, -3, 0}}, {0, 500, 1000}, {0, 0, 0}},
      {"a count within the stamps' noise goes in at once", {{0, 0, 0}, {500, 0, 15}, {1000, 15, 15}},
       {0, 515, 1015}, {0, 15, 0}},
      {"two drops, with a host loss between", {{0, 0, 0}, {500, 200, 200}, {1500, 200, 200}, {2000, 700, 700}},
       {0, 700, 1700, 2700}, {0, 200, 0, 500}},
      {"a drop the stamps never show goes in once the rings are through",
       {{0, 0, 0}, {500, 0, 300}, {1'000'000, 0, 300}, {2'000'500, 0, 300}, {2'001'000, 0, 300}},
       {0, 500, 1'000'000, 2'000'800, 2'001'300}, {0, 0, 0, 300, 0}},
  };
  for (const Case& c : cases) {
    BlockPlacer placer(kRate);
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      const BlockPlace place = placer.Place(Stamped(c.blocks[i]));
      EXPECT_EQ(place.firstRow, c.firstRows[i]) << c.what << ", block " << i;
      EXPECT_EQ(place.estimatedSets, c.estimated[i]) << c.what << ", block " << i;
    }
  }
}

TEST(BlockPlacer, StartsTheTimelineAtTheInstantOfSetZero) {
  BlockPlacer placer(kRate);
  EXPECT_FALSE(placer.StartTime());
  placer.Place({2500, kStartNs + 250'000'000, 0});  // the rings overflowed before the first read
  ASSERT_TRUE(placer.StartTime());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(placer.StartTime()->time_since_epoch()).count(),
            kStartNs);
}

}  // namespace
}  // namespace orvex::tool
