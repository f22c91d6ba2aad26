/*
 * Sums silent waits: with a 200 ms time-out, a 5 s wait adds 400 ms.
 */
#include "stall_watch.h"

#include <algorithm>

namespace orvex::tool {

bool StallWatch::NothingAfter(Duration waited) {
  silent_ += std::min<Duration>(waited, 2 * timeout_);
  return silent_ > limit_;
}

}  // namespace orvex::tool
