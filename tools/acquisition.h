// `orvex acquire`: configures a device, streams it into a writer until the planned sets are
// written or a stop is asked for, and reports what was lost.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "block_source.h"
#include "sample_writer.h"
#include "source_options.h"
#include "space_reserve.h"

namespace orvex::tool {

// How a recording shows its progress on standard error: a bar redrawn on a terminal (nothing
// when standard error is not one), a JSON line a second, or nothing.
enum class ProgressMode { kBar, kJson, kNone };

struct AcquireOptions {
  // The sources as the command line gives them (SourceOptions): one per device.
  std::vector<SourceSettings> sources{SourceSettings{}};
  bool nearestRate = false;  // record at the achieved rate even when it is more than 1 % off
  bool calibrate = true;
  std::optional<double> durationSeconds;
  std::optional<std::uint64_t> sets;
  FileFormat format = FileFormat::kCsv;
  std::string output;
  bool force = false;  // replace existing files
  int simulated = 0;  // number of virtual devices, 0 for the USB bus
  bool counting = false;  // virtual devices send set numbers instead of the analog signal
  ProgressMode progress = ProgressMode::kBar;
  bool csvHeader = false;  // CSV begins with `#` lines of the recording's facts
  std::vector<std::pair<std::string, std::string>> meta;  // --meta KEY=VALUE, in the order given
  std::optional<std::string> comment;
  // --split SECONDS: each part of the recording is a file (a set of files) of its own.
  std::optional<double> splitSeconds;
  // --align-on CHANNEL: the offsets between the sources, measured on a sync signal on that channel
  // of each (align_on.h), in the files and the summary.
  std::optional<int> alignOn;
};

// Exit status: 0 recorded (or stopped by Ctrl-C when no length was given), 1 a failure or lost
// samples, 2 a bad argument found once the device answered (a rate no clock reaches or that it
// reaches only more than 1 % off, a length the format cannot hold), 130 a recording of given
// length stopped by Ctrl-C.
int RunAcquire(const AcquireOptions& options);

// Room to complete the files with when the disk fills up while recording at `rate`.
SpaceReserve ReserveFor(const AcquireOptions& options, double rate, std::size_t channels);
// The same for several sources, each (rate, channels).
SpaceReserve ReserveFor(const AcquireOptions& options, const std::vector<std::pair<double, std::size_t>>& sources);

// A source of a recording, ready to start: where its blocks come from, the facts its files tell
// (its sourceId set) and the line that opens the recording for it.
struct RecordedSource {
  BlockSource* source = nullptr;
  RecordingInfo info;
  std::string opening;
};

class SourceRecorder;
class DeviceSession;
class DeviceBlockSource;

// The local devices of a recording, open and configured, ready to start: AcquireOptions::sources
// in their order. Holds them open until it goes.
struct LocalSources {
  LocalSources();
  LocalSources(LocalSources&&) noexcept;
  LocalSources& operator=(LocalSources&&) noexcept;
  ~LocalSources();
  std::vector<std::unique_ptr<DeviceSession>> sessions;
  std::vector<std::unique_ptr<DeviceBlockSource>> devices;
  std::vector<RecordedSource> sources;
};
// Opens and configures every local device of `options` (calibration included), one after the
// other; throws as RunAcquire's failures.
LocalSources OpenLocalSources(const AcquireOptions& options);

// Where a recording lets a measurement in (such as the offset between two sources that one
// signal reaches): every block as it is appended, and a last look once every source has
// stopped, before the files are completed, which may state the facts the sources'
// RecordingInfo::measuredFacts named.
struct RecordingHooks {
  // On the source's thread: source `source`'s block whose first row is `firstRow`, stamped `timeNs`
  // (ns since 1970).
  std::function<void(std::size_t source, const SampleBlock& block, std::uint64_t firstRow, std::int64_t timeNs)> onBlock;
  // On the recording's thread; setFact(source, name, value).
  std::function<void(const std::function<void(std::size_t, const std::string&, double)>& setFact)> beforeFinish;
};

// The recording of every source in `sources`, side by side, each on its own thread, into the
// files of one recording: the opening lines, one progress line, a summary per source. Exit
// status as RunAcquire's.
int RecordSources(const AcquireOptions& options, std::vector<RecordedSource>& sources, SpaceReserve& reserve,
                  const RecordingHooks& hooks = {});

// The recording once its source is ready (the local device configured, or a remote source
// subscribed): the files, the progress line, the stream on the timeline, the summary. `info`
// holds the facts the files tell (its planned sets are set here); `opening` is the first line
// said, the planned length follows it; `reserve` is given back when the disk fills or at the
// end. Exit status as RunAcquire's; throws UsageError, ToolError, LibraryError.
int RecordFrom(const AcquireOptions& options, BlockSource& source, RecordingInfo info, const std::string& opening,
               SpaceReserve& reserve);

}  // namespace orvex::tool
