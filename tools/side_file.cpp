/*
 * Builds the JSON text that describes a recording and puts it on disk. SideFileText assembles the
 * document line by line from the facts in RecordingInfo and the progress in SideFileState; small
 * helpers give each value as finished JSON. ReplaceFile writes a text to a working file and moves
 * it to its final name. No state is kept between calls, so an update means building the whole text
 * again. Fields carry their own commas, so adding or moving one must leave the last field without.
 */
#include "side_file.h"

#include <cmath>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <system_error>

#include "file_creation.h"
#include "library_error.h"
#include "number_text.h"
#include "output_file.h"

namespace orvex::tool {

namespace {

std::string Bool(bool value) { return value ? "true" : "false"; }

// Joins what `text` returns, which must be finished JSON: strings have to come quoted and escaped.
// No items give [].
template <typename Item, typename Text>
std::string JsonList(const std::vector<Item>& items, Text text) {
  std::string list = "[";
  for (const Item& item : items) {
    // Longer than the opening bracket means an item is already in, which holds as long as no
    // item's text is empty.
    if (list.size() > 1) list += ", ";
    list += text(item);
  }
  return list + "]";
}

// Gain and offset are listed for every column even when no calibration was performed; result and
// meaning appear only when one was.
std::string CalibrationText(const RecordingInfo& info) {
  std::vector<std::size_t> columns(info.channels.size());
  for (std::size_t column = 0; column < columns.size(); ++column) columns[column] = column;
  const std::string gains = JsonList(columns, [&](std::size_t column) { return ShortestText(CorrectionOf(info, column).first); });
  const std::string offsets = JsonList(columns, [&](std::size_t column) { return ShortestText(CorrectionOf(info, column).second); });
  std::string text = "{\"performed\": " + Bool(info.calibration.has_value());
  if (info.calibration) {
    text += ", \"result\": " + IntegerText(*info.calibration) + ", \"meaning\": " + JsonString(ResultText(*info.calibration));
  }
  return text + ", \"gain\": " + gains + ", \"offset\": " + offsets + "}";
}

std::string GapsText(const std::vector<Gap>& gaps) {
  return JsonList(gaps, [](const Gap& gap) {
    return "{\"first_set\": " + IntegerText(static_cast<std::int64_t>(gap.firstSet)) +
           ", \"length\": " + IntegerText(static_cast<std::int64_t>(gap.length)) + ", \"estimated\": " + Bool(gap.estimated) +
           ", \"cause\": " + JsonString(GapCauseName(gap.cause)) + "}";
  });
}

std::string NumberOrNull(std::optional<double> value) { return value ? ShortestText(*value) : "null"; }

// One number when every column has it, else one per column.
std::string ScaleText(const std::vector<double>& scale) {
  // No scale counts as 1. {0.5, 0.5} gives the number 0.5 and {0.5, 0.25} the list [0.5, 0.25], so
  // a reader must accept both forms.
  if (scale.empty()) return "1";
  bool same = true;
  for (double value : scale) same = same && value == scale.front();
  if (same) return ShortestText(scale.front());
  return JsonList(scale, [](double value) { return ShortestText(value); });
}

template <typename Text>
std::string PerColumn(const RecordingInfo& info, Text text) {
  // Passes column positions rather than channel numbers: channels 4 and 7 are columns 0 and 1. The
  // list therefore has one entry per channel, in the order of info.channels.
  std::vector<std::size_t> columns(info.channels.size());
  for (std::size_t column = 0; column < columns.size(); ++column) columns[column] = column;
  return JsonList(columns, text);
}

std::string ClippingText(const SideFileState& state) {
  // An empty list means there are no counts, which null keeps apart from counts of 0; it decides
  // for both fields. In the lists, a negative first set is written as null for its column.
  if (state.clipped.empty()) return "  \"clipped_samples\": null,\n  \"first_clipped_set\": null,\n";
  return "  \"clipped_samples\": " +
         JsonList(state.clipped, [](std::uint64_t count) { return IntegerText(static_cast<std::int64_t>(count)); }) +
         ",\n  \"first_clipped_set\": " +
         JsonList(state.firstClipped, [](std::int64_t set) { return set < 0 ? std::string("null") : IntegerText(set); }) +
         ",\n";
}

std::string MetaText(const RecordingInfo& info) {
  std::string text = "{";
  for (const auto& [key, value] : info.meta) {
    if (text.size() > 1) text += ", ";
    text += JsonString(key) + ": " + JsonString(value);
  }
  return text + "}";
}

std::string Int(std::int64_t value) { return IntegerText(value); }
// Counts of sets stay within 2^63 - 1, so the cast to signed keeps the value.
std::string Row(std::uint64_t value) { return IntegerText(static_cast<std::int64_t>(value)); }

// The timeline's tables and the recording the file belongs to.
std::string RecordingText(const RecordingInfo& info, const SideFileState& state) {
  // Collects lines of the outer object, the last with its comma, so the caller must add another
  // field after them.
  std::string text;
  text += "  \"recording_id\": " + JsonString(info.recordingId) + ",\n";
  text += "  \"reference_time_ns\": " + Int(info.referenceTimeNs) + ",\n";
  text += "  \"source_id\": " + JsonString(info.sourceId) + ",\n";
  text += "  \"sources\": " + JsonList(info.sourceIds, [](const std::string& id) { return JsonString(id); }) + ",\n";
  if (info.part) {
    text += "  \"part\": {\"index\": " + Int(info.part->index) + ", \"first_row\": " + Row(info.part->firstRow) +
            ", \"seconds\": " + ShortestText(info.part->seconds) + "},\n";
  } else {
    text += "  \"part\": null,\n";
  }
  text += "  \"measured\": {";
  for (std::size_t at = 0; at < info.measuredFacts.size(); ++at) {
    // There may be fewer values than fact names: the rest become NaN. JSON has no NaN or infinity,
    // so these are written as null; two facts with one finite value give a number and a null.
    const double value = at < state.measured.size() ? state.measured[at] : std::nan("");
    text += std::string(at == 0 ? "" : ", ") + JsonString(info.measuredFacts[at]) + ": " +
            (std::isfinite(value) ? ShortestText(value) : "null");
  }
  text += "},\n";
  // Empty tables for a state that has none, so that each key is still written, as [].
  static const std::vector<TimeRow> kNoTimes;
  static const std::vector<Segment> kNoSegments;
  static const std::vector<ClockRow> kNoClock;
  text += "  \"time\": " + JsonList(state.timeRows ? *state.timeRows : kNoTimes, [](const TimeRow& row) {
            return "[" + Row(row.row) + ", " + Int(row.timeNs) + "]";
          }) + ",\n";
  text += "  \"segments\": " + JsonList(state.segments ? *state.segments : kNoSegments, [](const Segment& segment) {
            return "{\"first_set\": " + Row(segment.firstRow) + ", \"stream_set\": " + Int(segment.streamSet) +
                   ", \"stream_id\": " + JsonString(StreamIdHex(segment.streamId)) + ", \"time_ns\": " +
                   Int(segment.timeNs) + "}";
          }) + ",\n";
  text += "  \"clock\": " + JsonList(state.clockRows ? *state.clockRows : kNoClock, [](const ClockRow& clock) {
            return "{\"first_set\": " + Row(clock.firstRow) + ", \"synchronised\": " + Bool(clock.synchronised) +
                   ", \"estimated_error_ns\": " + Int(clock.estimatedErrorNs) + ", \"maximum_error_ns\": " +
                   Int(clock.maximumErrorNs) + ", \"clock_steps\": " + Row(clock.steps) + ", \"last_step_ns\": " +
                   Int(clock.lastStepNs) + "}";
          }) + ",\n";
  return text;
}

}  // namespace

std::string StreamIdHex(std::uint64_t streamId) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string text(16, '0');
  // Fills from the last digit to the first, four bits at a time, over a text of zeros, so small
  // ids keep their width: 255 becomes 00000000000000ff.
  for (int digit = 15; digit >= 0; --digit, streamId >>= 4) text[static_cast<std::size_t>(digit)] = kHex[streamId & 0xF];
  return text;
}

