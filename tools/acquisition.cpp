/*
 * Runs one recording from its options to an exit code and tells its course on standard error.
 * RunAcquire turns exceptions into exit codes around Record, which holds back disk space, opens
 * the devices and hands them to RecordSources; RecordFrom gets there with a single source of its
 * caller's. RecordSources settles each source's facts before the files are made, then lets every
 * recorder run on its own thread while the calling thread draws the progress. The threads share a
 * failure flag, so one failed source stops the others. Files are completed only after all
 * recording threads are joined, and the closing lines come from each SourceOutcome.
 */
#include "acquisition.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "align_on.h"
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
#include "recording_files.h"
#include "side_file.h"
#include "source_recorder.h"
#include "set_count.h"
#include "space_reserve.h"
#include "stop_request.h"

namespace orvex::tool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// 128 + 2, the shell's convention for a program ended by SIGINT.
constexpr int kExitInterrupted = 130;
// Disk space held back for completing the files when the disk fills: the side file and header,
// and for HDF5 the last flush.
constexpr std::uint64_t kFinishingSpace = 1 << 20;

// The line is built whole and handed over in one write call, past the buffers of stdio, so lines
// from several threads are not mixed piece by piece. A failed write is dropped, as there is
// nowhere left to report it.
void Say(const std::string& line) {
  std::string text = "orvex: " + line + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

// Only HDF5 needs more than the fixed megabyte, because its last flush grows with rate and channel
// count.
std::uint64_t ReserveBytes(const AcquireOptions& options, double rate, std::size_t channels) {
  if (options.format != FileFormat::kHdf5) return kFinishingSpace;
  return kFinishingSpace + Hdf5Writer::FlushBytes(rate, channels);
}

// A number of sets goes before a duration. With neither the result is empty and the recording runs
// until it is stopped.
std::optional<std::uint64_t> PlannedSets(const AcquireOptions& options, double achievedRate) {
  if (options.sets) return options.sets;
  if (!options.durationSeconds) return std::nullopt;
  std::string problem;
  // Counted at the rate the device really runs at, not the one asked for, so the recording lasts
  // the time given. A duration that cannot be counted ends in a UsageError with the reason.
  std::optional<std::uint64_t> sets = SetsForDuration(*options.durationSeconds, achievedRate, problem);
  if (!sets) throw UsageError("--duration: " + problem);
  return sets;
}

// The sets of `gaps` lost where `cause` says.
std::uint64_t SetsLostBy(const std::vector<Gap>& gaps, GapCause cause) {
  std::uint64_t sets = 0;
  for (const Gap& gap : gaps) sets += gap.cause == cause ? gap.length : 0;
  return sets;
}

// The one line of a source that failed: the failure and what the files kept.
std::string FailureLine(const std::string& prefix, const SourceOutcome& outcome, double rate) {
  // Sets are turned into time with the source's own rate: 12,500 sets at 1000 S/s read as 12.500
  // s. The first file is named as the one that keeps the data, the last as the one that marks it
  // incomplete.
  const std::uint64_t kept = outcome.written;
  std::string line = "error: " + prefix + outcome.failure;
  // Nothing was kept when no file exists, so the failure stands alone.
  if (outcome.files.empty()) return line;
  line += "; " + outcome.files.front() + " keeps the " + GroupedText(static_cast<std::int64_t>(kept)) + " sets (" +
          FixedText(static_cast<double>(kept) / rate, 3) + " s) written before";
  if (outcome.files.size() > 1) line += ", " + outcome.files.back() + " marks it incomplete";
  return line;
}

std::string FileList(const std::vector<std::string>& files) {
  // A recording split into parts: its first and last files.
  if (files.size() > 4) {
    // From five files on, only the first, the last and the number are told; up to four are all
    // named.
    return files.front() + " ... " + files.back() + " (" + IntegerText(static_cast<std::int64_t>(files.size())) +
           " files)";
  }
  std::string text;
  for (const std::string& file : files) {
    if (!text.empty()) text += " and ";
    // "-" is how the command line writes standard output; it is spelled out for the reader.
    text += file == "-" ? "standard output" : file;
  }
  return text;
}

// "2 gaps, 1,500 sets filled with NaN: at set 1,000 (1,000 sets), at set 9,000 (500 sets, estimated)".
std::string GapLine(const SourceOutcome& outcome, FileFormat format) {
  const std::vector<Gap>& gaps = outcome.gaps;
  std::uint64_t sets = 0;
  for (const Gap& gap : gaps) sets += gap.length;
  // Audio formats have their gaps filled with code 0, the others with NaN, and the line has to say
  // which to look for.
  const bool audio = format == FileFormat::kWav || format == FileFormat::kFlac;
  std::string line = IntegerText(static_cast<std::int64_t>(gaps.size())) + (gaps.size() == 1 ? " gap, " : " gaps, ") +
                     GroupedText(static_cast<std::int64_t>(sets)) + " sets filled with " + (audio ? "code 0" : "NaN") +
                     ":";
  constexpr std::size_t kNamed = 3;
  // At most three gaps are named, so a recording with thousands still gets one line. The last file
  // of the outcome is named as the place where all are listed.
  for (std::size_t i = 0; i < std::min(gaps.size(), kNamed); ++i) {
    line += std::string(i == 0 ? " " : ", ") + "at set " + GroupedText(static_cast<std::int64_t>(gaps[i].firstSet)) +
            " (" + GroupedText(static_cast<std::int64_t>(gaps[i].length)) + (gaps[i].estimated ? " sets, estimated)" : " sets)");
  }
  if (gaps.size() > kNamed && !outcome.files.empty()) line += ", ... (all in " + outcome.files.back() + ")";
  return line;
}

// "clipped: channel 3 1,234 samples from set 12,345, channel 5 ..."; empty when none clipped.
std::string ClipLine(const SourceOutcome& outcome, const RecordingInfo& info) {
  std::string line;
  for (std::size_t column = 0; column < outcome.clipped.size(); ++column) {
    // `clipped` runs by column, so `info.channels` turns the index into the channel number: with
    // channels 0, 3, 7, column 1 is channel 3.
    const std::uint64_t count = outcome.clipped[column];
    if (count == 0) continue;
    // A column without a known first set is shown with -1, so the two lists need not be of equal
    // length.
    line += std::string(line.empty() ? "clipped: " : ", ") + "channel " + IntegerText(info.channels[column]) + " " +
            GroupedText(static_cast<std::int64_t>(count)) + (count == 1 ? " sample" : " samples") + " from set " +
            GroupedText(column < outcome.firstClipped.size() ? outcome.firstClipped[column] : -1);
  }
  return line;
}

// "host: 0 sets lost (0 overwritten, 0 transfers failed); device: 0 sets dropped (estimated)".
std::string LossLine(const SourceOutcome& outcome) {
  const SourceLosses& losses = outcome.losses;
  // The sets lost come from the gaps in the files, the numbers in brackets from the source's own
  // counters, so the two need not agree.
  std::string line = "host: " + GroupedText(static_cast<std::int64_t>(SetsLostBy(outcome.gaps, GapCause::kHost))) +
                     " sets lost (" + GroupedText(losses.overwritten) + " overwritten, " +
                     GroupedText(losses.transferErrors) + " transfers failed); device: " +
                     GroupedText(losses.deviceDropped) + " sets dropped (estimated)";
  // Network figures mean something only for a remote source and are left out for a local one.
  if (losses.remote) {
    line += "; network: " + GroupedText(static_cast<std::int64_t>(SetsLostBy(outcome.gaps, GapCause::kNetwork))) +
            " sets lost (" + GroupedText(static_cast<std::int64_t>(losses.repairedMessages)) + " messages repaired, " +
            GroupedText(static_cast<std::int64_t>(losses.malformedMessages)) + " malformed dropped)";
  }
  return line;
}

// Gaps and counters are both asked: a loss that was counted without leaving a gap in the files is
// still a loss.
bool LostAny(const SourceOutcome& outcome) {
  const SourceLosses& losses = outcome.losses;
  return SetsLostBy(outcome.gaps, GapCause::kHost) > 0 || SetsLostBy(outcome.gaps, GapCause::kNetwork) > 0 ||
         losses.overwritten > 0 || losses.transferErrors > 0 || losses.deviceDropped > 0;
}

// The progress of several sources on one line: the rows of the one furthest behind, everything
// lost and written by all of them.
ProgressFigures Combined(const std::vector<std::unique_ptr<SourceRecorder>>& recorders) {
  // With one source its figures are passed on untouched.
  if (recorders.size() == 1) return recorders.front()->Figures();
  ProgressFigures all;
  bool first = true;
  for (const auto& recorder : recorders) {
    const ProgressFigures figures = recorder->Figures();
    // The first source sets the value, since a minimum taken with the default of a fresh
    // ProgressFigures would not be a count of any source. Sources at 5000 and 4200 sets show 4200.
    all.sets = first ? figures.sets : std::min(all.sets, figures.sets);
    first = false;
    all.hostLostSets += figures.hostLostSets;
    all.hostGaps += figures.hostGaps;
    all.transferErrors += figures.transferErrors;
    all.deviceDropped += figures.deviceDropped;
    all.networkSets += figures.networkSets;
    all.bytes += figures.bytes;
  }
  return all;
}

// One local device of a recording: what was asked of it and what configuring it gave. A
// recording of one source holds one; the files' facts come from it.
struct LocalSource {
  // A reference into the options, so this must not outlive them.
  const SourceSettings& settings;
  Configured configured;
  int Device() const { return settings.device; }
  double Rate() const { return configured.achievedRate; }
};

RecordingInfo InfoOf(const AcquireOptions& options, const LocalSource& source) {
  const SourceSettings& settings = source.settings;
  RecordingInfo info;
  info.channels = settings.channels;
  // `ranges` is indexed by channel number: with channels 3 and 7 this is the range of channel 3.
  // There must be at least one channel. The ranges of all columns follow in the next field.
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
  // Reached only by a value that is none of the enumerators; every named mode returns inside the
  // switch.
  return ProgressBar::Style::kNone;
}


// The id of a local device among a recording's sources.
std::string LocalSourceId(int device) { return "device" + IntegerText(device); }

int Record(const AcquireOptions& options) {
  // Taken before the devices open, so a disk that is full already is found first.
  std::vector<std::pair<double, std::size_t>> shapes;
  // The rates asked for, since the achieved ones are known only after the devices are configured.
  for (const SourceSettings& settings : options.sources) shapes.emplace_back(settings.rate, settings.channels.size());
  SpaceReserve reserve = ReserveFor(options, shapes);
  LocalSources local = OpenLocalSources(options);
  // `local` owns the devices and has to live until this returns, because its sources are only
  // pointers to them.
  return RecordSources(options, local.sources, reserve);
}

}  // namespace

