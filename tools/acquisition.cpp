#include "acquisition.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

#include "block_place.h"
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
#include "stall_watch.h"
#include "stop_request.h"

namespace orvex::tool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;
// How long one GetAi call may wait, so that a stop request is seen promptly.
constexpr std::int32_t kPollMs = 200;
// Records per data transfer at most (4,096 bytes); sets reach GetAi a transfer at a time.
constexpr double kRecordsPerTransfer = 1024.0;
// Disk space held back for completing the files when the disk fills: the side file and header,
// and for HDF5 the last flush.
constexpr std::uint64_t kFinishingSpace = 1 << 20;

void Say(const std::string& line) {
  std::string text = "orvex: " + line + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

std::uint64_t ReserveBytes(const AcquireOptions& options) {
  if (options.format != FileFormat::kHdf5) return kFinishingSpace;
  return kFinishingSpace + Hdf5Writer::FlushBytes(options.rate, options.channels.size());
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
  std::uint64_t hostSets = 0;  // in the file's exact gaps
  std::int64_t overwritten = 0;
  std::int64_t transferErrors = 0;
  std::int64_t deviceDropped = 0;  // the library's estimate
  bool Any() const { return hostSets > 0 || overwritten > 0 || transferErrors > 0 || deviceDropped > 0; }
};

Losses ReadLosses(const AcquireOptions& options, const SampleWriter& writer) {
  Losses losses;
  losses.hostSets = writer.ExactGapSets();
  losses.overwritten = Check("GetAiOverwritten", GetAiOverwritten(options.device));
  losses.transferErrors = Check("GetAiTransferErrors", GetAiTransferErrors(options.device));
  losses.deviceDropped = Check("GetAiDeviceDropped", GetAiDeviceDropped(options.device));
  return losses;
}

ProgressFigures Figures(const AcquireOptions& options, const SampleWriter& writer) {
  ProgressFigures figures;
  figures.sets = writer.SetsAppended();
  figures.hostLostSets = writer.ExactGapSets();
  for (const Gap& gap : writer.Gaps()) figures.hostGaps += gap.estimated ? 0 : 1;
  figures.transferErrors = std::max<std::int64_t>(0, GetAiTransferErrors(options.device));
  figures.deviceDropped = std::max<std::int64_t>(0, GetAiDeviceDropped(options.device));
  figures.bytes = writer.BytesWritten();
  return figures;
}

// Reads blocks of about 50 ms and appends them on the stream's timeline until `total` rows (or
// the format's limit) are written or a stop is asked for. Returns whether it stopped at the
// format's limit.
bool Stream(const AcquireOptions& options, double rate, std::optional<std::uint64_t> total,
            SampleWriter& writer, ProgressBar& progress) {
  const std::size_t channels = options.channels.size();
  const int mask = ChannelMask(options.channels);
  const std::size_t block = static_cast<std::size_t>(std::clamp(rate / 20.0, 1.0, 131072.0));
  std::vector<float> data(block * channels);
  std::optional<std::uint64_t> limit = total;
  if (auto maxSets = writer.MaxSets(); maxSets && (!limit || *maxSets < *limit)) limit = maxSets;
  // No data for this long while the process ran means the device has stopped sending.
  const auto stallLimit = std::chrono::duration<double>(
      2.0 + 2.0 * kRecordsPerTransfer / (rate * static_cast<double>(channels)) + 2.0 * static_cast<double>(block) / rate);

  BlockPlacer placer(rate);
  StampedBlock stamped;
  StallWatch stall(stallLimit, std::chrono::milliseconds(kPollMs));
  while (!StopRequested() && (!limit || writer.SetsAppended() < *limit)) {
    std::size_t want = block;
    if (limit) want = static_cast<std::size_t>(std::min<std::uint64_t>(block, *limit - writer.SetsAppended()));
    const auto asked = Clock::now();
    const std::int32_t result =
        ReadStampedBlock(options.device, static_cast<std::int32_t>(want), mask, data.data(), kPollMs, stamped);
    if (result == ORVEX_ERR_TIMEOUT) {
      auto waited = Clock::now() - asked;
      // The library answers at once when no more sets can come (the reader ended): wait out the
      // poll's time rather than spin until the silence counts as an end.
      if (waited < std::chrono::milliseconds(kPollMs / 2)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs) - waited);
        waited = Clock::now() - asked;
      }
      writer.KeepCurrent();
      if (stall.NothingAfter(waited)) {
        const std::string why = LastFailureText(options.device);
        throw ToolError("no samples arrived for " + FixedText(stall.SilentSeconds(), 1) + " s (GetAi: -7, " +
                        ResultText(result) + "); the device stopped sending" + (why.empty() ? "" : ": " + why));
      }
      continue;
    }
    Check("GetAiStamped", result);
    stall.Arrived();
    const bool first = !placer.StartTime();
    BlockPlace place = placer.Place(stamped);
    if (first) writer.Start(*placer.StartTime());
    // A gap may reach past the planned end: the rows stop there, the estimated part (the last
    // of the gap) first.
    SampleBlock sampleBlock{data.data(), want, want};
    if (limit && place.firstRow + want > *limit) {
      const std::uint64_t end = std::min(place.firstRow, *limit);
      const std::uint64_t estimatedFrom = place.firstRow - place.estimatedSets;
      place.estimatedSets = end > estimatedFrom ? end - estimatedFrom : 0;
      place.firstRow = end;
      sampleBlock.sets = static_cast<std::size_t>(*limit - end);
    }
    writer.Append(sampleBlock, place.firstRow, place.estimatedSets);
    progress.Update(Figures(options, writer));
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

bool IsClosedPipe(const std::exception& error, OutputKind output) {
  const auto* system = dynamic_cast<const std::system_error*>(&error);
  return output == OutputKind::kStandardOutput && system && system->code().value() == EPIPE;
}

int Record(const AcquireOptions& options) {
  // Room to complete the files with when the disk fills up while recording (a file, or a FIFO's
  // side file; streams and devices are written as given); taken before the device opens, so a
  // disk that is full already is found first.
  const OutputKind output = OutputKindOf(options.output);
  SpaceReserve reserve;
  if (output == OutputKind::kFile || output == OutputKind::kFifo) {
    reserve = SpaceReserve(FolderOf(options.output), ReserveBytes(options), options.output);
  }
  UseDeviceSource(options.simulated);
  DeviceSession session(options.device, options.simulated > 0);
  Configured configured = Configure(options, Say);
  const double rate = configured.achievedRate;
  std::optional<std::uint64_t> total = PlannedSets(options, rate);
  if (std::string problem = FormatLimitProblem(options.format, rate, total); !problem.empty()) {
    throw UsageError(problem);
  }

  RecordingInfo info;
  info.channels = options.channels;
  info.rangeVolts = options.rangeVolts;
  info.coupling = options.coupling;
  info.requestedRate = options.rate;
  info.achievedRate = rate;
  info.calibration = configured.calibration;
  info.corrections = configured.corrections;
  info.plannedSets = total;
  info.device = DeviceText(options.device, options.simulated > 0);
  info.deviceIndex = options.device;
  info.simulated = options.simulated > 0;
  info.libraryVersion = GetOrvexVersion();

  Say("device " + IntegerText(options.device) + (info.simulated ? " (virtual)" : "") + ", " +
      ChannelsText(options.channels) + ", " + ShortestText(options.rangeVolts) + " V, " + options.coupling +
      ", " + ShortestText(rate) + " S/s achieved (" + ShortestText(options.rate) + " asked)" +
      (total ? ", " + GroupedText(static_cast<std::int64_t>(*total)) + " sets" : ", until Ctrl-C"));
  if (StopRequested()) {
    Say("stopped before recording");
    return kExitInterrupted;
  }

  std::unique_ptr<SampleWriter> writer = MakeWriter(options.format, options.output, info, options.force);
  ProgressBar progress(isatty(STDERR_FILENO) != 0, total, rate);
  Streaming streaming(options.device);
  Check("SetTrig", SetTrig(options.device, 0, 1, 1));

  bool formatFull = false;
  bool closedPipe = false;
  Losses losses;
  RecordingEnd end;
  std::string failure;
  try {
    formatFull = Stream(options, rate, total, *writer, progress);
    losses = ReadLosses(options, *writer);
    end = EndOf(options, total, formatFull, *writer);
  } catch (const std::exception& error) {  // a full disk, a device that stopped, ...
    closedPipe = IsClosedPipe(error, output);
    failure = error.what();
    end = {false, failure};
  }
  // The figures of the recording, before stopping lets the device's FIFO overflow.
  progress.Finish(Figures(options, *writer));
  streaming.Stop();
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
  const bool interrupted = StopRequested();
  const std::uint64_t written = writer->SetsWritten();
  Say(std::string(interrupted ? "stopped by " + std::string(StopSignalName()) + ": " : "") + "wrote " +
      GroupedText(static_cast<std::int64_t>(written)) + " sets (" + FixedText(static_cast<double>(written) / rate, 3) +
      " s) to " + FileList(writer->Files()));
  Say("host: " + GroupedText(static_cast<std::int64_t>(losses.hostSets)) + " sets lost (" +
      GroupedText(losses.overwritten) + " overwritten, " + GroupedText(losses.transferErrors) +
      " transfers failed); device: " + GroupedText(losses.deviceDropped) + " sets dropped (estimated)");
  if (!writer->Gaps().empty()) Say(GapLine(*writer, options.format));
  if (losses.Any()) {
    Say("error: samples were lost, the recording has gaps");
    return kExitFailure;
  }
  return interrupted && total ? kExitInterrupted : 0;
}

}  // namespace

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
