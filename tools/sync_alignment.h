// acquire --align-on CHANNEL: the offsets between the sources of a recording, measured on one
// sync signal that reaches that channel of each. Every source's blocks of the channel come in
// as they are recorded (from the source's own thread); once each source holds a window of one
// second, half a second after the last of them began, and the span searched on both sides of
// it, the rest is not kept. Finish measures each source against the first one
// (MeasureSyncOffset), each series placed on the straight line that fits its own blocks' stamps
// over the part kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "sync_offset.h"

namespace orvex::tool {

struct AlignmentSettings {
  double settleSeconds = 0.5;  // after the last source's first block: the stamps settle first
  double windowSeconds = 1.0;  // of the first source, compared with the others around it
  double spanNs = 5e6;         // how far apart the placements of one instant may lie
};

// One source's alignment, as the files state it.
struct SourceAlignment {
  // "reference" (the first source), "found", "no signal", "ambiguous", "beyond the span", or
  // "not measured" (the recording ended before every source held the window, or the last
  // source began more than 4.5 s after the others' blocks had come past its start).
  std::string outcome = "not measured";
  // found: how much later this source's placement puts an instant of the signal than the first
  // source's; subtracting it from this source's instants puts them on the first one's time.
  // The reference: 0. Else NaN, as the bound and the correlation.
  double offsetNs;
  double boundNs;      // how far offsetNs may be off
  double correlation;  // normalised, 1 for the same shape
  SourceAlignment();
};

struct AlignmentResult {
  int channel = 0;
  std::int64_t windowStartNs = 0;  // where the first source's window begins (ns since 1970); 0: none
  double windowSeconds = 0.0;
  double spanNs = 0.0;
  std::vector<SourceAlignment> sources;  // in the recording's order
};

class SyncAlignment {
 public:
  // `rates`: each source's sets per second (nominal).
  SyncAlignment(int channel, std::vector<double> rates, AlignmentSettings settings = {});

  // A block of source `source`: `count` values of the sync channel (NaN where lost), its first
  // set in the source's numbering and that set's stamp (ns since 1970). From any thread. A block
  // that does not come after the source's last one is left out.
  void Add(std::size_t source, std::int64_t firstSet, std::int64_t timeNs, const float* values, std::size_t count);
  // Whether every source holds the window and the span around it: nothing more is kept.
  bool Covered() const;
  // Measures with what is held (each source "not measured" unless Covered).
  AlignmentResult Finish() const;

  // A block held.
  struct Block {
    std::int64_t firstSet;
    std::int64_t timeNs;
    std::vector<float> values;
  };

 private:
  struct Held {
    std::deque<Block> blocks;
    bool started = false;
    std::int64_t firstTimeNs = 0;
    bool full = false;  // holds up to the window's end and the span past it
  };

  // The instant the window begins, once every source has begun; else the latest first block's.
  std::int64_t WindowStartNs() const;
  bool AllStarted() const;
  // Drops what lies before the window and the span, and says whether `held` reaches past it.
  void Trim(std::size_t source);
  double RateOf(std::size_t source) const { return rates_[source]; }

  int channel_;
  std::vector<double> rates_;
  AlignmentSettings settings_;
  mutable std::mutex lock_;
  std::vector<Held> held_;
};

// One line for the summary: "device1 +12.345 us from device0 (within 1.002 us)".
std::string AlignmentText(const SourceAlignment& source, const std::string& id, const std::string& referenceId);

}  // namespace orvex::tool
