// The file formats a recording can be written in, behind one interface. A writer receives blocks
// as GetAi hands them out (one run of floats per channel, channels in ascending order), each with
// the number of its first set in the stream, and lays them out in its format on the stream's
// timeline: row n of the file is set n of the stream. Sets lost between blocks are filled (NaN,
// or code 0 in the audio formats) and listed as gaps.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvex::tool {

enum class FileFormat { kCsv, kWav, kFlac, kHdf5, kRaw };

// A channel's linear scale to its unit: value = volts x factor + offset.
struct ChannelScale {
  double factor = 1.0;
  double offset = 0.0;
  bool operator==(const ChannelScale&) const = default;
};

// The volts the smallest and the largest code decode to on a channel (GetAiFullScale): a value
// at or below `low`, or at or above `high`, was clipped.
struct FullScale {
  float low = 0.0f;
  float high = 0.0f;
};

// A recording of a remote source (orvex acquire --from): which source of which server, its
// stream, and the serving host's clock as it stood when the recording began.
struct RemoteFacts {
  std::string source;    // "lab1/0"
  std::string endpoint;  // "tcp://lab1:5710"
  std::string streamId;  // 16 hex digits
  bool clockSynchronised = false;
  std::int64_t clockEstimatedErrorNs = 0;
  std::int64_t clockMaximumErrorNs = 0;
};

// Steps of the system clock (set by hand, stepped by NTP) that the stamps took on during the
// recording (GetAiClockSteps): how many, and the row of the first block stamped after the last
// one with how far it moved the clock.
struct ClockSteps {
  std::uint64_t count = 0;
  std::optional<std::uint64_t> lastRow;
  std::int64_t lastSizeNs = 0;
};

// The timeline's tables, which tell a source's time as it went rather than by one rate.
//
// A row of the time table: a block's first row and that set's stamp (GetAiStamped's timeNs, as
// the source gave it, ns since 1970 on its host's clock). A source keeps one about every second,
// at the start of every segment, after every gap and after a step of the clock.
struct TimeRow {
  std::uint64_t row = 0;
  std::int64_t timeNs = 0;
};

// A segment: a run of rows from one stream of the source. A remote source whose server restarted
// (or whose stream changed) goes on in a new segment right after the last row of the one before;
// only the time table tells how much time passed between them.
struct Segment {
  std::uint64_t firstRow = 0;
  std::int64_t streamSet = 0;     // the number its first row had in its stream
  std::uint64_t streamId = 0;     // the network stream's id; 0 for a local device
  std::int64_t timeNs = 0;        // the stamp of its first row
};

// How the clock the stamps are on stood from `firstRow` on: the host's (the serving host's for a
// remote source) as the kernel tells it (adjtimex), and the steps the stamps took on so far.
struct ClockRow {
  std::uint64_t firstRow = 0;
  bool synchronised = false;
  std::int64_t estimatedErrorNs = 0;
  std::int64_t maximumErrorNs = 0;
  std::uint64_t steps = 0;
  std::int64_t lastStepNs = 0;
  // Whether two reports say the same of the clock.
  bool SameState(const ClockRow& other) const {
    return synchronised == other.synchronised && estimatedErrorNs == other.estimatedErrorNs &&
           maximumErrorNs == other.maximumErrorNs && steps == other.steps && lastStepNs == other.lastStepNs;
  }
};

// A file of a recording split by time (--split): which part it is and where it lies.
struct PartFacts {
  int index = 0;                   // 0, 1, ...
  std::uint64_t firstRow = 0;      // the recording's row that is this file's row 0
  double seconds = 0.0;            // the length of a part
};