// Defined here, where the types that the lists own are complete, as destroying or moving those
// lists may need.
LocalSources::LocalSources() = default;
LocalSources::LocalSources(LocalSources&&) noexcept = default;
LocalSources& LocalSources::operator=(LocalSources&&) noexcept = default;
LocalSources::~LocalSources() = default;

LocalSources OpenLocalSources(const AcquireOptions& options) {
  // Chosen before the first device opens, because it decides whether the sessions below meet
  // virtual devices or real ones.
  UseDeviceSource(options.simulated);
  // Every device is opened and configured before any starts sampling.
  LocalSources local;
  for (const SourceSettings& settings : options.sources) {
    // The session comes before Configure, which needs an open device. If a later device throws,
    // `local` is destroyed on the way out and the sessions opened so far go with it.
    local.sessions.push_back(std::make_unique<DeviceSession>(settings.device, options.simulated > 0));
    const LocalSource device{settings, Configure(settings, options, Say)};
    RecordingInfo info = InfoOf(options, device);
    info.sourceId = LocalSourceId(settings.device);
    const std::string opening =
        "device " + IntegerText(settings.device) + (info.simulated ? " (virtual)" : "") + ", " +
        ChannelsAndRangesText(settings) + ", " + settings.coupling + ", " +
        (settings.clock.external ? "external clock " + IntegerText(settings.clock.hz) + " Hz, " : "") +
        ShortestText(device.Rate()) + " S/s achieved (" + ShortestText(settings.rate) + " asked)";
    local.devices.push_back(std::make_unique<DeviceBlockSource>(settings.device, settings.channels, device.Rate()));
    // The pointer stays good when the list grows or `local` is moved, since only the owning
    // pointers move, not the source itself.
    local.sources.push_back(RecordedSource{local.devices.back().get(), std::move(info), opening});
  }
  return local;
}

