/*
 * Carries the format-independent half of a recording writer: it keeps incoming blocks on the
 * stream's timeline, fills lost rows, counts clipped values and keeps a side file in step, while
 * derived classes store the samples through virtual hooks. Start comes first, then Append for the
 * blocks, then Finish; notes on time, segments and clock steps collect in lists in between. Append
 * drives the rest, ending in a timed flush that rewrites the side file when its contents have
 * fallen behind. The steps share one position, setsAppended_, the next row to write. Free
 * functions supply channel defaults and choose a format.
 */
#include "sample_writer.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

#include "csv_writer.h"
#include "file_creation.h"
#include "hdf5_writer.h"
#include "number_text.h"
#include "raw_writer.h"
#include "side_file.h"
#include "sound_file_writer.h"

namespace orvex::tool {

namespace {

// Lost sets are written in pieces of at most this many rows.
constexpr std::uint64_t kFillPiece = 1 << 16;
// The side file is brought up to date for new rows of the time and clock tables at most this
// often (gaps, segments, clipping and clock steps at the next flush).
constexpr std::chrono::seconds kTablesInterval{5};

}  // namespace

// Each of the 16 random bytes gives two digits, high half first, so 0x0A becomes "0a" and leading
// zeros keep the id at 32 characters.
std::string NewRecordingId() {
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    throw std::system_error(errno, std::generic_category(), "cannot make a recording id");
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char byte : bytes) {
    id += kHex[byte >> 4];
    id += kHex[byte & 0xF];
  }
  return id;
}

std::pair<float, float> CorrectionOf(const RecordingInfo& info, std::size_t column) {
  if (column < info.corrections.size()) return info.corrections[column];
  return {1.0f, 0.0f};
}

double RangeOf(const RecordingInfo& info, std::size_t column) {
  const float volts = column < info.rangesVolts.size() ? info.rangesVolts[column] : info.rangeVolts;
  return std::stod(ShortestText(volts));
}

// Exact comparison is enough, since equal floats go through the same text to the same double. A
// column without an entry of its own counts with rangeVolts.
std::optional<double> CommonRange(const RecordingInfo& info) {
  const double first = RangeOf(info, 0);
  for (std::size_t column = 1; column < info.channels.size(); ++column) {
    if (RangeOf(info, column) != first) return std::nullopt;
  }
  return first;
}

std::string NameOf(const RecordingInfo& info, std::size_t column) {
  if (column < info.names.size() && !info.names[column].empty()) return info.names[column];
  // With channels {2, 5}, column 1 is called "ch5": the default takes the channel's number and
  // falls back on the column only past the end of the channel list.
  return "ch" + IntegerText(column < info.channels.size() ? info.channels[column] : static_cast<int>(column));
}

std::string UnitOf(const RecordingInfo& info, std::size_t column) {
  if (column < info.units.size() && !info.units[column].empty()) return info.units[column];
  return "V";
}

ChannelScale ScaleOf(const RecordingInfo& info, std::size_t column) {
  return column < info.scales.size() ? info.scales[column] : ChannelScale{};
}

ClipCount CountClipped(const float* values, std::size_t count, FullScale levels) {
  // One pass of comparisons the compiler vectorises; the first is looked for only when there is
  // one (NaN, a lost set, compares false both ways).
  // Counted side by side, so that the compiler vectorises at -O2 too; a lane counts at most a
  // sixteenth of a block.
  constexpr std::size_t kLanes = 16;
  std::uint32_t lanes[kLanes] = {};
  std::size_t i = 0;
  // Full rounds of 16 only: with 35 values this covers 32 and leaves i at 32, so that the tail
  // loop below takes the last three.
  for (; i + kLanes <= count; i += kLanes) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      // The bitwise | joins both comparisons without a branch, so each value adds 0 or 1 to its
      // lane, and 1 even if it meets both levels.
      lanes[lane] += (values[i + lane] <= levels.low) | (values[i + lane] >= levels.high);
    }
  }
  std::uint64_t clipped = 0;
  for (std::uint32_t lane : lanes) clipped += lane;
  for (; i < count; ++i) clipped += (values[i] <= levels.low) | (values[i] >= levels.high);
  ClipCount result{clipped, -1};
  // A new i starts again at 0, because the first hit may lie anywhere in the run; the scan stops
  // there, and is skipped when nothing clipped.
  for (std::size_t i = 0; clipped > 0 && i < count; ++i) {
    if (values[i] <= levels.low || values[i] >= levels.high) {
      result.first = static_cast<std::int64_t>(i);
      break;
    }
  }
  return result;
}

