// Where a block lies on the recording's timeline. GetAiStamped tells the number of the block's
// first set in the stream, counting every set lost on the host, and that set's sampling instant.
// The sets the device dropped on its own (its FIFO overflowed) are not in that number: the
// library estimates them from the stamps (GetAiDeviceDropped) and moves its time line on by the
// time they took. The placer puts them on the timeline too, so that row n of a file is set n as
// the device sampled it. The one place that knows how blocks are placed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace orvex::tool {

// What the library says of a block it handed out.
struct StampedBlock {
  std::int64_t firstSet = 0;       // GetAiStamped: the first set's number in the stream
  std::int64_t timeNs = 0;         // GetAiStamped: its sampling instant, ns since 1970
  std::int64_t deviceDropped = 0;  // GetAiDeviceDropped after the block
};

// GetAiStamped into `data`, then GetAiDeviceDropped; GetAiStamped's result (a negative one
// leaves `stamped` as it was). Throws LibraryError when the drop count cannot be read.
std::int32_t ReadStampedBlock(int device, std::int32_t sets, std::int32_t mask, float* data, std::int32_t timeoutMs,
                              StampedBlock& stamped);

struct BlockPlace {
  std::uint64_t firstRow = 0;       // the block's first row in the file
  // Of the rows between the previous block and this one, the last `estimatedSets` are sets the
  // device dropped (an estimate); the others were lost on the host (exact).
  std::uint64_t estimatedSets = 0;
};

class BlockPlacer {
 public:
  explicit BlockPlacer(double rate) : rate_(rate) {}

  // The place of a block, from what the library said of it.
  //
  // The sets the device dropped since the previous block go in just before the first block whose
  // stamp has jumped ahead by at least half their time: the library counts a drop once the
  // arrivals show it, which may be before the sets after it are read. A count within the
  // stamps' noise (at most 2 ms of sets) goes in at once, and so does one that waited longer
  // than the rings hold (the sets after the drop must have been read by then).
  BlockPlace Place(const StampedBlock& stamped);

  // The instant of row 0: the first block's stamp less its first set / rate.
  std::optional<std::chrono::system_clock::time_point> StartTime() const { return startTime_; }

 private:
  double rate_;
  std::optional<std::chrono::system_clock::time_point> startTime_;
  std::int64_t previousFirstSet_ = 0;
  std::int64_t previousTimeNs_ = 0;
  std::int64_t placedDropped_ = 0;
  // How far the stamps jumped ahead of the sets read, in sets: since the device's count rose
  // beyond what is placed (and in the block before); and the first set read while it waited.
  double shownSets_ = 0.0;
  std::optional<std::int64_t> waitingSince_;
};

}  // namespace orvex::tool