SpaceReserve ReserveFor(const AcquireOptions& options, const std::vector<std::pair<double, std::size_t>>& sources) {
  // A file, or a FIFO's side file; streams and devices are written as given.
  const OutputKind output = OutputKindOf(options.output);
  // An empty reserve holds nothing back.
  if (output != OutputKind::kFile && output != OutputKind::kFifo) return SpaceReserve();
  std::uint64_t bytes = 0;
  // Every source completes its own files, so the shares add up: two CSV sources hold back 2 MiB.
  for (const auto& [rate, channels] : sources) bytes += ReserveBytes(options, rate, channels);
  return SpaceReserve(FolderOf(options.output), bytes, options.output);
}

SpaceReserve ReserveFor(const AcquireOptions& options, double rate, std::size_t channels) {
  return ReserveFor(options, std::vector<std::pair<double, std::size_t>>{{rate, channels}});
}

int RecordFrom(const AcquireOptions& options, BlockSource& source, RecordingInfo info, const std::string& opening,
               SpaceReserve& reserve) {
  // The list has one entry and lives until the recording is over; the source itself stays the
  // caller's.
  std::vector<RecordedSource> sources{RecordedSource{&source, std::move(info), opening}};
  return RecordSources(options, sources, reserve);
}

int RecordSources(const AcquireOptions& options, std::vector<RecordedSource>& sources, SpaceReserve& reserve,
                  const RecordingHooks& givenHooks) {
  // Only with more than one source do the lines start with the source's id.
  const bool several = sources.size() > 1;
  // The recording's one id and one reference time, in every file of it.
  const std::string recordingId = NewRecordingId();
  const std::int64_t referenceNs = EpochNanoseconds(std::chrono::system_clock::now());
  std::vector<std::string> ids;
  for (const RecordedSource& source : sources) ids.push_back(source.info.sourceId);
  if (options.alignOn) {
    std::vector<RecordingInfo> given;
    for (const RecordedSource& source : sources) given.push_back(source.info);
    // Checked before anything is created, so a trigger that does not fit the sources leaves no
    // files behind.
    if (std::string problem = AlignOn::Problem(*options.alignOn, given); !problem.empty()) throw UsageError(problem);
  }
  std::vector<RecordingInfo> infos;
  std::vector<std::optional<std::uint64_t>> totals;
  for (RecordedSource& source : sources) {
    RecordingInfo& info = source.info;
    // Each source has its own total, because the same duration means different counts at different
    // rates: 2 s are about 2000 sets at 1000 S/s and 1000 at 500 S/s.
    const std::optional<std::uint64_t> total = PlannedSets(options, info.achievedRate);
    if (std::string problem = FormatLimitProblem(options.format, info.achievedRate, total); !problem.empty()) {
      throw UsageError(problem);
    }
    info.plannedSets = total;
    // What the command line gives every recording, whatever its source.
    info.meta = options.meta;
    info.comment = options.comment;
    info.csvHeader = options.csvHeader;
    info.recordingId = recordingId;
    info.referenceTimeNs = referenceNs;
    info.sourceIds = ids;
    if (options.alignOn) {
      // Only the names are known now. They are announced before the files are made; the values
      // come through SetMeasuredFact at the end.
      info.measuredFacts.insert(info.measuredFacts.end(), AlignOn::FactNames().begin(), AlignOn::FactNames().end());
    }
    // Copied once all fields are set; files, recorders' totals and closing lines are then in the
    // same order as `sources`.
    infos.push_back(info);
    totals.push_back(total);
    Say(source.opening + (total ? ", " + GroupedText(static_cast<std::int64_t>(*total)) + " sets" : ", until Ctrl-C"));
  }
  // Declared ahead of the hooks and the threads that call into it, so it outlives both.
  std::optional<AlignOn> alignOn;
  if (options.alignOn) alignOn.emplace(*options.alignOn, infos);
  // The hooks of the alignment take the place of the caller's; the two are not run together.
  const RecordingHooks hooks = alignOn ? alignOn->Hooks() : givenHooks;
  // Asked before the files are created: a stop during the opening of the devices leaves an
  // existing file as it is, even when replacing is allowed.
  if (StopRequested()) {
    Say("stopped before recording");
    return kExitInterrupted;
  }

  const OutputKind output = OutputKindOf(options.output);
  RecordingFiles files(options.format, options.output, infos, options.force, options.splitSeconds);
  const double rate = infos.front().achievedRate;
  ProgressBar progress(StyleOf(options.progress), isatty(STDERR_FILENO) != 0, totals.front(), rate);
  std::mutex sayLock;  // the progress line and the lines beside it, from every source's thread
  // Lines go through the progress bar so that they do not land in the middle of it.
  const auto say = [&](const std::string& line) {
    const std::lock_guard lock(sayLock);
    progress.Interject(line);
  };
  // A source that fails stops the others; the disk space held back is given back at once.
  std::atomic<bool> failed{false};
  std::mutex reserveLock;
  // Runs on the thread of the source that failed. Two sources can fail at once, hence the lock,
  // and the reserve is released once more at the end, so a repeated release has to be harmless.
  const auto onFailure = [&] {
    failed = true;
    const std::lock_guard lock(reserveLock);
    reserve.Release();
  };
  // Recorders ask this from their own threads, so the flag is atomic.
  const auto stop = [&] { return StopRequested() || failed.load(); };

  std::vector<std::unique_ptr<SourceRecorder>> recorders;
  for (std::size_t index = 0; index < sources.size(); ++index) {
    recorders.push_back(std::make_unique<SourceRecorder>(index, files, *sources[index].source, totals[index], say,
                                                         onFailure, stop));
    if (hooks.onBlock) {
      // The index is copied because the loop goes on; `hooks` is taken by reference and outlives
      // the threads, which are joined in this function. With several sources the hook is called
      // from several threads.
      recorders.back()->OnBlock([&hooks, index](const SampleBlock& block, std::uint64_t firstRow, std::int64_t timeNs) {
        hooks.onBlock(index, block, firstRow, timeNs);
      });
    }
  }
  // Started one after the other, as close together as they can be; each then on its own thread.
  for (RecordedSource& source : sources) source.source->Start();
  std::vector<std::thread> threads;
  // Set to the full number before the first thread starts, so the loop below cannot see zero too
  // early.
  std::atomic<std::size_t> running{recorders.size()};
  for (auto& recorder : recorders) {
    // The pointer is copied into the thread, as the loop variable refers to another recorder by
    // the time the thread may run.
    threads.emplace_back([&, raw = recorder.get()] {
      raw->Record();
      --running;
    });
  }
  while (running.load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The same lock as in `say`, held while the line is redrawn, so a message cannot cut it in
    // two.
    const std::lock_guard lock(sayLock);
    progress.Update(Combined(recorders));
  }
  for (std::thread& thread : threads) thread.join();
  // No lock is needed any more: the threads that could speak have been joined.
  progress.Finish(Combined(recorders));
  // Every source has stopped: what was measured over all of them goes into the files, which are
  // then completed side by side.
  if (hooks.beforeFinish) {
    hooks.beforeFinish([&](std::size_t source, const std::string& name, double value) {
      // `at` throws for an index that is no source of this recording.
      recorders.at(source)->SetMeasuredFact(name, value);
    });
  }
  // The joined threads are dropped so the list can take those that complete the files.
  threads.clear();
  for (auto& recorder : recorders) threads.emplace_back([raw = recorder.get()] { raw->Complete(); });
  for (std::thread& thread : threads) thread.join();
  {
    // Held until the files are complete, which is what the space was kept for, unless a failure
    // gave it back before.
    const std::lock_guard lock(reserveLock);
    reserve.Release();
  }

  // Whoever read standard output has what they wanted.
  const bool closedPipe = output == OutputKind::kStandardOutput &&
                          std::ranges::any_of(recorders, [](const auto& r) { return r->Outcome().closedPipe; });
  // Comes before the failures are looked at, so a reader such as `head` that closes the pipe ends
  // the program with success.
  if (closedPipe) return 0;
  bool failure = false;
  for (std::size_t index = 0; index < recorders.size(); ++index) {
    const SourceOutcome& outcome = recorders[index]->Outcome();
    // Sources that only stopped because another one failed have no failure text and get no line.
    if (outcome.failure.empty()) continue;
    failure = true;
    Say(FailureLine(several ? ids[index] + ": " : "", outcome, infos[index].achievedRate));
  }
  if (failure) return kExitFailure;

  const bool interrupted = StopRequested();
  bool lost = false;
  bool short_ = false;
  for (std::size_t index = 0; index < recorders.size(); ++index) {
    const SourceOutcome& outcome = recorders[index]->Outcome();
    const std::string who = several ? ids[index] + ": " : "";
    const double sourceRate = infos[index].achievedRate;
    // The format's limit was reached; what the file holds up to there is whole, and the usual
    // lines follow.
    if (outcome.formatFull) Say(who + outcome.end.text + "; recording stopped");
    if (!outcome.ended.empty()) Say(who + outcome.ended + "; recording stopped");
    Say(who + std::string(interrupted ? "stopped by " + std::string(StopSignalName()) + ": " : "") + "wrote " +
        GroupedText(static_cast<std::int64_t>(outcome.written)) + " sets (" +
        FixedText(static_cast<double>(outcome.written) / sourceRate, 3) + " s) to " + FileList(outcome.files));
    Say(who + LossLine(outcome));
    if (!outcome.gaps.empty()) Say(who + GapLine(outcome, options.format));
    if (const std::string clipped = ClipLine(outcome, infos[index]); !clipped.empty()) Say(who + clipped);
    lost = lost || LostAny(outcome);
    // A source that ended before the planned length: the recording is short of it.
    short_ = short_ || (!outcome.ended.empty() && totals[index]);
  }
  if (alignOn) {
    for (const std::string& line : alignOn->SummaryLines(ids)) Say(line);
  }
  // A loss goes before an early end and before an interrupt, so a recording with gaps never
  // returns 0 or 130.
  if (lost) {
    Say("error: samples were lost, the recording has gaps");
    return kExitFailure;
  }
  if (short_) return kExitFailure;
  // Without a planned length Ctrl-C is the normal end and gives 0; with one, the recording was cut
  // off and gives 130.
  return interrupted && totals.front() ? kExitInterrupted : 0;
}

int RunAcquire(const AcquireOptions& options) {
  // Installed before the devices are opened, so a Ctrl-C at that point is noted and acted on
  // before the files are made.
  InstallStopHandlers();
  try {
    return Record(options);
  } catch (const UsageError& error) {
    // Catch clauses are tried in order, so this one has to stay above the general one to keep its
    // own exit code. The text goes out without "error:", as it is about the command line.
    Say(error.what());
    return kExitUsage;
  } catch (const std::exception& error) {  // LibraryError, ToolError, std::system_error
    Say(std::string("error: ") + error.what());
    return kExitFailure;
  }
}

}  // namespace orvex::tool
