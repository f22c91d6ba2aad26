#include "align_run.h"

#include <cmath>

namespace orvex::bench {

void Run::Add(std::int64_t firstSet, std::int64_t timeNs, const float* values, std::int64_t count) {
  const auto end = static_cast<std::size_t>(firstSet + count);
  // Sets before the first block were not looked for (a remote source streams before it is joined).
  if (!blocks.empty() && static_cast<std::size_t>(firstSet) > sync.size()) {
    hostLost += firstSet - static_cast<std::int64_t>(sync.size());
  }
  if (sync.size() < end) sync.resize(end, NAN);
  for (std::int64_t i = 0; i < count; ++i) sync[static_cast<std::size_t>(firstSet + i)] = values[i];
  blocks.push_back({firstSet, timeNs, count});
}

}  // namespace orvex::bench
