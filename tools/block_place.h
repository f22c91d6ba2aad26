// Where a block that GetAi handed out lies in the stream: the number of its first set since
// StartRead, counting every set lost on the host, and the instant that set was sampled. The one
// place that knows how these are found.
#pragma once

#include <chrono>
#include <cstdint>

namespace orvex::tool {

struct BlockPlace {
  std::uint64_t firstSet = 0;
  std::chrono::system_clock::time_point firstSetTime;
  bool gapEstimated = false;  // the sets lost before the block are an estimate
};

class BlockPlacer {
 public:
  BlockPlacer(int device, double rate) : device_(device), rate_(rate) {}

  // The place of the block of `sets` sets that GetAi has just returned.
  //
  // Sets overwritten in full rings are the oldest unread ones, so a rise of GetAiOverwritten
  // since the previous block is a gap of that length just before this block (sets overwritten
  // while GetAi ran may be placed a block late). The block's time is the system clock now, less
  // the block's own length: its last set has just arrived.
  BlockPlace Place(std::uint64_t sets);

 private:
  int device_;
  double rate_;
  std::uint64_t nextSet_ = 0;
  std::int64_t overwritten_ = 0;
};

}  // namespace orvex::tool