// What a recording is, as far as the files describe it.
struct RecordingInfo {
  std::vector<int> channels;         // ascending
  float rangeVolts = 10.0f;          // every channel's range, unless `rangesVolts` gives them
  std::vector<float> rangesVolts;    // each channel's range, in column order; empty: rangeVolts
  // In column order; empty (or an empty entry): the defaults "chN", "V" and 1, 0.
  std::vector<std::string> names;
  std::vector<std::string> units;
  std::vector<ChannelScale> scales;
  // Each channel's full-scale levels, in column order; empty: clipping is not counted (the
  // source does not tell them), and the files say nothing of it.
  std::vector<FullScale> fullScale;
  std::string referenceClock = "internal";  // the device's: "internal", or "external:HZ"
  std::vector<std::pair<std::string, std::string>> meta;  // --meta, in the order given
  std::optional<std::string> comment;
  bool csvHeader = false;            // CSV begins with `#` lines of these facts
  std::string coupling = "dc";
  double requestedRate = 0.0;
  double achievedRate = 0.0;         // sets per second per channel
  std::optional<int> calibration;    // CalibrateAi's answer; empty when not calibrated
  // Each channel's gain and offset as the library applies them, in column order; empty: gain 1
  // and offset 0 for every channel.
  std::vector<std::pair<float, float>> corrections;
  std::optional<std::uint64_t> plannedSets;  // empty: until stopped
  std::string device;                // "virtual device 0", "04b4:1004 at bus/address 001/004"
  int deviceIndex = 0;
  bool simulated = false;
  std::string libraryVersion;
  // When set 0 was sampled; known from the first block on.
  std::optional<std::chrono::system_clock::time_point> startTime;
  std::optional<RemoteFacts> remote;  // of a recording of a remote source
  // The recording this file belongs to: its id (32 hex digits, the same in every file of it), the
  // instant its times count from (CLOCK_REALTIME when it began, ns since 1970), this source's id
  // ("device0", or a remote source's "lab1/0") and every source's, in the order given.
  std::string recordingId;
  std::int64_t referenceTimeNs = 0;
  std::string sourceId;
  std::vector<std::string> sourceIds;
  std::optional<PartFacts> part;  // with --split
  // Facts measured while recording and known only at its end (a number each, such as the offset
  // between two sources that one signal reaches): named here before the files are made, so
  // that HDF5 creates their attributes before SWMR starts (NaN until SetMeasuredFact).
  std::vector<std::string> measuredFacts;
};

// 32 random hex digits: a recording's id.
std::string NewRecordingId();

// The gain and offset of the channel in column `column`.
std::pair<float, float> CorrectionOf(const RecordingInfo& info, std::size_t column);

// The range of the channel in column `column`, as the decimal people write it (0.1, not the
// float's 0.100000001).
double RangeOf(const RecordingInfo& info, std::size_t column);
// The range every channel has, or empty when they differ.
std::optional<double> CommonRange(const RecordingInfo& info);
// The name, unit and scale of the channel in column `column`, defaults filled in.
std::string NameOf(const RecordingInfo& info, std::size_t column);
std::string UnitOf(const RecordingInfo& info, std::size_t column);
ChannelScale ScaleOf(const RecordingInfo& info, std::size_t column);

// The version of the files' layout: HDF5's root attribute and the side file's field
// `format_version`. A reader takes every version up to its own.
constexpr int kFormatVersion = 2;

// Where the sets of a gap were lost: on this host (overwritten in the library's rings, emptied,
// in failed transfers), in the device (its FIFO dropped them), or between hosts. The values are
// those of HDF5's /gaps column `cause`.
enum class GapCause : std::int64_t { kHost = 0, kDevice = 1, kNetwork = 2 };
// "host", "device", "network".
const char* GapCauseName(GapCause cause);
// The names in the order of their values: "host,device,network".
std::string GapCauseNames();

// Sets lost between two blocks: the first of them, how many, whether the count is an estimate
// (sets the device dropped, known from time) or exact (counted by set numbers), and where they
// were lost.
struct Gap {
  std::uint64_t firstSet = 0;
  std::uint64_t length = 0;
  bool estimated = false;
  GapCause cause = GapCause::kHost;
};

// A block as GetAi hands it out: channel c's values at data[c * stride + i], i < sets.
struct SampleBlock {
  const float* data = nullptr;
  std::size_t stride = 0;
  std::size_t sets = 0;
};

// How a recording ended, as its files tell.
struct RecordingEnd {
  // Every planned set recorded, or stopped on request when no length was planned.
  bool complete = true;
  std::string text;  // "all planned sets recorded", "stopped by Ctrl-C", the failure, ...
};

// How often the files are brought up to date for other readers while recording: the tool
// appends a block every 50 ms or so (and looks in while it waits for one), so every file is
// flushed at least twice a second.
constexpr std::chrono::milliseconds kFlushInterval{400};