const char* GapCauseName(GapCause cause) {
  switch (cause) {
    case GapCause::kHost: return "host";
    case GapCause::kDevice: return "device";
    case GapCause::kNetwork: return "network";
  }
  return "?";
}

std::string GapCauseNames() {
  std::string names;
  // The order here must stay that of the enum's values, so that value 1 finds its name, "device",
  // in second place.
  for (GapCause cause : {GapCause::kHost, GapCause::kDevice, GapCause::kNetwork}) {
    if (!names.empty()) names += ',';
    names += GapCauseName(cause);
  }
  return names;
}

SampleWriter::SampleWriter(std::string path, const RecordingInfo& info, std::string sidePath, bool replaceSideFile)
    : info_(info), path_(std::move(path)), sidePath_(std::move(sidePath)), replaceSideFile_(replaceSideFile) {
  // With levels given, the three vectors get one entry per channel and share the column index.
  // Without them clipped_ stays empty, which turns the loop in CountClipping into a no-op.
  if (!info_.fullScale.empty()) {
    info_.fullScale.resize(info_.channels.size());
    clipped_.assign(info_.channels.size(), 0);
    firstClipped_.assign(info_.channels.size(), -1);
  }
}

void SampleWriter::Start(std::chrono::system_clock::time_point startTime) {
  // Set before Begin so that the format can read it from info_. KeepCurrent also takes its
  // presence as the sign that the side file may be rewritten.
  info_.startTime = startTime;
  Begin();
  WriteSideFile(nullptr);
}

void SampleWriter::Append(const SampleBlock& block, std::uint64_t firstSet, std::uint64_t estimatedSets,
                          GapCause exactCause) {
  // The first test keeps the unsigned subtraction in the second from wrapping. Together they
  // ensure that the estimated sets fit into the space between the last row and this block.
  if (firstSet < setsAppended_ || firstSet - setsAppended_ < estimatedSets) {
    throw std::logic_error("a block overlaps the sets already written");
  }
  // With 80 sets appended, firstSet 100 and 5 estimated, exact is 15: rows 80 to 94 become the
  // exact gap and 95 to 99 the estimated one. Fill advances setsAppended_, so it equals firstSet
  // when the block is written.
  if (const std::uint64_t exact = firstSet - setsAppended_ - estimatedSets; exact > 0) Fill(exact, false, exactCause);
  if (estimatedSets > 0) Fill(estimatedSets, true, GapCause::kDevice);
  if (block.sets > 0) {
    CountClipping(block, setsAppended_);
    WriteSets(block.data, block.stride, block.sets);
    setsAppended_ += block.sets;
  }
  KeepCurrent();
}

void SampleWriter::KeepCurrent() {
  const auto now = std::chrono::steady_clock::now();
  // The interval is tested before any other work, so calling this for every block or while waiting
  // is cheap.
  if (now - lastFlush_ < kFlushInterval) return;
  lastFlush_ = now;
  FlushSamples();
  // Only once the side file exists (Start); a killed recording then still lists its gaps, its
  // clock steps and its clipping.
  const bool changed = gapsInSideFile_ != gaps_.size() || !clockStepsInSideFile_ ||
                       clippingInSideFile_ != clippingChanges_ || segmentsInSideFile_ != segments_.size();
  // The sum of both sizes serves as one mark, which works because the two tables only grow.
  const bool tablesGrew = tablesInSideFile_ != timeRows_.size() + clockRows_.size() && now - lastSideFile_ >= kTablesInterval;
  if ((changed || tablesGrew) && info_.startTime) WriteSideFile(nullptr);
}

void SampleWriter::SetMeasuredFact(const std::string& name, double value) {
  // Resizing keeps facts set earlier and gives NaN to the new entries; the index found below then
  // lies within measured_.
  measured_.resize(info_.measuredFacts.size(), std::numeric_limits<double>::quiet_NaN());
  const auto at = std::find(info_.measuredFacts.begin(), info_.measuredFacts.end(), name);
  if (at == info_.measuredFacts.end()) throw std::logic_error("the measured fact " + name + " was not named at the start");
  measured_[static_cast<std::size_t>(at - info_.measuredFacts.begin())] = value;
}

