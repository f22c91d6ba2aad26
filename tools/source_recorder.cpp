/*
 * Turns the reads of one BlockSource into consecutive recording rows, with the lost ones marked as
 * gaps, and spreads them over the writers of one or more parts. Stream hands each block or loss to
 * TakeBlock or TakeNetworkLoss; both go through AppendUpTo, which cuts at the limit, and
 * AppendRows, which fills gaps and splits at part borders with EnsurePart. rows_ is the next row
 * to write, and partFirstRow_ converts between recording rows and rows of the current part.
 * Publish copies the totals under figuresLock_ for other threads. Record settles end_, so it must
 * have returned before Complete uses it.
 */
#include "source_recorder.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "device_session.h"
#include "library_error.h"
#include "number_text.h"
#include "side_file.h"
#include "stop_request.h"

namespace orvex::tool {

namespace {

// How long one read may wait, so that a stop request is seen promptly.
constexpr std::chrono::milliseconds kPollTime{200};
// How often the clock the stamps are on is looked at.
constexpr std::chrono::seconds kClockLookInterval{1};

std::uint64_t LostBy(const std::vector<Gap>& gaps, GapCause cause) {
  std::uint64_t sets = 0;
  for (const Gap& gap : gaps) sets += gap.cause == cause ? gap.length : 0;
  return sets;
}

ClockRow ClockRowOf(const SourceClock& clock, std::uint64_t row, std::uint64_t steps, std::int64_t lastStepNs) {
  ClockRow state;
  state.firstRow = row;
  state.synchronised = clock.synchronised;
  state.estimatedErrorNs = clock.estimatedErrorNs;
  state.maximumErrorNs = clock.maximumErrorNs;
  state.steps = steps;
  state.lastStepNs = lastStepNs;
  return state;
}

}  // namespace

// The checks run in order of precedence: a full format wins over a stop, and a stop over a normal
// end. A stop yields true only when no total was planned, since then nothing is missing.
RecordingEnd EndOfRecording(FileFormat format, std::optional<std::uint64_t> total, bool formatFull,
                            std::uint64_t rows) {
  if (formatFull) {
    return {false, "the " + std::string(FormatName(format)) + " file is full (" +
                       GroupedText(static_cast<std::int64_t>(rows)) + " sets)"};
  }
  if (StopRequested()) return {!total, std::string("stopped by ") + StopSignalName()};
  return {true, total ? "all planned sets recorded" : "recorded"};
}

SourceRecorder::SourceRecorder(std::size_t index, RecordingFiles& files, BlockSource& source,
                               std::optional<std::uint64_t> total, std::function<void(const std::string&)> say,
                               std::function<void()> failed, std::function<bool()> stopRequested)
    : index_(index),
      files_(files),
      source_(source),
      total_(total),
      limit_(total),
      say_(std::move(say)),
      failed_(std::move(failed)),
      stopRequested_(std::move(stopRequested)),
      rate_(files.Info(index).achievedRate),
      partRows_(files.PartRows(index)),
      placer_(rate_) {
  // Part 0 is opened here, so the format's limit is known before the first read. With 1000 sets
  // planned and room for 600, limit_ becomes 600; with 600 or fewer planned it stays equal to
  // total_.
  writer_ = files_.Writer(index_, 0);
  // A format's limit applies to the one file of a recording that is not split.
  if (auto maxSets = writer_->MaxSets(); maxSets && !partRows_ && (!limit_ || *maxSets < *limit_)) limit_ = maxSets;
  figures_.channels = Info().channels;
}

ProgressFigures SourceRecorder::Figures() const {
  const std::lock_guard lock(figuresLock_);
  return figures_;
}

void SourceRecorder::Run() {
  Record();
  Complete();
}

void SourceRecorder::SetMeasuredFact(const std::string& name, double value) {
  // writer_ is empty once Finish has taken it, or when closing a part threw; the fact is then
  // dropped.
  if (writer_) writer_->SetMeasuredFact(name, value);
}

void SourceRecorder::Complete() { Finish(end_); }

void SourceRecorder::Record() {
  // A reference to the member, so the result outlives this call and Complete can use it from
  // another thread.
  RecordingEnd& end = end_;
  try {
    Stream();
    // limit_ differs from total_ only when the constructor lowered it to the format's limit.
    // Reaching the planned number of rows therefore never counts as a full format.
    const bool formatFull = limit_ && rows_ >= *limit_ && limit_ != total_;
    outcome_.formatFull = formatFull;
    end = outcome_.ended.empty() ? EndOfRecording(files_.Format(), total_, formatFull, rows_)
                                 : RecordingEnd{!total_, outcome_.ended};
  } catch (const std::exception& error) {  // a full disk, a device that stopped, ...
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    outcome_.closedPipe = system && system->code().value() == EPIPE;
    outcome_.failure = error.what();
    end = {false, outcome_.failure};
    if (failed_) failed_();
  }
  Publish();
  outcome_.losses = source_.Losses();
  // The figures are taken before stopping lets the device's FIFO overflow.
  try {
    source_.Stop();
  } catch (const std::exception& error) {
    // The first failure is kept, as an error while stopping may only follow from it.
    if (outcome_.failure.empty()) outcome_.failure = error.what();
  }
}

void SourceRecorder::Stream() {
  // About a twentieth of a second of sets per read: 50 at 1000 sets/s. The clamp gives 1 at 5
  // sets/s, where the quotient is 0.25, and 131072 at 10 million sets/s instead of 500000.
  const std::size_t block = static_cast<std::size_t>(std::clamp(rate_ / 20.0, 1.0, 131072.0));
  while (!stopRequested_() && (!limit_ || rows_ < *limit_)) {
    std::size_t want = block;
    // Near the end only the missing rows are asked for. Gaps can still carry a block past the
    // limit, so AppendUpTo cuts again.
    if (limit_) want = static_cast<std::size_t>(std::min<std::uint64_t>(block, *limit_ - rows_));
    const SourceRead read = source_.Read(want, kPollTime);
    switch (read.kind) {
      case SourceRead::Kind::kNothingYet:
        if (writer_) writer_->KeepCurrent();
        // Record catches this and makes the text the outcome's failure. A wait that has not
        // stalled goes back to the loop's test, where a stop request is seen.
        if (read.stalled) throw ToolError(read.text);
        continue;
      case SourceRead::Kind::kEnded:
        outcome_.ended = read.text;
        return;
      case SourceRead::Kind::kNetworkLoss:
        // Before the first block the timeline has no start, so a loss reported then has no rows to
        // take.
        if (started_) TakeNetworkLoss(read);
        break;
      case SourceRead::Kind::kBlock:
        TakeBlock(read);
        break;
    }
    Publish();
  }
}

void SourceRecorder::TakeBlock(const SourceRead& read) {
  // Placed before anything is written, because the start time, the segment and the gap before the
  // block all depend on its row.
  const BlockPlace place = placer_.Place(read.stamped);
  if (!started_) {
    started_ = true;
    writer_->Start(*placer_.StartTime());
    segmentBase_ = 0;
    streamSet_ = read.streamSet;
    streamId_ = read.streamId;
    // The segment is traced back to row 0 when the first block lies later. At 1000 sets/s a block
    // at row 100 with stream set 5100 gives stream set 5000 and a time 100000000 ns before its
    // stamp.
    writer_->NoteSegment({0, read.streamSet - static_cast<std::int64_t>(place.firstRow), read.streamId,
                          read.stamped.timeNs - static_cast<std::int64_t>(static_cast<double>(place.firstRow) / rate_ * 1e9)});
  } else if (read.newSegment) {
    segmentBase_ = place.firstRow;
    ++segmentsSeen_;
    say_("orvex: " + std::string(files_.Sources() > 1 ? Info().sourceId + ": " : "") + "the stream changed to " +
         StreamIdHex(read.streamId) + " (the server restarted, or opened the device again): segment " +
         IntegerText(static_cast<std::int64_t>(segmentsSeen_)) + " goes on from row " +
         GroupedText(static_cast<std::int64_t>(place.firstRow)));
    if (writer_ && RowsLeftInPart() > 0) {
      writer_->NoteSegment({Local(place.firstRow), read.streamSet, read.streamId, read.stamped.timeNs});
    }
  }
  // clockSteps is a running count, so several steps between two blocks give one message, with the
  // size of the last step.
  const bool stepped = read.clockSteps > clockSteps_;
  if (stepped) {
    clockSteps_ = read.clockSteps;
    say_("orvex: " + std::string(files_.Sources() > 1 ? Info().sourceId + ": " : "") +
         "the system clock was stepped by " + FixedText(static_cast<double>(read.lastStepNs) / 1e6, 3) +
         " ms before row " + GroupedText(static_cast<std::int64_t>(place.firstRow)) +
         "; the stamps follow the clock from there on, the rows go on unbent");
  }
  const std::uint64_t rowsBefore = rows_;
  AppendUpTo(SampleBlock{read.data, read.stride, read.sets}, place.firstRow, place.estimatedSets, GapCause::kHost, &read);
  // Only rows of the block itself are passed on. With a limit of 1000, a block of 50 sets at row
  // 980 is reported as 20 sets; if the gap before it already used up the limit, there is no call.
  if (onBlock_ && rows_ > rowsBefore && rows_ > place.firstRow) {
    onBlock_(SampleBlock{read.data, read.stride, static_cast<std::size_t>(rows_ - place.firstRow)}, place.firstRow,
             read.stamped.timeNs);
  }
  // A block that ran over into a new part has moved partFirstRow_ past its first row. Local would
  // then wrap round, as it subtracts unsigned numbers.
  if (stepped && writer_ && place.firstRow >= partFirstRow_) {
    writer_->NoteClockStep(clockSteps_, Local(place.firstRow), read.lastStepNs);
  }
  stampRow_ = place.firstRow;
  stampNs_ = read.stamped.timeNs;
  streamSet_ = read.streamSet;
  streamId_ = read.streamId;
  WarnClipping();
}

void SourceRecorder::TakeNetworkLoss(const SourceRead& read) {
  // Sets lost on the host come before those lost on the network. With rows_ at 1000, 20 host sets
  // and 300 network sets, rows 1000 to 1019 become a host gap and 1020 to 1319 a network gap. A
  // placed read takes the start of the network gap from its stamp instead.
  std::uint64_t before = rows_ + read.hostSetsBefore;
  std::uint64_t estimated = 0;
  if (read.placed) {
    const BlockPlace place = placer_.Place(read.stamped);
    before = place.firstRow;
    estimated = place.estimatedSets;
  }
  if (before > rows_) AppendUpTo(SampleBlock{}, before, estimated, GapCause::kHost, nullptr);
  if (limit_ && rows_ >= *limit_) return;
  AppendUpTo(SampleBlock{}, std::max(rows_, before) + read.sets, 0, GapCause::kNetwork, nullptr);
}

void SourceRecorder::AppendUpTo(SampleBlock block, std::uint64_t firstRow, std::uint64_t estimatedSets, GapCause cause,
                                const SourceRead* read) {
  // With a limit of 1000, a gap up to row 1010 whose last 30 rows are estimated has its estimate
  // from row 980. It is cut to row 1000 with 20 estimated rows, and no set of the block is left.
  if (limit_ && firstRow + block.sets > *limit_) {
    // A gap that reaches past the end stops there, the estimated part (the last of it) first.
    const std::uint64_t end = std::min(firstRow, *limit_);
    const std::uint64_t estimatedFrom = firstRow - estimatedSets;
    estimatedSets = end > estimatedFrom ? end - estimatedFrom : 0;
    firstRow = end;
    block.sets = static_cast<std::size_t>(*limit_ - end);
  }
  AppendRows(block, firstRow, estimatedSets, cause, read);
}

std::uint64_t SourceRecorder::RowsLeftInPart() const {
  // Without parts the room is unlimited, so EnsurePart never moves on to another writer. Code that
  // adds this value to a row must cap it first, or the sum overflows.
  if (!partRows_) return std::numeric_limits<std::uint64_t>::max();
  return partFirstRow_ + *partRows_ - rows_;
}

void SourceRecorder::AppendRows(SampleBlock block, std::uint64_t firstRow, std::uint64_t estimatedSets, GapCause cause,
                                const SourceRead* read) {
  // Rows are only ever appended, so a block placed too early cannot be fitted in. The throw ends
  // the recording as a failure in Record.
  if (firstRow < rows_) throw std::logic_error("a block overlaps the rows already recorded");
  const bool gapBefore = firstRow > rows_;
  // The lost rows, part by part: the exact ones first, the last `estimatedSets` estimated.
  const std::uint64_t estimatedFrom = firstRow - estimatedSets;
  while (rows_ < firstRow) {
    EnsurePart();
    // Each pass stops at the part's border. With parts of 1000 rows, rows_ at 900, a block at row
    // 1100 and 150 estimated sets, the first part gets rows 900 to 999 with 50 estimated and the
    // next one 1000 to 1099 with 100. The inner min keeps the sum from overflowing when there are
    // no parts.
    const std::uint64_t end = std::min(firstRow, rows_ + std::min(RowsLeftInPart(), firstRow - rows_));
    const std::uint64_t from = std::max(estimatedFrom, rows_);
    writer_->Append(SampleBlock{}, Local(end), end > from ? end - from : 0, cause);
    rows_ = end;
  }
  if (block.sets == 0) return;
  // Comes before NoteTables, so that the table rows go to the part that holds the block's first
  // row and not to one that is already full.
  EnsurePart();
  if (read) NoteTables(*read, firstRow, gapBefore);
  for (std::size_t done = 0; done < block.sets;) {
    EnsurePart();
    const std::size_t sets = static_cast<std::size_t>(std::min<std::uint64_t>(block.sets - done, RowsLeftInPart()));
    const SampleBlock piece{block.data ? block.data + done : nullptr, block.stride, sets};
    writer_->Append(piece, Local(rows_));
    rows_ += sets;
    done += sets;
  }
}

std::int64_t SourceRecorder::InstantOf(std::uint64_t row) const {
  // Both rows become doubles before the subtraction, so a row before the stamp gives a negative
  // time instead of wrapping. Only the difference passes through floating point; the stamp itself
  // is too large for a double to hold to the nanosecond.
  const double seconds = (static_cast<double>(row) - static_cast<double>(stampRow_)) / rate_;
  return stampNs_ + static_cast<std::int64_t>(seconds * 1e9);
}

void SourceRecorder::NoteTables(const SourceRead& read, std::uint64_t row, bool gapBefore) {
  // Tables are noted only at a block's first row. A part opened in the middle of a block therefore
  // keeps this flag set until the next block.
  const bool newPart = partTablesDue_;
  partTablesDue_ = false;
  // A second is counted in rows: at 1000 sets/s, after an entry at row 4000, a block at row 4990
  // is passed over and one at 5040 is noted.
  const bool second = !lastTimeRow_ || static_cast<double>(row - *lastTimeRow_) >= rate_;
  const bool stepped = read.clockSteps != (lastClock_ ? lastClock_->steps : 0);
  if (!lastTimeRow_ || second || gapBefore || stepped || read.newSegment || newPart) {
    writer_->NoteTime({Local(row), read.stamped.timeNs});
    lastTimeRow_ = row;
  }
  const auto now = std::chrono::steady_clock::now();
  // A clock step or a new part skips the wait. Otherwise the clock is looked at by elapsed time
  // and not by rows, and a row is written only if its state has changed.
  if (lastClock_ && !stepped && !newPart && now - lastClockLook_ < kClockLookInterval) return;
  lastClockLook_ = now;
  ClockRow clock = ClockRowOf(source_.StampClock(), row, read.clockSteps, read.lastStepNs);
  if (lastClock_ && !newPart && clock.SameState(*lastClock_)) return;
  // The copy kept for comparison holds the recording row; only the one handed to the writer is
  // made local to the part.
  lastClock_ = clock;
  clock.firstRow = Local(row);
  writer_->NoteClock(clock);
}

void SourceRecorder::EnsurePart() {
  if (writer_ && RowsLeftInPart() > 0) return;
  // The new part's start is worked out from the last block noted. If that was row 900 with stream
  // set 5900, a part beginning at row 1000 starts at stream set 6000, 100 rows after the stamp.
  const std::int64_t partStartNs = InstantOf(rows_);
  const std::int64_t streamSetNow = streamSet_ + static_cast<std::int64_t>(rows_ - stampRow_);
  if (writer_) ClosePart({true, "continued in " + files_.PathOf(index_, part_ + 1)});
  ++part_;
  partFirstRow_ = rows_;
  writer_ = files_.Writer(index_, part_);
  writer_->Start(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(partStartNs))));
  writer_->NoteSegment({0, streamSetNow, streamId_, partStartNs});
  partTablesDue_ = true;
  lastTimeRow_.reset();
}

