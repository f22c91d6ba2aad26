#include "acquisition.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>

#include "block_place.h"
#include "block_source.h"
#include "channel_list.h"
#include "device_session.h"
#include "device_setup.h"
#include "file_creation.h"
#include "hdf5_writer.h"
#include "library_error.h"
#include "number_text.h"
#include "orvex.h"
#include "orvex_sim.h"
#include "progress_bar.h"
#include "set_count.h"
#include "space_reserve.h"
#include "stop_request.h"

namespace orvex::tool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;
// How long one GetAi call may wait, so that a stop request is seen promptly.
constexpr std::int32_t kPollMs = 200;
// Disk space held back for completing the files when the disk fills: the side file and header,
// and for HDF5 the last flush.
constexpr std::uint64_t kFinishingSpace = 1 << 20;

void Say(const std::string& line) {
  std::string text = "orvex: " + line + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

std::uint64_t ReserveBytes(const AcquireOptions& options, double rate, std::size_t channels) {
  if (options.format != FileFormat::kHdf5) return kFinishingSpace;
  return kFinishingSpace + Hdf5Writer::FlushBytes(rate, channels);
}

std::optional<std::uint64_t> PlannedSets(const AcquireOptions& options, double achievedRate) {
  if (options.sets) return options.sets;
  if (!options.durationSeconds) return std::nullopt;
  std::string problem;
  std::optional<std::uint64_t> sets = SetsForDuration(*options.durationSeconds, achievedRate, problem);
  if (!sets) throw UsageError("--duration: " + problem);
  return sets;
}

struct Losses {
  std::uint64_t hostSets = 0;  // in the file's exact gaps lost on the host
  SourceLosses source;
  bool Any() const {
    return hostSets > 0 || source.overwritten > 0 || source.transferErrors > 0 || source.deviceDropped > 0 ||
           source.networkSets > 0;
  }
};

// The sets of the file's gaps lost where `cause` says.
std::uint64_t SetsLostBy(const SampleWriter& writer, GapCause cause) {
  std::uint64_t sets = 0;
  for (const Gap& gap : writer.Gaps()) sets += gap.cause == cause ? gap.length : 0;
  return sets;
}

Losses ReadLosses(const BlockSource& source, const SampleWriter& writer) {
  Losses losses;
  losses.source = source.Losses();
  losses.hostSets = SetsLostBy(writer, GapCause::kHost);
  losses.source.networkSets = SetsLostBy(writer, GapCause::kNetwork);
  return losses;
}

ProgressFigures Figures(const BlockSource& source, const SampleWriter& writer) {
  const SourceLosses losses = source.Losses();
  ProgressFigures figures;
  figures.sets = writer.SetsAppended();
  figures.hostLostSets = SetsLostBy(writer, GapCause::kHost);
  for (const Gap& gap : writer.Gaps()) figures.hostGaps += gap.cause == GapCause::kHost ? 1 : 0;
  figures.transferErrors = losses.transferErrors;
  figures.deviceDropped = losses.deviceDropped;
  figures.networkSets = SetsLostBy(writer, GapCause::kNetwork);
  figures.bytes = writer.BytesWritten();
  figures.channels = writer.Info().channels;
  figures.clipped = writer.Clipped();
  return figures;
}

// "1 V range" or "10 mV range".
std::string RangeWords(double volts) {
  return (volts < 0.1 ? ShortestText(volts * 1000.0) + " mV" : ShortestText(volts) + " V") + " range";
}

// Says once for each channel that it clipped, as soon as it does.
class ClipWarnings {
 public:
  void Look(const SampleWriter& writer, ProgressBar& progress) {
    const std::vector<std::int64_t>& first = writer.FirstClipped();
    warned_.resize(first.size(), false);
    const RecordingInfo& info = writer.Info();
    for (std::size_t column = 0; column < first.size(); ++column) {
      if (warned_[column] || first[column] < 0) continue;
      warned_[column] = true;
      const FullScale& levels = info.fullScale[column];
      progress.Interject("orvex: warning: channel " + IntegerText(info.channels[column]) + " clipped at set " +
                         GroupedText(first[column]) + ": its input reached the full scale of the " +
                         RangeWords(RangeOf(info, column)) + " (" + ShortestText(levels.low) + " or " +
                         ShortestText(levels.high) + " V)");
    }
  }

 private:
  std::vector<bool> warned_;
};

// Appends a block whose first row is `place.firstRow`, up to the planned end `limit`: a gap
// that reaches past the end stops there, the estimated part (the last of the gap) first.
void AppendUpTo(SampleWriter& writer, SampleBlock block, BlockPlace place, std::optional<std::uint64_t> limit) {
  if (limit && place.firstRow + block.sets > *limit) {
    const std::uint64_t end = std::min(place.firstRow, *limit);
    const std::uint64_t estimatedFrom = place.firstRow - place.estimatedSets;
    place.estimatedSets = end > estimatedFrom ? end - estimatedFrom : 0;
    place.firstRow = end;
    block.sets = static_cast<std::size_t>(*limit - end);
  }
  writer.Append(block, place.firstRow, place.estimatedSets);
}

// Fills the rows up to `firstRow` (at most to the planned end) as sets lost between hosts.
void AppendNetworkGap(SampleWriter& writer, std::uint64_t firstRow, std::optional<std::uint64_t> limit) {
  if (limit) firstRow = std::min(firstRow, *limit);
  if (firstRow > writer.SetsAppended()) writer.Append(SampleBlock{nullptr, 0, 0}, firstRow, 0, GapCause::kNetwork);
}

// Sets lost between hosts: their rows are filled, the host's losses before them first.
void AppendNetworkLoss(SampleWriter& writer, BlockPlacer& placer, const SourceRead& read,
                       std::optional<std::uint64_t> limit) {
  const SampleBlock nothing{nullptr, 0, 0};
  BlockPlace before;
  if (read.placed) {
    before = placer.Place(read.stamped);
  } else {
    before.firstRow = writer.SetsAppended() + read.hostSetsBefore;
  }
  if (before.firstRow > writer.SetsAppended()) AppendUpTo(writer, nothing, before, limit);
  if (limit && writer.SetsAppended() >= *limit) return;
  AppendNetworkGap(writer, std::max<std::uint64_t>(writer.SetsAppended(), before.firstRow) + read.sets, limit);
}

// Reads blocks and appends them on the stream's timeline until `total` rows (or the format's
// limit) are written, the source ends or a stop is asked for. Returns whether it stopped at the
// format's limit; `ended` says why the source ended, when it did.
bool Stream(BlockSource& source, double rate, std::optional<std::uint64_t> total, SampleWriter& writer,
            ProgressBar& progress, std::string& ended) {
  std::optional<std::uint64_t> limit = total;
  if (auto maxSets = writer.MaxSets(); maxSets && (!limit || *maxSets < *limit)) limit = maxSets;
  const std::size_t block = static_cast<std::size_t>(std::clamp(rate / 20.0, 1.0, 131072.0));

  BlockPlacer placer(rate);
  std::uint64_t clockSteps = 0;
  ClipWarnings clipWarnings;
  while (!StopRequested() && (!limit || writer.SetsAppended() < *limit)) {
    std::size_t want = block;
    if (limit) want = static_cast<std::size_t>(std::min<std::uint64_t>(block, *limit - writer.SetsAppended()));
    const SourceRead read = source.Read(want, std::chrono::milliseconds(kPollMs));
    switch (read.kind) {
      case SourceRead::Kind::kNothingYet:
        writer.KeepCurrent();
        if (read.stalled) throw ToolError(read.text);
        continue;
      case SourceRead::Kind::kEnded:
        ended = read.text;
        return false;
      case SourceRead::Kind::kNetworkLoss:
        if (placer.StartTime()) AppendNetworkLoss(writer, placer, read, limit);
        break;
      case SourceRead::Kind::kBlock: {
        const bool first = !placer.StartTime();
        BlockPlace place = placer.Place(read.stamped);
        if (first) writer.Start(*placer.StartTime());
        AppendUpTo(writer, SampleBlock{read.data, read.stride, read.sets}, place, limit);
        clipWarnings.Look(writer, progress);
        if (read.clockSteps > clockSteps) {
          clockSteps = read.clockSteps;
          writer.NoteClockStep(clockSteps, place.firstRow, read.lastStepNs);
          progress.Interject("orvex: the system clock was stepped by " + FixedText(static_cast<double>(read.lastStepNs) / 1e6, 3) +
              " ms before row " + GroupedText(static_cast<std::int64_t>(place.firstRow)) +
              "; the stamps follow the clock from there on, the rows go on unbent");
        }
        break;
      }
    }
    progress.Update(Figures(source, writer));
  }
  return limit && writer.SetsAppended() >= *limit && limit != total;
}

// How the files describe the end of a recording that ended without a failure.
RecordingEnd EndOf(const AcquireOptions& options, std::optional<std::uint64_t> total, bool formatFull,
                   const SampleWriter& writer) {
  if (formatFull) {
    return {false, "the " + std::string(FormatName(options.format)) + " file is full (" +
                       GroupedText(static_cast<std::int64_t>(writer.SetsAppended())) + " sets)"};
  }
  if (StopRequested()) return {!total, std::string("stopped by ") + StopSignalName()};
  return {true, total ? "all planned sets recorded" : "recorded"};
}

// The one line of a recording that failed: the failure and what the files kept.
std::string FailureLine(const std::string& failure, const SampleWriter& writer, double rate) {
  const std::uint64_t kept = writer.SetsWritten();
  std::string line = "error: " + failure + "; " + writer.Path() + " keeps the " +
                     GroupedText(static_cast<std::int64_t>(kept)) + " sets (" +
                     FixedText(static_cast<double>(kept) / rate, 3) + " s) written before";
  const std::vector<std::string> files = writer.Files();
  if (files.size() > 1) line += ", " + files.back() + " marks it incomplete";
  return line;
}

std::string FileList(const std::vector<std::string>& files) {
  std::string text;
  for (const std::string& file : files) {
    if (!text.empty()) text += " and ";
    text += file == "-" ? "standard output" : file;
  }
  return text;
}

// "2 gaps, 1,500 sets filled with NaN: at set 1,000 (1,000 sets), at set 9,000 (500 sets, estimated)".
std::string GapLine(const SampleWriter& writer, FileFormat format) {
  const std::vector<Gap>& gaps = writer.Gaps();
  const bool audio = format == FileFormat::kWav || format == FileFormat::kFlac;
  std::string line = IntegerText(static_cast<std::int64_t>(gaps.size())) + (gaps.size() == 1 ? " gap, " : " gaps, ") +
                     GroupedText(static_cast<std::int64_t>(writer.GapSets())) + " sets filled with " +
                     (audio ? "code 0" : "NaN") + ":";
  constexpr std::size_t kNamed = 3;
  for (std::size_t i = 0; i < std::min(gaps.size(), kNamed); ++i) {
    line += std::string(i == 0 ? " " : ", ") + "at set " + GroupedText(static_cast<std::int64_t>(gaps[i].firstSet)) +
            " (" + GroupedText(static_cast<std::int64_t>(gaps[i].length)) + (gaps[i].estimated ? " sets, estimated)" : " sets)");
  }
  if (gaps.size() > kNamed) line += ", ... (all in " + writer.Files().back() + ")";
  return line;
}

// "clipped: channel 3 1,234 samples from set 12,345, channel 5 ..."; empty when none clipped.
std::string ClipLine(const SampleWriter& writer) {
  std::string line;
  const RecordingInfo& info = writer.Info();
  for (std::size_t column = 0; column < writer.Clipped().size(); ++column) {
    const std::uint64_t count = writer.Clipped()[column];
    if (count == 0) continue;
    line += std::string(line.empty() ? "clipped: " : ", ") + "channel " + IntegerText(info.channels[column]) + " " +
            GroupedText(static_cast<std::int64_t>(count)) + (count == 1 ? " sample" : " samples") + " from set " +
            GroupedText(writer.FirstClipped()[column]);
  }
  return line;
}

// One local device of a recording: what was asked of it and what configuring it gave. A
// recording of one source holds one; the files' facts come from it.
struct LocalSource {
  const SourceSettings& settings;
  Configured configured;
  int Device() const { return settings.device; }
  double Rate() const { return configured.achievedRate; }
};

RecordingInfo InfoOf(const AcquireOptions& options, const LocalSource& source) {
  const SourceSettings& settings = source.settings;
  RecordingInfo info;
  info.channels = settings.channels;
  info.rangeVolts = settings.ranges[static_cast<std::size_t>(settings.channels.front())];
  info.rangesVolts = settings.ColumnRanges();
  info.names = settings.ColumnNames();
  info.units = settings.ColumnUnits();
  info.scales = settings.ColumnScales();
  info.fullScale = source.configured.fullScale;
  info.referenceClock = settings.clock.Text();
  info.coupling = settings.coupling;
  info.requestedRate = settings.rate;
  info.achievedRate = source.Rate();
  info.calibration = source.configured.calibration;
  info.corrections = source.configured.corrections;
  info.device = DeviceText(settings.device, options.simulated > 0);
  info.deviceIndex = settings.device;
  info.simulated = options.simulated > 0;
  info.libraryVersion = GetOrvexVersion();
  return info;
}

ProgressBar::Style StyleOf(ProgressMode mode) {
  switch (mode) {
    case ProgressMode::kBar: return ProgressBar::Style::kLine;
    case ProgressMode::kJson: return ProgressBar::Style::kJson;
    case ProgressMode::kNone: return ProgressBar::Style::kNone;
  }
  return ProgressBar::Style::kNone;
}

bool IsClosedPipe(const std::exception& error, OutputKind output) {
  const auto* system = dynamic_cast<const std::system_error*>(&error);
  return output == OutputKind::kStandardOutput && system && system->code().value() == EPIPE;
}

int Record(const AcquireOptions& options) {
  // Many-source recording is not here yet: the command line names one source.
  const SourceSettings& settings = options.sources.front();
  // Taken before the device opens, so a disk that is full already is found first.
  SpaceReserve reserve = ReserveFor(options, settings.rate, settings.channels.size());
  UseDeviceSource(options.simulated);
  DeviceSession session(settings.device, options.simulated > 0);
  const LocalSource local{settings, Configure(settings, options, Say)};
  const RecordingInfo info = InfoOf(options, local);
  const std::string opening =
      "device " + IntegerText(settings.device) + (info.simulated ? " (virtual)" : "") + ", " +
      ChannelsAndRangesText(settings) + ", " + settings.coupling + ", " +
      (settings.clock.external ? "external clock " + IntegerText(settings.clock.hz) + " Hz, " : "") +
      ShortestText(local.Rate()) + " S/s achieved (" + ShortestText(settings.rate) + " asked)";
  DeviceBlockSource source(settings.device, settings.channels, local.Rate());
  return RecordFrom(options, source, info, opening, reserve);
}

}  // namespace

