#include "block_place.h"

#include <cmath>

#include "library_error.h"
#include "orvex.h"

namespace orvex::tool {

BlockPlace BlockPlacer::Place(std::uint64_t sets) {
  const std::int64_t overwritten = Check("GetAiOverwritten", GetAiOverwritten(device_));
  BlockPlace place;
  place.firstSet = nextSet_ + static_cast<std::uint64_t>(overwritten - overwritten_);
  overwritten_ = overwritten;
  nextSet_ = place.firstSet + sets;
  const auto span = std::chrono::nanoseconds(std::llround(static_cast<double>(sets) / rate_ * 1e9));
  place.firstSetTime = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::system_clock::now() - span);
  return place;
}

}  // namespace orvex::tool
