#include "sync_alignment.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>


namespace orvex::tool {

namespace {

// Sets kept beyond the span on each side, for the resampling's neighbours.
constexpr double kMarginNs = 5e6;
// Before every source has begun, what a source keeps behind its newest set: the window begins
// half a second after the last source's first block, whose stamp lies behind the newest sets of
// the others by as long as it takes to arrive (a remote source's repairs wait up to 2 s).
constexpr double kKeptBeforeStartNs = 5e9;

constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();

// A source's held sets on the line that fits its blocks' stamps, sets from `firstSet` on.
struct Line {
  std::vector<float> values;
  std::int64_t firstSet = 0;
  double firstNs = 0.0;  // ns after `originNs`
  double nsPerSet = 0.0;
};

}  // namespace

SourceAlignment::SourceAlignment() : offsetNs(kNotANumber), boundNs(kNotANumber), correlation(kNotANumber) {}

SyncAlignment::SyncAlignment(int channel, std::vector<double> rates, AlignmentSettings settings)
    : channel_(channel), rates_(std::move(rates)), settings_(settings), held_(rates_.size()) {}

bool SyncAlignment::AllStarted() const {
  return std::all_of(held_.begin(), held_.end(), [](const Held& held) { return held.started; });
}

std::int64_t SyncAlignment::WindowStartNs() const {
  std::int64_t latest = std::numeric_limits<std::int64_t>::min();
  for (const Held& held : held_) {
    if (held.started) latest = std::max(latest, held.firstTimeNs);
  }
  return latest + std::llround(settings_.settleSeconds * 1e9);
}

void SyncAlignment::Trim(std::size_t source) {
  Held& held = held_[source];
  const double nsPerSet = 1e9 / RateOf(source);
  const auto endOf = [nsPerSet](const Block& block) {
    return static_cast<double>(block.timeNs) + static_cast<double>(block.values.size()) * nsPerSet;
  };
  const double reach = settings_.spanNs + kMarginNs;
  double keepFromNs = 0.0;
  if (AllStarted()) {
    const auto startNs = static_cast<double>(WindowStartNs());
    keepFromNs = startNs - reach;
    held.full = !held.blocks.empty() && endOf(held.blocks.back()) >= startNs + settings_.windowSeconds * 1e9 + reach;
  } else {
    keepFromNs = endOf(held.blocks.back()) - kKeptBeforeStartNs;
  }
  while (held.blocks.size() > 1 && endOf(held.blocks.front()) < keepFromNs) held.blocks.pop_front();
}

void SyncAlignment::Add(std::size_t source, std::int64_t firstSet, std::int64_t timeNs, const float* values,
                        std::size_t count) {
  if (source >= held_.size() || count == 0) return;
  const std::lock_guard<std::mutex> hold(lock_);
  Held& held = held_[source];
  if (held.full) return;
  // Sets in order only: a block that goes back (or overlaps the last one) is left out.
  if (!held.blocks.empty() &&
      firstSet < held.blocks.back().firstSet + static_cast<std::int64_t>(held.blocks.back().values.size())) {
    return;
  }
  if (!held.started) {
    held.started = true;
    held.firstTimeNs = timeNs;
  }
  held.blocks.push_back({firstSet, timeNs, std::vector<float>(values, values + count)});
  // Every source's keep changes when the last one begins.
  if (AllStarted()) {
    for (std::size_t i = 0; i < held_.size(); ++i) {
      if (!held_[i].blocks.empty()) Trim(i);
    }
  } else {
    Trim(source);
  }
}

bool SyncAlignment::Covered() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return !held_.empty() && std::all_of(held_.begin(), held_.end(), [](const Held& held) { return held.full; });
}