void SourceRecorder::ClosePart(const RecordingEnd& end) {
  // Taking the writer out first leaves writer_ empty even if Finish throws. Publish and Finish
  // then use the totals saved here and do not count this part twice.
  std::unique_ptr<SampleWriter> writer = std::move(writer_);
  for (Gap gap : writer->Gaps()) {
    gap.firstSet += partFirstRow_;
    gapsBefore_.push_back(gap);
  }
  const std::vector<std::uint64_t>& clipped = writer->Clipped();
  clippedBefore_.resize(clipped.size(), 0);
  firstClipped_.resize(clipped.size(), -1);
  for (std::size_t column = 0; column < clipped.size(); ++column) {
    clippedBefore_[column] += clipped[column];
    const std::int64_t first = writer->FirstClipped()[column];
    // Only the earliest clipped set of a channel is kept. Set 40 of a part that begins at row 1000
    // is stored as 1040, and later parts leave it alone.
    if (firstClipped_[column] < 0 && first >= 0) firstClipped_[column] = first + static_cast<std::int64_t>(partFirstRow_);
  }
  bytesBefore_ += writer->BytesWritten();
  outcome_.segments += writer->Segments().size();
  const std::vector<std::string> files = writer->Files();
  outcome_.files.insert(outcome_.files.end(), files.begin(), files.end());
  // Finish throws after completing the files when a write failed.
  try {
    writer->Finish(end);
  } catch (...) {
    writtenBefore_ += writer->SetsWritten();
    throw;
  }
  writtenBefore_ += writer->SetsWritten();
}