// Pads a copy, so the result has one entry per named fact even when SetMeasuredFact was not
// called.
std::vector<double> SampleWriter::MeasuredFacts() const {
  std::vector<double> values = measured_;
  values.resize(info_.measuredFacts.size(), std::numeric_limits<double>::quiet_NaN());
  return values;
}

// The row is kept here for the side file and then passed to the hook, for a format that stores the
// table itself; segments and clock rows go the same way.
void SampleWriter::NoteTime(const TimeRow& row) {
  timeRows_.push_back(row);
  NoteTimeRow(row);
}

void SampleWriter::NoteSegment(const Segment& segment) {
  segments_.push_back(segment);
  NoteSegmentRow(segment);
}

void SampleWriter::NoteClock(const ClockRow& clock) {
  clockRows_.push_back(clock);
  NoteClockRow(clock);
}

void SampleWriter::CountClipping(const SampleBlock& block, std::uint64_t firstRow) {
  bool any = false;
  for (std::size_t column = 0; column < clipped_.size(); ++column) {
    const ClipCount count = CountClipped(block.data + column * block.stride, block.sets, info_.fullScale[column]);
    if (count.count == 0) continue;
    any = true;
    clipped_[column] += count.count;
    // The index within the block becomes a row of the file: a block starting at row 1000 whose
    // first hit is at 7 gives 1007. Later blocks leave it alone, since only -1 is replaced.
    if (firstClipped_[column] < 0) firstClipped_[column] = static_cast<std::int64_t>(firstRow) + count.first;
  }
  if (any) ++clippingChanges_;
}

void SampleWriter::Fill(std::uint64_t sets, bool estimated, GapCause cause) {
  // Taken before the loop below moves setsAppended_, so the gap starts at its first lost row.
  const Gap gap{setsAppended_, sets, estimated, cause};
  gaps_.push_back(gap);
  (estimated ? estimatedGapSets_ : exactGapSets_) += sets;
  NoteGap(gap);
  const std::size_t piece = static_cast<std::size_t>(std::min(sets, kFillPiece));
  // One buffer of equal values serves all pieces. For 150000 lost sets the pieces are 65536, 65536
  // and 18928 rows; the stride stays at the full piece, so the last one reads only the start of
  // each channel's run.
  const std::vector<float> fill(piece * info_.channels.size(), FillValue());
  for (std::uint64_t left = sets; left > 0;) {
    const std::size_t rows = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece));
    WriteSets(fill.data(), piece, rows);
    setsAppended_ += rows;
    left -= rows;
  }
}

float SampleWriter::FillValue() const { return std::numeric_limits<float>::quiet_NaN(); }

