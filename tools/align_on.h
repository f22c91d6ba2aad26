// acquire --align-on CHANNEL: with several sources, the offset of each against the first one,
// measured on one sync signal that reaches CHANNEL of each (sync_alignment.h) from the blocks as
// they are recorded, and stated at the end of the recording as facts of every source's files
// (HDF5 attributes of its node, the side file's `measured` object):
//   align_channel         the channel
//   align_outcome         0 the first source (the reference), 1 found, 2 not measured (the
//                         recording ended too soon), 3 no signal, 4 ambiguous (the signal repeats
//                         within the span), 5 beyond the span
//   align_offset_ns       found: how much later this source's placement puts an instant of the
//                         signal than the first source's (0 for the first; else NaN)
//   align_bound_ns        how far the offset may be off
//   align_correlation     the normalised correlation at the offset (1: the same shape)
//   align_window_start_s  where the first source's window begins, seconds after the recording's
//                         reference time (NaN: not measured)
//   align_window_seconds, align_span_ns   the window's length and how far either side it looked
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "acquisition.h"
#include "sample_writer.h"
#include "sync_alignment.h"

namespace orvex::tool {

class AlignOn {
 public:
  // What is wrong with aligning these sources on `channel` (fewer than two, a source that does
  // not record it); empty when nothing.
  static std::string Problem(int channel, const std::vector<RecordingInfo>& infos);
  // The facts every source's files state, for RecordingInfo::measuredFacts.
  static const std::vector<std::string>& FactNames();

  // For the sources of `infos` (their channels, rates and the recording's reference time).
  AlignOn(int channel, const std::vector<RecordingInfo>& infos);
  // The blocks go to the measure; before the files are completed, the offsets are measured and
  // every source's facts set. The hooks refer to this object.
  RecordingHooks Hooks();
  // After the hooks' last look: one line per source after the first, for the summary.
  std::vector<std::string> SummaryLines(const std::vector<std::string>& ids) const;

 private:
  void StateFacts(const std::function<void(std::size_t, const std::string&, double)>& setFact);

  int channel_;
  std::vector<std::size_t> columns_;  // of the channel, per source
  std::int64_t referenceTimeNs_;
  SyncAlignment alignment_;
  std::optional<AlignmentResult> result_;
};

}  // namespace orvex::tool
