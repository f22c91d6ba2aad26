// `orvex acquire`: configures a device, streams it into a writer until the planned sets are
// written or a stop is asked for, and reports what was lost.
#pragma once

#include <cstdint>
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
};

// Exit status: 0 recorded (or stopped by Ctrl-C when no length was given), 1 a failure or lost
// samples, 2 a bad argument found once the device answered (a rate no clock reaches or that it
// reaches only more than 1 % off, a length the format cannot hold), 130 a recording of given
// length stopped by Ctrl-C.
int RunAcquire(const AcquireOptions& options);

// Room to complete the files with when the disk fills up while recording at `rate`.
SpaceReserve ReserveFor(const AcquireOptions& options, double rate, std::size_t channels);

// The recording once its source is ready (the local device configured, or a remote source
// subscribed): the files, the progress line, the stream on the timeline, the summary. `info`
// holds the facts the files tell (its planned sets are set here); `opening` is the first line
// said, the planned length follows it; `reserve` is given back when the disk fills or at the
// end. Exit status as RunAcquire's; throws UsageError, ToolError, LibraryError.
int RecordFrom(const AcquireOptions& options, BlockSource& source, RecordingInfo info, const std::string& opening,
               SpaceReserve& reserve);

}  // namespace orvex::tool