class SampleWriter {
 public:
  // `sidePath`: where the side file goes, empty for none; an existing side file is replaced
  // only with `replaceSideFile` (--force).
  SampleWriter(std::string path, const RecordingInfo& info, std::string sidePath, bool replaceSideFile = false);
  virtual ~SampleWriter() = default;
  SampleWriter(const SampleWriter&) = delete;
  SampleWriter& operator=(const SampleWriter&) = delete;

  // Set 0 was sampled at `startTime`: writes what the files say before the samples (HDF5
  // attributes, the side file). Once, before the first Append.
  void Start(std::chrono::system_clock::time_point startTime);
  // Appends `block`, whose first set is set `firstSet` of the stream. The sets from the last
  // one appended to `firstSet` were lost: they are filled and listed as a gap, exact (lost where
  // `exactCause` says: on the host unless told), except the last `estimatedSets` of them
  // (dropped by the device), listed as a second, estimated gap.
  void Append(const SampleBlock& block, std::uint64_t firstSet, std::uint64_t estimatedSets = 0,
              GapCause exactCause = GapCause::kHost);
  // When kFlushInterval has passed since the last flush: makes every row appended so far
  // readable by other programs (written out, header sizes up to date; FLAC: every frame its
  // encoder has emitted) and, when gaps were added, rewrites the side file to list them. Append
  // calls it; the recording also calls it while it waits for a block.
  void KeepCurrent();
  // The stamps took on the `steps`-th step of the system clock from the block at `row` on; it
  // moved the clock by `sizeNs`. The files say so from their next update on.
  void NoteClockStep(std::uint64_t steps, std::uint64_t row, std::int64_t sizeNs);
  const ClockSteps& ClockStepsSoFar() const { return clockSteps_; }
  // Rows of the timeline's tables (their rows count in this file's rows). The side file and
  // HDF5 keep them; CSV does not.
  void NoteTime(const TimeRow& row);
  void NoteSegment(const Segment& segment);
  void NoteClock(const ClockRow& clock);
  const std::vector<TimeRow>& TimeRows() const { return timeRows_; }
  const std::vector<Segment>& Segments() const { return segments_; }
  const std::vector<ClockRow>& ClockRows() const { return clockRows_; }
  // The value of a fact RecordingInfo::measuredFacts names; the files keep it from Finish on
  // (HDF5 rewrites its attribute in place, the side file lists it in `measured`).
  void SetMeasuredFact(const std::string& name, double value);
  // Every measured fact, NaN where not set; in the order measuredFacts names them.
  std::vector<double> MeasuredFacts() const;
  // Completes the files for the sets they hold and closes them. A write that fails here (the
  // disk filled) still leaves complete files, which then say that the recording is incomplete
  // and why; the failure is thrown afterwards.
  void Finish(const RecordingEnd& end);

  // The most sets the format can hold, if it has a limit.
  virtual std::optional<std::uint64_t> MaxSets() const { return std::nullopt; }
  // The files written, for the final report; the side file last.
  std::vector<std::string> Files() const;

  // Rows handed to the format: sets appended and sets filled.
  std::uint64_t SetsAppended() const { return setsAppended_; }
  // Rows the file holds; after a failed write, those written before it.
  virtual std::uint64_t SetsWritten() const = 0;
  virtual std::uint64_t BytesWritten() const = 0;
  const std::vector<Gap>& Gaps() const { return gaps_; }
  // Whether clipping is counted (the recording's full-scale levels are known); then the
  // clipped samples of each column so far, and the row of its first clipped sample (-1: none).
  bool CountsClipping() const { return !info_.fullScale.empty(); }
  const std::vector<std::uint64_t>& Clipped() const { return clipped_; }
  const std::vector<std::int64_t>& FirstClipped() const { return firstClipped_; }
  std::uint64_t GapSets() const { return exactGapSets_ + estimatedGapSets_; }
  std::uint64_t ExactGapSets() const { return exactGapSets_; }
  std::uint64_t EstimatedGapSets() const { return estimatedGapSets_; }
  const std::string& Path() const { return path_; }
  const RecordingInfo& Info() const { return info_; }