// The side file is written even if closing the samples failed, and then carries that error as the
// reason for an incomplete recording. The first failure wins: one from the side file is rethrown
// only if closing succeeded.
void SampleWriter::Finish(const RecordingEnd& end) {
  RecordingEnd described = end;
  std::exception_ptr failure;
  try {
    CloseSamples(end);
  } catch (const std::exception& error) {
    failure = std::current_exception();
    described = {false, error.what()};
  }
  try {
    WriteSideFile(&described);
  } catch (const std::exception&) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

std::vector<std::string> SampleWriter::Files() const {
  if (sidePath_.empty()) return {path_};
  return {path_, sidePath_};
}

// The count is a running total that replaces the previous one, and only the latest step's row and
// size are kept. Clearing the flag makes the next due KeepCurrent rewrite the side file.
void SampleWriter::NoteClockStep(std::uint64_t steps, std::uint64_t row, std::int64_t sizeNs) {
  clockSteps_ = ClockSteps{steps, row, sizeNs};
  clockStepsInSideFile_ = false;
}

void SampleWriter::WriteSideFile(const RecordingEnd* end) {
  if (sidePath_.empty()) return;
  SideFileState state;
  state.format = SampleFormat();
  for (std::size_t column = 0; column < info_.channels.size(); ++column) state.scale.push_back(Scale(column));
  state.gaps = gaps_;
  // The tables are lent by pointer rather than copied; state lives only within this call, so the
  // members outlast it.
  state.timeRows = &timeRows_;
  state.segments = &segments_;
  state.clockRows = &clockRows_;
  state.measured = MeasuredFacts();
  state.clockSteps = clockSteps_;
  state.setsWritten = SetsWritten();
  state.clipped = clipped_;
  state.firstClipped = firstClipped_;
  if (end) {
    state.complete = end->complete;
    state.end = end->text;
  }
  ReplaceFile(sidePath_, SideFileText(info_, state), replaceSideFile_);
  // From the first version on, the side file is the recording's own.
  replaceSideFile_ = true;
  // These marks move only after ReplaceFile has returned. If it throws, they still describe the
  // earlier version, and a later KeepCurrent sees the difference again.
  gapsInSideFile_ = gaps_.size();
  segmentsInSideFile_ = segments_.size();
  tablesInSideFile_ = timeRows_.size() + clockRows_.size();
  lastSideFile_ = std::chrono::steady_clock::now();
  clippingInSideFile_ = clippingChanges_;
  clockStepsInSideFile_ = true;
}

std::optional<FileFormat> FormatFromPath(const std::string& path) {
  if (path == "-") return FileFormat::kCsv;
  std::size_t dot = path.find_last_of('.');
  std::size_t slash = path.find_last_of('/');
  // A dot before the last slash belongs to a directory: "runs.d/take" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
  std::string extension = path.substr(dot + 1);
  std::ranges::transform(extension, extension.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == "csv") return FileFormat::kCsv;
  if (extension == "wav") return FileFormat::kWav;
  if (extension == "flac") return FileFormat::kFlac;
  if (extension == "h5" || extension == "hdf5") return FileFormat::kHdf5;
  if (extension == "raw" || extension == "f32" || extension == "bin") return FileFormat::kRaw;
  return std::nullopt;
}

std::optional<FileFormat> FormatFromName(const std::string& name) {
  for (FileFormat format : {FileFormat::kCsv, FileFormat::kWav, FileFormat::kFlac, FileFormat::kHdf5, FileFormat::kRaw}) {
    if (name == FormatName(format)) return format;
  }
  return std::nullopt;
}

const char* FormatName(FileFormat format) {
  switch (format) {
    case FileFormat::kCsv: return "csv";
    case FileFormat::kWav: return "wav";
    case FileFormat::kFlac: return "flac";
    case FileFormat::kHdf5: return "hdf5";
    case FileFormat::kRaw: return "raw";
  }
  return "?";
}

bool HasSideFile(FileFormat format) {
  return format == FileFormat::kWav || format == FileFormat::kFlac || format == FileFormat::kRaw;
}

std::string SideFilePath(FileFormat format, const std::string& path) {
  if (!HasSideFile(format)) return {};
  const OutputKind kind = OutputKindOf(path);
  // A FIFO is the exception among outputs written as given.
  if (IsWrittenAsGiven(kind) && kind != OutputKind::kFifo) return {};
  return path + ".json";
}

std::string FormatLimitProblem(FileFormat format, double rate, std::optional<std::uint64_t> sets) {
  if (format == FileFormat::kFlac) return SoundFileWriter::FlacLimitProblem(rate, sets);
  return {};
}

std::unique_ptr<SampleWriter> MakeWriter(FileFormat format, const std::string& path,
                                         const RecordingInfo& info, bool replace) {
  switch (format) {
    case FileFormat::kCsv: return std::make_unique<CsvWriter>(path, info, replace);
    case FileFormat::kWav: return std::make_unique<SoundFileWriter>(path, info, replace, SoundFileWriter::kWav);
    case FileFormat::kFlac: return std::make_unique<SoundFileWriter>(path, info, replace, SoundFileWriter::kFlac);
    case FileFormat::kHdf5: return std::make_unique<Hdf5Writer>(path, info, replace);
    case FileFormat::kRaw: return std::make_unique<RawWriter>(path, info, replace);
  }
  return nullptr;
}

// Stride may exceed sets, and out must hold sets x channels floats. With 2 channels, stride 4 and
// 3 sets, the values are read from 0, 4, 1, 5, 2, 6.
void Interleave(const float* data, std::size_t stride, std::size_t sets, std::size_t channels, float* out) {
  // Walk the output in order: the stores stay sequential, the loads come from `channels` streams.
  for (std::size_t set = 0; set < sets; ++set) {
    for (std::size_t channel = 0; channel < channels; ++channel) {
      *out++ = data[channel * stride + set];
    }
  }
}

}  // namespace orvex::tool
