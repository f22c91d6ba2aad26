// One source of the alignment benchmark: the blocks it handed out (their first set and stamp),
// its sync channel set by set, and its truth (the virtual device's trigger and true rate).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvex::bench {

struct BlockStamp {
  std::int64_t firstSet = 0;
  std::int64_t timeNs = 0;
  std::int64_t count = 0;
};

// Where a virtual device sampled set n: triggerNs + n x 1e9 / rate.
struct Truth {
  std::int64_t triggerNs = 0;
  double rate = 0.0;
};

struct Run {
  std::string name;
  double nominalRate = 0.0;      // the rate the library reports (placement at the nominal rate)
  std::vector<BlockStamp> blocks;
  std::vector<float> sync;       // the sync channel, sets 0 on; NaN where lost
  Truth truth;
  std::int64_t hostLost = 0;     // sets lost on the host after the first block (gaps in the set numbers)
  std::int64_t deviceDropped = 0;  // sets the device's FIFO dropped (the truth)
  // A remote source: the serving host's clock as it reported it (adjtimex).
  bool remote = false;
  bool clockSynchronised = false;
  std::int64_t clockMaximumErrorNs = 0;
  std::int64_t clockEstimatedErrorNs = 0;

  // Appends a block: its stamp, and its sync values at its sets (the sets between it and the
  // previous block are lost: NaN).
  void Add(std::int64_t firstSet, std::int64_t timeNs, const float* values, std::int64_t count);
};

}  // namespace orvex::bench