 protected:
  // What the format writes once the start time is known.
  virtual void Begin() {}
  // Writes `sets` rows: channel c's values at data[c * stride + i].
  virtual void WriteSets(const float* data, std::size_t stride, std::size_t sets) = 0;
  // What fills the rows of lost sets.
  virtual float FillValue() const;
  // Writes out what waits in buffers and brings the header up to date (KeepCurrent).
  virtual void FlushSamples() {}
  // A gap was filled (HDF5 lists it in the file itself).
  virtual void NoteGap(const Gap&) {}
  // A row of a timeline table was added (HDF5 keeps them in the file itself).
  virtual void NoteTimeRow(const TimeRow&) {}
  virtual void NoteSegmentRow(const Segment&) {}
  virtual void NoteClockRow(const ClockRow&) {}
  // How many blocks have clipped so far: a writer that tells the counts compares it with the
  // value when it last told them.
  std::uint64_t ClippingChanges() const { return clippingChanges_; }
  // Writes what is buffered, completes the samples file (header sizes) and closes it; `end` is
  // how the recording ended, for a format that says so itself.
  virtual void CloseSamples(const RecordingEnd& end) = 0;
  // For the side file: how the samples are stored, and volts per unit of a stored value in
  // column `column`.
  virtual std::string SampleFormat() const { return {}; }
  virtual double Scale(std::size_t /*column*/) const { return 1.0; }

  RecordingInfo info_;

 private:
  void Fill(std::uint64_t sets, bool estimated, GapCause cause);
  // Counts the clipped values of a block whose first row is `firstRow`.
  void CountClipping(const SampleBlock& block, std::uint64_t firstRow);
  void WriteSideFile(const RecordingEnd* end);

  std::string path_;
  std::string sidePath_;
  bool replaceSideFile_;
  std::size_t gapsInSideFile_ = 0;
  std::chrono::steady_clock::time_point lastFlush_ = std::chrono::steady_clock::now();
  std::uint64_t setsAppended_ = 0;
  ClockSteps clockSteps_;
  bool clockStepsInSideFile_ = true;
  std::vector<Gap> gaps_;
  std::vector<TimeRow> timeRows_;
  std::vector<double> measured_;  // per measuredFacts
  std::vector<Segment> segments_;
  std::vector<ClockRow> clockRows_;
  // The tables' rows in the side file when it was last written, and when that was: time rows
  // alone bring it up to date at most every kTablesInterval.
  std::size_t tablesInSideFile_ = 0;
  std::size_t segmentsInSideFile_ = 0;
  std::chrono::steady_clock::time_point lastSideFile_ = std::chrono::steady_clock::now();
  std::uint64_t exactGapSets_ = 0;
  std::uint64_t estimatedGapSets_ = 0;
  std::vector<std::uint64_t> clipped_;
  std::vector<std::int64_t> firstClipped_;
  std::uint64_t clippingChanges_ = 0;  // blocks that clipped
  std::uint64_t clippingInSideFile_ = 0;
};

// Counts the values of one channel's run at or beyond its full scale: how many, and the index of
// the first (-1: none).
struct ClipCount {
  std::uint64_t count = 0;
  std::int64_t first = -1;
};
ClipCount CountClipped(const float* values, std::size_t count, FullScale levels);

// The format a file name implies by its extension (.csv, .wav, .flac, .h5/.hdf5, .raw/.f32/.bin);
// "-" gives CSV.
std::optional<FileFormat> FormatFromPath(const std::string& path);
// The format called `name` ("csv", "wav", "flac", "hdf5", "raw").
std::optional<FileFormat> FormatFromName(const std::string& name);
const char* FormatName(FileFormat format);
// Whether the format keeps a side file FILE.json beside the samples.
bool HasSideFile(FileFormat format);
// Where the side file of a recording to `path` in `format` goes: FILE.json, or empty for a format
// without one and for standard output and devices (a FIFO keeps one beside it).
std::string SideFilePath(FileFormat format, const std::string& path);
// What the format cannot hold of a recording at `rate` of `sets` (empty: until stopped): the
// problem in the words of an argument check, or empty.
std::string FormatLimitProblem(FileFormat format, double rate, std::optional<std::uint64_t> sets);

// Creates the writer and its file(s). An existing file is replaced only with `replace`.
std::unique_ptr<SampleWriter> MakeWriter(FileFormat format, const std::string& path,
                                         const RecordingInfo& info, bool replace);

// Copies channel-major blocks into sets (all channels of set 0, then set 1, ...).
void Interleave(const float* data, std::size_t stride, std::size_t sets, std::size_t channels, float* out);

}  // namespace orvex::tool
