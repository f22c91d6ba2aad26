#include "acquisition.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "channel_list.h"
#include "device_session.h"
#include "library_error.h"
#include "number_text.h"
#include "orvex.h"
#include "orvex_sim.h"
#include "progress_bar.h"
#include "set_count.h"
#include "space_reserve.h"
#include "stop_request.h"
#include "wav_writer.h"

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
// Disk space held back for completing the files (side file, header) when the disk fills.
constexpr std::uint64_t kFinishingSpace = 1 << 20;

void Say(const std::string& line) {
  std::string text = "orvex: " + line + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

// A bad argument that only the device could judge.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "channels 0-3,6": runs of three or more as ranges.
std::string ChannelsText(const std::vector<int>& channels) {
  std::string text = channels.size() == 1 ? "channel " : "channels ";
  for (std::size_t first = 0; first < channels.size();) {
    std::size_t last = first;
    while (last + 1 < channels.size() && channels[last + 1] == channels[last] + 1) ++last;
    if (first > 0) text += ',';
    text += IntegerText(channels[first]);
    if (last >= first + 2) {
      text += '-' + IntegerText(channels[last]);
    } else if (last == first + 1) {
      text += ',' + IntegerText(channels[last]);
    }
    first = last + 1;
  }
  return text;
}

// Sampling stays on between StartRead and the end of this object.
class Streaming {
 public:
  explicit Streaming(int index) : index_(index) { Check("StartRead", StartRead(index_)); }
  ~Streaming() { Stop(); }
  Streaming(const Streaming&) = delete;
  Streaming& operator=(const Streaming&) = delete;
  void Stop() {
    if (running_) StopRead(index_);
    running_ = false;
  }

 private:
  int index_;
  bool running_ = true;
};

// Configures the device in the order it needs; returns the achieved rate and CalibrateAi's answer.
struct Configured {
  double achievedRate = 0.0;
  std::optional<int> calibration;
};

Configured Configure(const AcquireOptions& options) {
  const int index = options.device;
  Configured configured;
  Check("SetOrvexAiRange", SetOrvexAiRange(index, ORVEX_ALL_CHANNELS, options.rangeVolts));
  Check("SetClockSource", SetClockSource(index, ORVEX_CLOCK_INTERNAL, 0));
  std::int32_t rateResult = SetSampleRate(index, options.rate, &configured.achievedRate);
  if (rateResult == ORVEX_ERR_INVALID_ARGUMENT) {
    throw UsageError("--rate: no sample clock setting reaches " + ShortestText(options.rate) +
                     " S/s (at most 3593750 with the internal clock)");
  }
  Check("SetSampleRate", rateResult);
  if (options.calibrate) {
    configured.calibration = CalibrateAi(index, ORVEX_ALL_CHANNELS);
    if (*configured.calibration < 0) {
      // The channels concerned stay uncorrected; the recording is still worth making.
      Say("warning: CalibrateAi: " + IntegerText(*configured.calibration) + ", " +
          ResultText(*configured.calibration) + "; channels it could not measure stay uncorrected");
    }
  }
  Check("SetInputSignal", SetInputSignal(index, ORVEX_ALL_CHANNELS,
                                             options.coupling == "ground" ? ORVEX_SIGNAL_GROUND : ORVEX_SIGNAL_DC));
  Check("SetTrig", SetTrig(index, 0, 1, 0));
  Check("SetChanSel", SetChanSel(index, ChannelMask(options.channels)));
  // After calibration, which needs the analog signal. The tool made the virtual devices itself,
  // so device number and index agree.
  if (options.counting) Check("SetSimCounting", SetSimCounting(index, 1));
  return configured;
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
  std::int64_t overwritten = 0;
  std::int64_t transferErrors = 0;
  std::int64_t deviceDropped = 0;  // virtual devices only: what the device FIFO dropped
  bool Any() const { return overwritten > 0 || transferErrors > 0 || deviceDropped > 0; }
};

Losses ReadLosses(const AcquireOptions& options) {
  Losses losses;
  losses.overwritten = Check("GetAiOverwritten", GetAiOverwritten(options.device));
  losses.transferErrors = Check("GetAiTransferErrors", GetAiTransferErrors(options.device));
  // The tool made the virtual devices itself, so device number and index agree.
  if (options.simulated > 0) losses.deviceDropped = std::max(0, GetSimDroppedSets(options.device));
  return losses;
}

// What the recording loop ended with.
struct Streamed {
  std::uint64_t sets = 0;
  bool formatFull = false;  // stopped at the most sets the format holds
};

// Reads blocks of about 50 ms until `total` sets (or the writer's limit) are written or a stop
// is asked for.
Streamed Stream(const AcquireOptions& options, double rate, std::optional<std::uint64_t> total,
                SampleWriter& writer, ProgressBar& progress) {
  const std::size_t channels = options.channels.size();
  const int mask = ChannelMask(options.channels);
  const std::size_t block = static_cast<std::size_t>(std::clamp(rate / 20.0, 1.0, 131072.0));
  std::vector<float> data(block * channels);
  std::optional<std::uint64_t> limit = total;
  if (auto maxSets = writer.MaxSets(); maxSets && (!limit || *maxSets < *limit)) limit = maxSets;
  // No data for this long means the device has stopped sending.
  const auto stallLimit = std::chrono::duration<double>(
      2.0 + 2.0 * kRecordsPerTransfer / (rate * static_cast<double>(channels)) + 2.0 * static_cast<double>(block) / rate);

  std::uint64_t written = 0;
  auto lastData = Clock::now();
  while (!StopRequested() && (!limit || written < *limit)) {
    std::size_t want = block;
    if (limit) want = static_cast<std::size_t>(std::min<std::uint64_t>(block, *limit - written));
    std::int32_t result = GetAi(options.device, static_cast<std::int32_t>(want), mask, data.data(), kPollMs);
    if (result == ORVEX_ERR_TIMEOUT) {
      if (Clock::now() - lastData > stallLimit) {
        throw ToolError("no samples arrived for " + FixedText(stallLimit.count(), 1) +
                        " s (GetAi: -7, " + ResultText(result) + "); the device stopped sending");
      }
      continue;
    }
    Check("GetAi", result);
    lastData = Clock::now();
    writer.Write(data.data(), want);
    written += want;
    progress.Update(written, writer.BytesWritten());
  }
  return {written, limit && written == *limit && limit != total};
}

// How the files describe the end of a recording that ended without a failure.
RecordingEnd EndOf(const AcquireOptions& options, std::optional<std::uint64_t> total, const Streamed& streamed) {
  if (streamed.formatFull) {
    return {false, "the " + std::string(FormatName(options.format)) + " file is full (" +
                       GroupedText(static_cast<std::int64_t>(streamed.sets)) + " sets)"};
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

int Record(const AcquireOptions& options) {
  UseDeviceSource(options.simulated);
  DeviceSession session(options.device, options.simulated > 0);
  Configured configured = Configure(options);
  const double rate = configured.achievedRate;
  std::optional<std::uint64_t> total = PlannedSets(options, rate);

  RecordingInfo info;
  info.channels = options.channels;
  info.rangeVolts = options.rangeVolts;
  info.coupling = options.coupling;
  info.requestedRate = options.rate;
  info.achievedRate = rate;
  info.calibration = configured.calibration;
  info.plannedSets = total;
  info.deviceIndex = options.device;
  info.simulated = options.simulated > 0;
  info.libraryVersion = GetOrvexVersion();
  if (options.format == FileFormat::kWav && total && *total > WavWriter::MaxSetsFor(info)) {
    throw UsageError("--duration/--samples: a WAV file holds at most " +
                     GroupedText(static_cast<std::int64_t>(WavWriter::MaxSetsFor(info))) + " sets of " +
                     IntegerText(static_cast<std::int64_t>(info.channels.size())) +
                     " channels (4 GiB); use --format raw");
  }

  Say("device " + IntegerText(options.device) + (info.simulated ? " (virtual)" : "") + ", " +
      ChannelsText(options.channels) + ", " + ShortestText(options.rangeVolts) + " V, " + options.coupling +
      ", " + ShortestText(rate) + " S/s achieved (" + ShortestText(options.rate) + " asked)" +
      (total ? ", " + GroupedText(static_cast<std::int64_t>(*total)) + " sets" : ", until Ctrl-C"));
  if (StopRequested()) {
    Say("stopped before recording");
    return kExitInterrupted;
  }

  // Room to complete the files with when the disk fills up while recording.
  SpaceReserve reserve;
  if (options.output != "-") reserve = SpaceReserve(FolderOf(options.output), kFinishingSpace, options.output);
  info.startTime = std::chrono::system_clock::now();
  std::unique_ptr<SampleWriter> writer = MakeWriter(options.format, options.output, info);
  ProgressBar progress(isatty(STDERR_FILENO) != 0, total, rate);
  Streaming streaming(options.device);
  Check("SetTrig", SetTrig(options.device, 0, 1, 1));

  Streamed streamed;
  Losses losses;
  RecordingEnd end;
  std::string failure;
  try {
    streamed = Stream(options, rate, total, *writer, progress);
    losses = ReadLosses(options);
    end = EndOf(options, total, streamed);
  } catch (const std::exception& error) {  // a full disk, a device that stopped, ...
    failure = error.what();
    end = {false, failure};
  }
  streaming.Stop();
  progress.Finish(writer->SetsAppended(), writer->BytesWritten());
  reserve.Release();
  try {
    writer->Finish(end);
  } catch (const std::exception& error) {
    if (failure.empty()) failure = error.what();
  }
  if (!failure.empty()) {
    Say(FailureLine(failure, *writer, rate));
    return kExitFailure;
  }

  if (streamed.formatFull) Say(end.text + "; recording stopped");
  const bool interrupted = StopRequested();
  const std::uint64_t written = writer->SetsWritten();
  Say(std::string(interrupted ? "stopped by " + std::string(StopSignalName()) + ": " : "") + "wrote " +
      GroupedText(static_cast<std::int64_t>(written)) + " sets (" + FixedText(static_cast<double>(written) / rate, 3) +
      " s) to " + FileList(writer->Files()));
  std::string lossLine = "sets overwritten " + IntegerText(losses.overwritten) + ", transfers lost " +
                         IntegerText(losses.transferErrors);
  if (options.simulated > 0) lossLine += ", sets dropped by the device " + IntegerText(losses.deviceDropped);
  Say(lossLine);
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
