/*
 * Reduces blocks of samples to a minimum and maximum per channel for fixed spans of sets.
 * ViewerSlicer::Add cuts a block at slice boundaries, Append queues each finished slice in
 * pending_, and Close lays the queue out channel by channel in a run. The slice left open at the
 * end of a block is kept in openSlice_, openMin_ and openMax_, so blocks must come in stream
 * order.
 */
#include "viewer_slices.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvex::net {

namespace {

constexpr double kMaxSlicesPerSecond = 2000.0;

void MinMax(const float* values, std::size_t count, float& minimum, float& maximum) {
  float low = minimum;
  float high = maximum;
  for (std::size_t i = 0; i < count; ++i) {
    // A NaN fails both comparisons, so it leaves the running extremes as they were.
    const float value = values[i];
    low = value < low ? value : low;
    high = value > high ? value : high;
  }
  minimum = low;
  maximum = high;
}

}  // namespace

std::uint32_t SetsPerSlice(double rate) {
  // The negated test also catches a NaN rate, giving 1. A rate of 5,000 gives ceil(2.5) = 3, and
  // the cap keeps even an infinite rate within the cast's range.
  if (!(rate > kMaxSlicesPerSecond)) return 1;
  return static_cast<std::uint32_t>(std::min(std::ceil(rate / kMaxSlicesPerSecond), 2'000'000.0));
}

ViewerSlicer::ViewerSlicer(std::uint32_t setsPerSlice, std::size_t channels)
    : setsPerSlice_(std::max<std::uint32_t>(1, setsPerSlice)), channels_(channels), pending_(channels) {}

void ViewerSlicer::Append(SliceRun& run, std::int64_t slice, const std::vector<float>& minimum,
                          const std::vector<float>& maximum) {
  if (run.sliceCount == 0) run.firstSlice = slice;
  for (std::size_t c = 0; c < channels_; ++c) {
    pending_[c].push_back(minimum[c]);
    pending_[c].push_back(maximum[c]);
  }
  ++run.sliceCount;
}

void ViewerSlicer::Close(SliceRun& run) {
  run.values.clear();
  run.values.reserve(channels_ * run.sliceCount * 2);
  for (std::vector<float>& channel : pending_) {
    run.values.insert(run.values.end(), channel.begin(), channel.end());
    channel.clear();
  }
}

std::vector<SliceRun> ViewerSlicer::Add(const float* data, std::size_t count, std::int64_t firstSet) {
  std::vector<SliceRun> runs;
  SliceRun run;
  const std::int64_t span = setsPerSlice_;
  // A slice left open that this block does not go on with is finished as it is (a host loss
  // took the rest of its sets).
  if (openSlice_ && firstSet / span != *openSlice_) {
    Append(run, *openSlice_, openMin_, openMax_);
    openSlice_.reset();
  }
  std::vector<float> minimum(channels_), maximum(channels_);
  std::size_t offset = 0;
  while (offset < count) {
    const std::int64_t set = firstSet + static_cast<std::int64_t>(offset);
    const std::int64_t slice = set / span;
    const std::int64_t sliceEnd = (slice + 1) * span;
    // With 500 sets a slice, a block of 1,000 from set 1,200 is taken as 300, 500 and 200; the
    // last part stays open.
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::int64_t>(sliceEnd - set, static_cast<std::int64_t>(count - offset)));
    const bool continuing = openSlice_ && *openSlice_ == slice;
    for (std::size_t c = 0; c < channels_; ++c) {
      minimum[c] = continuing ? openMin_[c] : std::numeric_limits<float>::infinity();
      maximum[c] = continuing ? openMax_[c] : -std::numeric_limits<float>::infinity();
      MinMax(data + c * count + offset, take, minimum[c], maximum[c]);
    }
    offset += take;
    if (set + static_cast<std::int64_t>(take) == sliceEnd) {
      if (run.sliceCount > 0 && slice != run.firstSlice + run.sliceCount) {
        // Slice numbers jumped, so the run must be closed before the next Append: pending_ holds
        // the values of one run at a time.
        Close(run);
        runs.push_back(std::move(run));
        run = SliceRun{};
      }
      Append(run, slice, minimum, maximum);
      openSlice_.reset();
    } else {
      openSlice_ = slice;
      openMin_ = minimum;
      openMax_ = maximum;
    }
  }
  if (run.sliceCount > 0) {
    Close(run);
    runs.push_back(std::move(run));
  }
  return runs;
}

}  // namespace orvex::net