std::string IsoTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor goes to the earlier second, also before 1970, so the fraction below is never negative:
  // half a second before the epoch is second -1 plus 500,000 microseconds.
  const auto whole = floor<seconds>(when);
  const std::time_t seconds = system_clock::to_time_t(whole);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string fraction = IntegerText(duration_cast<microseconds>(when - whole).count());
  // Pads to six digits, so 42 microseconds give .000042. The fraction is at most 999,999, so the
  // subtraction cannot fall below zero; finer digits are cut.
  return std::string(text, length) + "." + std::string(6 - fraction.size(), '0') + fraction + "Z";
}

std::int64_t EpochNanoseconds(std::chrono::system_clock::time_point when) {
  // Not cut to microseconds as in IsoTime, so start_time_ns can be finer than start_time.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

// Bytes from 0x80 up pass unchanged, so UTF-8 text stays as it is, and the caller must supply
// valid UTF-8 to get valid JSON.
std::string JsonString(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      constexpr char kHex[] = "0123456789abcdef";
      quoted += "\\u00";
      quoted += kHex[(c >> 4) & 0xF];
      quoted += kHex[c & 0xF];
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string SideFileText(const RecordingInfo& info, const SideFileState& state) {
  std::uint64_t lostSets = 0;
  // Adds estimated gaps as well as exact ones.
  for (const Gap& gap : state.gaps) lostSets += gap.length;
  const auto& start = info.startTime;
  std::string text = "{\n";
  text += "  \"format_version\": " + IntegerText(kFormatVersion) + ",\n";
  text += "  \"format\": " + JsonString(state.format) + ",\n";
  text += "  \"scale\": " + ScaleText(state.scale) + ",\n";
  text += "  \"channels\": " + JsonList(info.channels, [](int channel) { return IntegerText(channel); }) + ",\n";
  text += "  \"range_volts\": " + NumberOrNull(CommonRange(info)) + ",\n";
  text += "  \"ranges_volts\": " + PerColumn(info, [&](std::size_t c) { return ShortestText(RangeOf(info, c)); }) + ",\n";
  text += "  \"names\": " + PerColumn(info, [&](std::size_t c) { return JsonString(NameOf(info, c)); }) + ",\n";
  text += "  \"units\": " + PerColumn(info, [&](std::size_t c) { return JsonString(UnitOf(info, c)); }) + ",\n";
  text += "  \"scales\": " + PerColumn(info, [&](std::size_t c) {
            const ChannelScale scale = ScaleOf(info, c);
            return "[" + ShortestText(scale.factor) + ", " + ShortestText(scale.offset) + "]";
          }) + ",\n";
  text += "  \"reference_clock\": " + JsonString(info.referenceClock) + ",\n";
  text += "  \"coupling\": " + JsonString(info.coupling) + ",\n";
  text += "  \"requested_rate\": " + ShortestText(info.requestedRate) + ",\n";
  text += "  \"sample_rate\": " + ShortestText(info.achievedRate) + ",\n";
  text += "  \"calibration\": " + CalibrationText(info) + ",\n";
  text += "  \"start_time\": " + (start ? JsonString(IsoTime(*start)) : "null") + ",\n";
  text += "  \"start_time_ns\": " + (start ? IntegerText(EpochNanoseconds(*start)) : "null") + ",\n";
  text += "  \"sets_written\": " + IntegerText(static_cast<std::int64_t>(state.setsWritten)) + ",\n";
  text += "  \"complete\": " + Bool(state.complete) + ",\n";
  if (!state.end.empty()) text += "  \"end\": " + JsonString(state.end) + ",\n";
  text += "  \"gaps\": " + GapsText(state.gaps) + ",\n";
  text += RecordingText(info, state);
  text += "  \"lost_sets\": " + IntegerText(static_cast<std::int64_t>(lostSets)) + ",\n";
  const ClockSteps& steps = state.clockSteps;
  text += "  \"clock_steps\": " + IntegerText(static_cast<std::int64_t>(steps.count)) + ",\n";
  text += "  \"last_clock_step\": " +
          (steps.lastRow ? "{\"row\": " + IntegerText(static_cast<std::int64_t>(*steps.lastRow)) +
                               ", \"size_ns\": " + IntegerText(steps.lastSizeNs) + "}"
                         : std::string("null")) +
          ",\n";
  text += ClippingText(state);
  text += "  \"meta\": " + MetaText(info) + ",\n";
  text += "  \"comment\": " + (info.comment ? JsonString(*info.comment) : "null") + ",\n";
  text += "  \"device\": " + JsonString(info.device) + ",\n";
  text += "  \"device_index\": " + IntegerText(info.deviceIndex) + ",\n";
  text += "  \"virtual_device\": " + Bool(info.simulated) + ",\n";
  // The last field unless remote facts follow, so the comma depends on them.
  text += "  \"library_version\": " + JsonString(info.libraryVersion) + (info.remote ? ",\n" : "\n");
  if (const std::optional<RemoteFacts>& remote = info.remote) {
    text += "  \"source\": {\"id\": " + JsonString(remote->source) + ", \"endpoint\": " + JsonString(remote->endpoint) +
            ", \"stream_id\": " + JsonString(remote->streamId) + ", \"clock\": {\"synchronised\": " +
            Bool(remote->clockSynchronised) + ", \"estimated_error_ns\": " + IntegerText(remote->clockEstimatedErrorNs) +
            ", \"maximum_error_ns\": " + IntegerText(remote->clockMaximumErrorNs) + "}}\n";
  }
  text += "}\n";
  return text;
}

void ReplaceFile(const std::string& path, const std::string& text, bool replace) {
  // Declared outside the try block so that the handler can see whether a working file was created
  // and remove it.
  std::string fresh;
  try {
    OutputFile file(CreateWorkingFile(path, fresh), fresh);
    file.WriteText(text);
    // Closed before the move, so that the file gets its final name only once its text is written.
    file.Close();
    MoveIntoPlace(fresh, path, replace);
  } catch (const std::system_error& error) {
    if (!fresh.empty()) ::unlink(fresh.c_str());
    // Keeps the error code but names the file the caller asked for, not the working file.
    throw std::system_error(error.code(), "cannot write to " + path);
  }
}

}  // namespace orvex::tool