SpaceReserve ReserveFor(const AcquireOptions& options, double rate, std::size_t channels) {
  // A file, or a FIFO's side file; streams and devices are written as given.
  const OutputKind output = OutputKindOf(options.output);
  if (output != OutputKind::kFile && output != OutputKind::kFifo) return SpaceReserve();
  return SpaceReserve(FolderOf(options.output), ReserveBytes(options, rate, channels), options.output);
}

int RecordFrom(const AcquireOptions& options, BlockSource& source, RecordingInfo info, const std::string& opening,
               SpaceReserve& reserve) {
  const double rate = info.achievedRate;
  std::optional<std::uint64_t> total = PlannedSets(options, rate);
  if (std::string problem = FormatLimitProblem(options.format, rate, total); !problem.empty()) {
    throw UsageError(problem);
  }
  info.plannedSets = total;
  // What the command line gives every recording, whatever its source.
  info.meta = options.meta;
  info.comment = options.comment;
  info.csvHeader = options.csvHeader;
  Say(opening + (total ? ", " + GroupedText(static_cast<std::int64_t>(*total)) + " sets" : ", until Ctrl-C"));
  if (StopRequested()) {
    Say("stopped before recording");
    return kExitInterrupted;
  }

  const OutputKind output = OutputKindOf(options.output);
  std::unique_ptr<SampleWriter> writer = MakeWriter(options.format, options.output, info, options.force);
  ProgressBar progress(StyleOf(options.progress), isatty(STDERR_FILENO) != 0, total, rate);
  source.Start();

  bool formatFull = false;
  bool closedPipe = false;
  Losses losses;
  RecordingEnd end;
  std::string failure;
  std::string ended;
  try {
    formatFull = Stream(source, rate, total, *writer, progress, ended);
    losses = ReadLosses(source, *writer);
    end = ended.empty() ? EndOf(options, total, formatFull, *writer) : RecordingEnd{!total, ended};
  } catch (const std::exception& error) {  // a full disk, a device that stopped, ...
    closedPipe = IsClosedPipe(error, output);
    failure = error.what();
    end = {false, failure};
  }
  // The figures of the recording, before stopping lets the device's FIFO overflow.
  progress.Finish(Figures(source, *writer));
  source.Stop();
  reserve.Release();
  try {
    writer->Finish(end);
  } catch (const std::exception& error) {
    closedPipe = closedPipe || IsClosedPipe(error, output);
    if (failure.empty()) failure = error.what();
  }
  // Whoever read standard output has what they wanted.
  if (closedPipe) return 0;
  if (!failure.empty()) {
    Say(FailureLine(failure, *writer, rate));
    return kExitFailure;
  }

  if (formatFull) Say(end.text + "; recording stopped");
  if (!ended.empty()) Say(ended + "; recording stopped");
  const bool interrupted = StopRequested();
  const std::uint64_t written = writer->SetsWritten();
  Say(std::string(interrupted ? "stopped by " + std::string(StopSignalName()) + ": " : "") + "wrote " +
      GroupedText(static_cast<std::int64_t>(written)) + " sets (" + FixedText(static_cast<double>(written) / rate, 3) +
      " s) to " + FileList(writer->Files()));
  std::string lossLine = "host: " + GroupedText(static_cast<std::int64_t>(losses.hostSets)) + " sets lost (" +
                         GroupedText(losses.source.overwritten) + " overwritten, " +
                         GroupedText(losses.source.transferErrors) + " transfers failed); device: " +
                         GroupedText(losses.source.deviceDropped) + " sets dropped (estimated)";
  if (losses.source.remote) {
    lossLine += "; network: " + GroupedText(static_cast<std::int64_t>(losses.source.networkSets)) + " sets lost (" +
                GroupedText(static_cast<std::int64_t>(losses.source.repairedMessages)) + " messages repaired, " +
                GroupedText(static_cast<std::int64_t>(losses.source.malformedMessages)) + " malformed dropped)";
  }
  Say(lossLine);
  if (!writer->Gaps().empty()) Say(GapLine(*writer, options.format));
  if (const std::string clipped = ClipLine(*writer); !clipped.empty()) Say(clipped);
  if (losses.Any()) {
    Say("error: samples were lost, the recording has gaps");
    return kExitFailure;
  }
  // A source that ended before the planned length: the recording is short of it.
  if (!ended.empty() && total) return kExitFailure;
  return interrupted && total ? kExitInterrupted : 0;
}

int RunAcquire(const AcquireOptions& options) {
  InstallStopHandlers();
  try {
    return Record(options);
  } catch (const UsageError& error) {
    Say(error.what());
    return kExitUsage;
  } catch (const std::exception& error) {  // LibraryError, ToolError, std::system_error
    Say(std::string("error: ") + error.what());
    return kExitFailure;
  }
}

}  // namespace orvex::tool
