#include "block_place.h"

#include <cmath>

#include "library_error.h"
#include "orvex.h"

namespace orvex::tool {

namespace {

// The stamps' noise: a drop of no more than this is placed at once.
constexpr double kStampNoiseSeconds = 0.002;
// The library's rings hold this many sets at most: a drop it counted lies within them.
constexpr std::int64_t kRingSets = 2'000'000;

}  // namespace

std::int32_t ReadStampedBlock(int device, std::int32_t sets, std::int32_t mask, float* data, std::int32_t timeoutMs,
                              StampedBlock& stamped) {
  std::int64_t firstSet = 0;
  std::int64_t timeNs = 0;
  const std::int32_t result = GetAiStamped(device, sets, mask, data, timeoutMs, &firstSet, &timeNs);
  if (result < 0) return result;
  stamped.firstSet = firstSet;
  stamped.timeNs = timeNs;
  stamped.deviceDropped = Check("GetAiDeviceDropped", GetAiDeviceDropped(device));
  return result;
}

BlockPlace BlockPlacer::Place(const StampedBlock& stamped) {
  const double nsPerSet = 1e9 / rate_;
  double jumpSets = 0.0;  // how far this block's stamp lies ahead of the previous one's and the sets between
  if (!startTime_) {
    const auto start = std::chrono::nanoseconds(stamped.timeNs - std::llround(static_cast<double>(stamped.firstSet) * nsPerSet));
    startTime_ = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(start));
  } else {
    const double expectedNs = static_cast<double>(previousTimeNs_) +
                              static_cast<double>(stamped.firstSet - previousFirstSet_) * nsPerSet;
    jumpSets = (static_cast<double>(stamped.timeNs) - expectedNs) / nsPerSet;
  }
  previousFirstSet_ = stamped.firstSet;
  previousTimeNs_ = stamped.timeNs;

  BlockPlace place;
  const std::int64_t waiting = stamped.deviceDropped - placedDropped_;
  if (waiting <= 0) {
    // Nothing to place. A jump is kept for one block, in case the count follows it.
    shownSets_ = jumpSets;
    waitingSince_.reset();
  } else {
    shownSets_ += jumpSets;
    if (!waitingSince_) waitingSince_ = stamped.firstSet;
    const bool small = static_cast<double>(waiting) <= kStampNoiseSeconds * rate_;
    const bool shown = shownSets_ >= 0.5 * static_cast<double>(waiting);
    const bool overdue = stamped.firstSet - *waitingSince_ >= kRingSets;
    if (small || shown || overdue) {
      place.estimatedSets = static_cast<std::uint64_t>(waiting);
      placedDropped_ = stamped.deviceDropped;
      shownSets_ = 0.0;
      waitingSince_.reset();
    }
  }
  place.firstRow = static_cast<std::uint64_t>(stamped.firstSet + placedDropped_);
  return place;
}

}  // namespace orvex::tool
