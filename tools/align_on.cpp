/*
 * Measures how far each source of a recording lies from the first one on a shared channel, and
 * turns the result into file facts and summary lines. The constructor notes where the channel sits
 * in each source's blocks; the hooks then feed that column to the measure while recording and
 * finish it once the sources have stopped. The result is kept for the summary, so SummaryLines has
 * offsets to tell only after the closing hook has run.
 */
#include "align_on.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "number_text.h"

namespace orvex::tool {

namespace {

std::vector<double> RatesOf(const std::vector<RecordingInfo>& infos) {
  std::vector<double> rates;
  for (const RecordingInfo& info : infos) rates.push_back(info.achievedRate);
  return rates;
}

// The code is the outcome's position in the table, so "no signal" gives 3; the order is part of
// what the files mean. Text not in the table gives 2, the same as "not measured".
double OutcomeCode(const std::string& outcome) {
  static const char* const kOutcomes[] = {"reference", "found", "not measured", "no signal", "ambiguous",
                                          "beyond the span"};
  for (std::size_t code = 0; code < std::size(kOutcomes); ++code) {
    if (outcome == kOutcomes[code]) return static_cast<double>(code);
  }
  return 2.0;
}

}  // namespace

std::string AlignOn::Problem(int channel, const std::vector<RecordingInfo>& infos) {
  if (infos.size() < 2) return "--align-on: needs two or more sources (--device 0,1)";
  for (const RecordingInfo& info : infos) {
    if (std::ranges::find(info.channels, channel) == info.channels.end()) {
      return "--align-on " + IntegerText(channel) + ": " + info.sourceId + " does not record channel " +
             IntegerText(channel);
    }
  }
  return {};
}

const std::vector<std::string>& AlignOn::FactNames() {
  static const std::vector<std::string> kNames = {
      "align_channel",        "align_outcome",        "align_offset_ns",      "align_bound_ns",
      "align_correlation",    "align_window_start_s", "align_window_seconds", "align_span_ns"};
  return kNames;
}

// Needs infos for which Problem returned nothing: a channel that is absent would give a column one
// past the last.
AlignOn::AlignOn(int channel, const std::vector<RecordingInfo>& infos)
    : channel_(channel),
      referenceTimeNs_(infos.empty() ? 0 : infos.front().referenceTimeNs),
      alignment_(channel, RatesOf(infos)) {
  for (const RecordingInfo& info : infos) {
    columns_.push_back(static_cast<std::size_t>(std::ranges::find(info.channels, channel) - info.channels.begin()));
  }
}

RecordingHooks AlignOn::Hooks() {
  RecordingHooks hooks;
  // Captures this, so the object must stay in place for as long as the hooks are used. A channel's
  // samples lie together, stride apart from the next channel's: with channels 0, 2, 5, channel 5
  // is column 2 and starts at data + 2 * stride.
  hooks.onBlock = [this](std::size_t source, const SampleBlock& block, std::uint64_t firstRow, std::int64_t timeNs) {
    alignment_.Add(source, static_cast<std::int64_t>(firstRow), timeNs, block.data + columns_[source] * block.stride,
                   block.sets);
  };
  hooks.beforeFinish = [this](const std::function<void(std::size_t, const std::string&, double)>& setFact) {
    StateFacts(setFact);
  };
  return hooks;
}

void AlignOn::StateFacts(const std::function<void(std::size_t, const std::string&, double)>& setFact) {
  result_ = alignment_.Finish();
  const bool measured = result_->windowStartNs != 0;
  // Subtracted as integers first, since nanoseconds since 1970 are too large for a double to hold
  // exactly; a difference of 2500000000 becomes 2.5 s.
  const double windowStart = measured ? static_cast<double>(result_->windowStartNs - referenceTimeNs_) / 1e9
                                      : std::numeric_limits<double>::quiet_NaN();
  for (std::size_t source = 0; source < result_->sources.size(); ++source) {
    const SourceAlignment& of = result_->sources[source];
    // Must keep the order of FactNames, as the two are paired by index.
    const double values[] = {static_cast<double>(channel_), OutcomeCode(of.outcome), of.offsetNs, of.boundNs,
                             of.correlation, windowStart, result_->windowSeconds, result_->spanNs};
    for (std::size_t fact = 0; fact < FactNames().size(); ++fact) setFact(source, FactNames()[fact], values[fact]);
  }
}

std::vector<std::string> AlignOn::SummaryLines(const std::vector<std::string>& ids) const {
  const std::string on = "aligned on channel " + IntegerText(channel_) + ": ";
  if (!result_ || result_->windowStartNs == 0) {
    return {on + "not measured (the recording ended before every source held a second of it from half a second "
                 "after the last one began)"};
  }
  std::vector<std::string> lines;
  // Starts at 1 because source 0 is the reference the others are compared with.
  for (std::size_t source = 1; source < ids.size() && source < result_->sources.size(); ++source) {
    lines.push_back(on + AlignmentText(result_->sources[source], ids[source], ids.front()));
  }
  return lines;
}

}  // namespace orvex::tool
