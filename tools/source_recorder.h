// One source of a recording on its own thread: reads its blocks, places them on its timeline
// (row n is set n), keeps the timeline's tables (time, segments, clock) and writes the rows into
// the files of the recording, part after part.
//
// The time table is where the source's stamps are kept for anyone who places its rows in time:
// a row (the block's first row and GetAiStamped's stamp of it, unchanged) at the first block of
// every segment, then about once a second, after every gap and at every step of the clock.
// NoteTimeRow of the writer receives each (HDF5: /time; side files: "time").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "block_place.h"
#include "block_source.h"
#include "progress_bar.h"
#include "recording_files.h"
#include "sample_writer.h"

namespace orvex::tool {

// How a source's recording went, once it ended.
struct SourceOutcome {
  RecordingEnd end;
  bool formatFull = false;    // it stopped at the format's limit
  std::string ended;          // why the source ended on its own, when it did
  std::string failure;        // what failed, when something did
  bool closedPipe = false;    // standard output was closed by its reader
  SourceLosses losses;
  std::vector<Gap> gaps;      // in the recording's rows
  std::uint64_t rows = 0;     // rows recorded (gaps included)
  std::uint64_t written = 0;  // rows the files hold
  std::vector<std::uint64_t> clipped;
  std::vector<std::int64_t> firstClipped;  // recording rows, -1 none
  std::vector<std::string> files;          // every file written, each part's side file after it
  std::uint64_t segments = 0;
};

class SourceRecorder {
 public:
  // Source `index` of `files`, reading from `source`; `total` rows planned (empty: until
  // stopped). `say` writes a line beside the progress line (from this thread); `stopRequested`
  // tells when to stop; `lastToEnd` is called when it failed, so that the disk space held back
  // can be given back before its files are completed.
  SourceRecorder(std::size_t index, RecordingFiles& files, BlockSource& source, std::optional<std::uint64_t> total,
                 std::function<void(const std::string&)> say, std::function<void()> failed,
                 std::function<bool()> stopRequested);

  // Records until the planned rows, the end of the source, a stop or a failure, then completes its
  // files. Never throws. Run is Record, then Complete.
  void Run();
  // Records until the planned rows, the end of the source, a stop or a failure, and stops the
  // source; the files stay open. Never throws.
  void Record();
  // Completes the files (after Record, from any thread). Never throws.
  void Complete();
  // After Record, before Complete: a fact the recording's RecordingInfo::measuredFacts names.
  void SetMeasuredFact(const std::string& name, double value);
  // Called on the recorder's thread with every block appended, its first recording row and that
  // row's stamp (ns since 1970).
  void OnBlock(std::function<void(const SampleBlock&, std::uint64_t, std::int64_t)> onBlock) {
    onBlock_ = std::move(onBlock);
  }
  // What it has done so far (from any thread).
  ProgressFigures Figures() const;
  // After Run.
  const SourceOutcome& Outcome() const { return outcome_; }
  const RecordingInfo& Info() const { return files_.Info(index_); }

 private:
  // Reads and appends until done; throws on failure.
  void Stream();
  void TakeBlock(const SourceRead& read);
  void TakeNetworkLoss(const SourceRead& read);
  // Appends `block` whose first row is `firstRow`, the rows before it lost (the last
  // `estimatedSets` of them dropped by the device, the others where `cause` says), up to the
  // planned end; `read` (when given) is the block's read, whose stamp the tables take.
  void AppendUpTo(SampleBlock block, std::uint64_t firstRow, std::uint64_t estimatedSets, GapCause cause,
                  const SourceRead* read);
  void AppendRows(SampleBlock block, std::uint64_t firstRow, std::uint64_t estimatedSets, GapCause cause,
                  const SourceRead* read);
  // The writer of the part that holds row `rows_`: the next one once the current is full.
  void EnsurePart();
  // Rows left in the current part (all when not split).
  std::uint64_t RowsLeftInPart() const;
  // The instant of recording row `row`, from the last block's stamp and the rate.
  std::int64_t InstantOf(std::uint64_t row) const;
  // The tables' rows of the block of `read` at recording row `row`.
  void NoteTables(const SourceRead& read, std::uint64_t row, bool gapBefore);
  // The current part's writer is done: its gaps, clipping and files go into the outcome.
  void ClosePart(const RecordingEnd& end);
  void WarnClipping();
  void Publish();
  void Finish(const RecordingEnd& end);
  std::uint64_t Local(std::uint64_t row) const { return row - partFirstRow_; }

  std::size_t index_;
  RecordingFiles& files_;
  BlockSource& source_;
  std::optional<std::uint64_t> total_;
  std::optional<std::uint64_t> limit_;  // the planned rows or the format's limit
  std::function<void(const std::string&)> say_;
  std::function<void()> failed_;
  std::function<bool()> stopRequested_;
  std::function<void(const SampleBlock&, std::uint64_t, std::int64_t)> onBlock_;
  RecordingEnd end_;
  double rate_;
  std::optional<std::uint64_t> partRows_;

  std::unique_ptr<SampleWriter> writer_;
  int part_ = 0;
  std::uint64_t partFirstRow_ = 0;
  std::uint64_t rows_ = 0;  // recording rows appended
  bool started_ = false;

  BlockPlacer placer_;
  std::uint64_t segmentBase_ = 0;  // the recording row of the current segment's row 0
  std::uint64_t segmentsSeen_ = 1;
  std::uint64_t clockSteps_ = 0;
  // The last block's recording row and stamp, its stream set and stream.
  std::uint64_t stampRow_ = 0;
  std::int64_t stampNs_ = 0;
  std::int64_t streamSet_ = 0;
  std::uint64_t streamId_ = 0;
  std::optional<std::uint64_t> lastTimeRow_;  // in recording rows, of the current part
  std::optional<ClockRow> lastClock_;         // firstRow in recording rows
  std::chrono::steady_clock::time_point lastClockLook_;
  bool partTablesDue_ = false;  // a new part begins: its first block starts its tables

  // Totals of the parts done.
  std::vector<Gap> gapsBefore_;
  std::vector<std::uint64_t> clippedBefore_;
  std::vector<std::int64_t> firstClipped_;
  std::vector<bool> warned_;
  std::uint64_t writtenBefore_ = 0;
  std::uint64_t bytesBefore_ = 0;

  mutable std::mutex figuresLock_;
  ProgressFigures figures_;
  SourceOutcome outcome_;
};

// How the files describe the end of a recording that ended without a failure.
RecordingEnd EndOfRecording(FileFormat format, std::optional<std::uint64_t> total, bool formatFull,
                            std::uint64_t rows);

}  // namespace orvex::tool
