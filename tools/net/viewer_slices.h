// The viewer feed of a source: per channel the minimum and maximum of each slice of
// `setsPerSlice` sets, slice k covering sets k x setsPerSlice to (k + 1) x setsPerSlice - 1.
// Blocks come in stream order; each block gives the run of slices it completed (one viewer
// message), and a slice that a block begins but does not end waits for the next block.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace orvex::net {

// At most about 2,000 slices a second.
std::uint32_t SetsPerSlice(double rate);

struct SliceRun {
  std::int64_t firstSlice = 0;
  std::uint32_t sliceCount = 0;
  // channels x sliceCount x 2 (minimum, maximum), channel-major.
  std::vector<float> values;
};

class ViewerSlicer {
 public:
  ViewerSlicer(std::uint32_t setsPerSlice, std::size_t channels);

  // A block of `count` sets from `firstSet`, channel c's values at data[c * count + i]. Returns
  // the runs of consecutive slices it completed: usually one; two when a host loss before the
  // block left a slice unfinished (that slice comes first, with the sets it had); none when the
  // block completes no slice.
  std::vector<SliceRun> Add(const float* data, std::size_t count, std::int64_t firstSet);

  std::uint32_t SetsPerSliceUsed() const { return setsPerSlice_; }

 private:
  void Close(SliceRun& run);
  void Append(SliceRun& run, std::int64_t slice, const std::vector<float>& minimum, const std::vector<float>& maximum);

  std::uint32_t setsPerSlice_;
  std::size_t channels_;
  // The slice a block began but did not finish.
  std::optional<std::int64_t> openSlice_;
  std::vector<float> openMin_, openMax_;
  // Slices of a run, per channel, before they are laid out channel-major.
  std::vector<std::vector<float>> pending_;
};

}  // namespace orvex::net