void SourceRecorder::WarnClipping() {
  const std::vector<std::int64_t>& first = writer_->FirstClipped();
  // The flags outlast the parts, so each channel is warned about once per recording although every
  // new writer starts its own count.
  warned_.resize(first.size(), false);
  const RecordingInfo& info = Info();
  for (std::size_t column = 0; column < first.size(); ++column) {
    if (warned_[column] || first[column] < 0) continue;
    warned_[column] = true;
    const FullScale& levels = info.fullScale[column];
    const double volts = RangeOf(info, column);
    const std::string range = (volts < 0.1 ? ShortestText(volts * 1000.0) + " mV" : ShortestText(volts) + " V");
    say_("orvex: warning: " + std::string(files_.Sources() > 1 ? info.sourceId + ": " : "") + "channel " +
         IntegerText(info.channels[column]) + " clipped at set " +
         GroupedText(first[column] + static_cast<std::int64_t>(partFirstRow_)) + ": its input reached the full scale of the " +
         range + " range (" + ShortestText(levels.low) + " or " + ShortestText(levels.high) + " V)");
  }
}

void SourceRecorder::Publish() {
  const SourceLosses losses = source_.Losses();
  ProgressFigures figures;
  figures.sets = rows_;
  std::vector<Gap> gaps = gapsBefore_;
  if (writer_) {
    // A writer numbers its gaps from the start of its part, so they are shifted to recording rows
    // before they join those of the closed parts.
    for (Gap gap : writer_->Gaps()) {
      gap.firstSet += partFirstRow_;
      gaps.push_back(gap);
    }
  }
  figures.hostLostSets = LostBy(gaps, GapCause::kHost);
  for (const Gap& gap : gaps) figures.hostGaps += gap.cause == GapCause::kHost ? 1 : 0;
  figures.transferErrors = losses.transferErrors;
  figures.deviceDropped = losses.deviceDropped;
  figures.networkSets = LostBy(gaps, GapCause::kNetwork);
  figures.bytes = bytesBefore_ + (writer_ ? writer_->BytesWritten() : 0);
  figures.channels = Info().channels;
  if (writer_ && writer_->CountsClipping()) {
    figures.clipped = writer_->Clipped();
    for (std::size_t column = 0; column < clippedBefore_.size() && column < figures.clipped.size(); ++column) {
      figures.clipped[column] += clippedBefore_[column];
    }
  }
  outcome_.gaps = std::move(gaps);
  outcome_.rows = rows_;
  // The figures are built before the lock is taken, so a thread calling Figures waits only for the
  // move. outcome_ is not under this lock and may be read only after the run.
  const std::lock_guard lock(figuresLock_);
  figures_ = std::move(figures);
}