namespace {

// The blocks' sets in order (NaN where none came) on the least-squares line through their
// stamps; one block: at the nominal rate from its stamp.
Line LineOf(const std::deque<SyncAlignment::Block>& blocks, double rate, std::int64_t originNs) {
  Line line;
  line.firstSet = blocks.front().firstSet;
  const std::int64_t end = blocks.back().firstSet + static_cast<std::int64_t>(blocks.back().values.size());
  line.values.assign(static_cast<std::size_t>(std::max<std::int64_t>(0, end - line.firstSet)), NAN);
  double sumSet = 0.0, sumNs = 0.0, sumSetSet = 0.0, sumSetNs = 0.0;
  for (const auto& block : blocks) {
    const auto from = static_cast<std::size_t>(block.firstSet - line.firstSet);
    std::copy(block.values.begin(), block.values.end(), line.values.begin() + static_cast<std::ptrdiff_t>(from));
    const auto set = static_cast<double>(block.firstSet - line.firstSet);
    const auto ns = static_cast<double>(block.timeNs - originNs);
    sumSet += set;
    sumNs += ns;
    sumSetSet += set * set;
    sumSetNs += set * ns;
  }
  const auto n = static_cast<double>(blocks.size());
  const double spread = sumSetSet - sumSet * sumSet / n;
  line.nsPerSet = blocks.size() > 1 && spread > 0.0 ? (sumSetNs - sumSet * sumNs / n) / spread : 1e9 / rate;
  line.firstNs = (sumNs - line.nsPerSet * sumSet) / n;
  return line;
}

}  // namespace

AlignmentResult SyncAlignment::Finish() const {
  const std::lock_guard<std::mutex> hold(lock_);
  AlignmentResult result;
  result.channel = channel_;
  result.windowSeconds = settings_.windowSeconds;
  result.spanNs = settings_.spanNs;
  result.sources.resize(held_.size());
  if (held_.empty()) return result;
  result.sources[0].outcome = "reference";
  result.sources[0].offsetNs = 0.0;
  result.sources[0].boundNs = 0.0;
  result.sources[0].correlation = 1.0;
  const bool covered = std::all_of(held_.begin(), held_.end(), [](const Held& held) { return held.full; });
  if (!covered) return result;

  const std::int64_t startNs = WindowStartNs();
  result.windowStartNs = startNs;
  const Line reference = LineOf(held_[0].blocks, RateOf(0), startNs);
  // The reference's window: its sets from the first placed at or after startNs.
  const auto skip = static_cast<std::int64_t>(std::ceil(-reference.firstNs / reference.nsPerSet));
  const auto windowSets = static_cast<std::int64_t>(settings_.windowSeconds * 1e9 / reference.nsPerSet);
  if (skip < 0 || skip + windowSets > static_cast<std::int64_t>(reference.values.size())) {
    result.windowStartNs = 0;  // the first source's window came before what it kept
    return result;
  }
  const PlacedSeries window{reference.values.data() + skip, static_cast<std::size_t>(windowSets),
                            startNs + std::llround(reference.firstNs + static_cast<double>(skip) * reference.nsPerSet),
                            1e9 / reference.nsPerSet};
  for (std::size_t i = 1; i < held_.size(); ++i) {
    const Line other = LineOf(held_[i].blocks, RateOf(i), startNs);
    const PlacedSeries placed{other.values.data(), other.values.size(), startNs + std::llround(other.firstNs),
                              1e9 / other.nsPerSet};
    const SyncOffset offset = MeasureSyncOffset(window, placed, settings_.spanNs);
    SourceAlignment& source = result.sources[i];
    source.outcome = OutcomeText(offset.outcome);
    if (offset.outcome != SyncOffset::Outcome::kFound) continue;
    source.offsetNs = offset.offsetNs;
    source.boundNs = offset.boundNs;
    source.correlation = offset.correlation;
  }
  return result;
}

std::string AlignmentText(const SourceAlignment& source, const std::string& id, const std::string& referenceId) {
  char text[256];
  if (source.outcome == "found") {
    std::snprintf(text, sizeof text, "%s %+.3f us from %s (within %.3f us)", id.c_str(), source.offsetNs / 1e3,
                  referenceId.c_str(), source.boundNs / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%s against %s: %s", id.c_str(), referenceId.c_str(), source.outcome.c_str());
  }
  return text;
}

}  // namespace orvex::tool