void SourceRecorder::Finish(const RecordingEnd& end) {
  // Clipping over every part.
  if (writer_) {
    // The last Publish in Record already added up the clipping of all parts. Only the first
    // clipped sets of the open part still have to be merged in, for channels that no earlier part
    // saw clip.
    const ProgressFigures figures = Figures();
    outcome_.clipped = figures.clipped;
    outcome_.firstClipped = firstClipped_;
    const std::vector<std::int64_t>& first = writer_->FirstClipped();
    outcome_.firstClipped.resize(first.size(), -1);
    for (std::size_t column = 0; column < first.size(); ++column) {
      if (outcome_.firstClipped[column] < 0 && first[column] >= 0) {
        outcome_.firstClipped[column] = first[column] + static_cast<std::int64_t>(partFirstRow_);
      }
    }
  }
  outcome_.end = end;
  std::uint64_t written = writtenBefore_;
  try {
    if (writer_) {
      std::unique_ptr<SampleWriter> writer = std::move(writer_);
      outcome_.segments += writer->Segments().size();
      const std::vector<std::string> files = writer->Files();
      outcome_.files.insert(outcome_.files.end(), files.begin(), files.end());
      try {
        writer->Finish(end);
      } catch (...) {
        // The sets are counted after Finish on both paths, so a failed completion still reports
        // what the files hold.
        written += writer->SetsWritten();
        throw;
      }
      written += writer->SetsWritten();
    }
  } catch (const std::exception& error) {
    outcome_.written = written;
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    // Combined with the earlier value, so a closed pipe seen in Record is not forgotten when
    // completing fails for another reason.
    outcome_.closedPipe = outcome_.closedPipe || (system && system->code().value() == EPIPE);
    if (outcome_.failure.empty()) outcome_.failure = error.what();
    files_.SourceEnded(index_, part_, end);
    return;
  }
  outcome_.written = written;
  files_.SourceEnded(index_, part_, end);
}

}  // namespace orvex::tool
