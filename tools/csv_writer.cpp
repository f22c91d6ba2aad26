/*
 * Formats sample sets as text rows behind a column header written once per file. Without the
 * facts' lines the header goes out at construction; with them it waits for Begin, or for
 * CloseSamples when no set came, and headerWritten_ keeps these paths from writing it twice. Rows
 * are built directly in the output file's buffer: space is reserved, numbers are appended, and the
 * row is committed as one record. Row times come from the running set number, so blocks must be
 * written in order.
 */
#include "csv_writer.h"

#include <algorithm>
#include <cmath>

#include "number_text.h"
#include "side_file.h"

namespace orvex::tool {

namespace {

// Decimals of time_s: two more than the rate's digits, so 10,000 S/s gives 0.000100.
int TimeDecimals(double rate) {
  // At 50,000 S/s log10 is about 4.7, rounded up to 5, so times get 7 decimals and one period
  // shows as 0.0000200. Rates of 1 S/s or less would give zero or negative digits, hence the fixed
  // 1, which makes 3 decimals.
  int digits = rate > 1.0 ? static_cast<int>(std::ceil(std::log10(rate))) : 1;
  return std::clamp(digits + 2, 3, 12);
}

}  // namespace

CsvWriter::CsvWriter(const std::string& path, const RecordingInfo& info, bool replace)
    : SampleWriter(path, info, ""),
      file_(path, replace),
      period_(1.0 / info.achievedRate),
      timeDecimals_(TimeDecimals(info.achievedRate)) {
  // The facts' lines wait for the start time.
  if (!info.csvHeader) WriteHeader();
}

void CsvWriter::Begin() {
  if (!headerWritten_) WriteHeader();
}

void CsvWriter::CloseSamples(const RecordingEnd&) {
  if (!headerWritten_) WriteHeader();  // the recording ended before its first set
  file_.Close();
}

void CsvWriter::WriteHeader() {
  std::string header = info_.csvHeader ? CsvFactLines(info_) : "";
  header += "time_s";
  for (int channel : info_.channels) {
    header += ",ch";
    header += IntegerText(channel);
    header += "_V";
  }
  header += '\n';
  file_.WriteText(header);
  headerWritten_ = true;
}

std::string CsvFactLines(const RecordingInfo& info) {
  // Columns are positions in info.channels, not channel numbers: with channels 0 and 3, column 1
  // is channel 3. The lists below therefore line up with the data columns.
  const std::size_t columns = info.channels.size();
  const auto list = [&](auto text) {
    std::string joined;
    for (std::size_t column = 0; column < columns; ++column) joined += (column > 0 ? "," : "") + text(column);
    return joined;
  };
  std::string lines;
  const auto line = [&](const std::string& key, const std::string& value) { lines += "# " + key + ": " + value + "\n"; };
  line("format_version", IntegerText(kFormatVersion));
  // Both start lines are left out when there is no start time, so a reader must not count on them.
  if (info.startTime) {
    line("start_time", IsoTime(*info.startTime));
    line("start_time_ns", IntegerText(EpochNanoseconds(*info.startTime)));
  }
  line("sample_rate", ShortestText(info.achievedRate));
  line("requested_rate", ShortestText(info.requestedRate));
  line("channels", list([&](std::size_t c) { return IntegerText(info.channels[c]); }));
  line("ranges_volts", list([&](std::size_t c) { return ShortestText(RangeOf(info, c)); }));
  line("names", list([&](std::size_t c) { return NameOf(info, c); }));
  line("units", list([&](std::size_t c) { return UnitOf(info, c); }));
  // One factor:offset pair per column, so factors 2 and 1 with offsets 0.5 and 0 read 2:0.5,1:0.
  line("scales", list([&](std::size_t c) {
         return ShortestText(ScaleOf(info, c).factor) + ":" + ShortestText(ScaleOf(info, c).offset);
       }));
  line("coupling", info.coupling);
  line("reference_clock", info.referenceClock);
  line("calibration_gain", list([&](std::size_t c) { return ShortestText(CorrectionOf(info, c).first); }));
  line("calibration_offset", list([&](std::size_t c) { return ShortestText(CorrectionOf(info, c).second); }));
  line("device", info.device);
  line("library_version", info.libraryVersion);
  if (info.comment) line("comment", *info.comment);
  for (const auto& [key, value] : info.meta) line("meta." + key, value);
  return lines;
}

void CsvWriter::WriteSets(const float* data, std::size_t stride, std::size_t sets) {
  const std::size_t channels = info_.channels.size();
  // Room for the time and one number per channel, a separator after each, and the line end. The
  // loop below writes without bounds checks, so a new column must be added here too.
  const std::size_t rowLimit = static_cast<std::size_t>(kMaxNumberText + 1) * (channels + 1) + 1;
  for (std::size_t set = 0; set < sets; ++set) {
    char* out = file_.Reserve(rowLimit);
    // The time of each set from its number, so that no rounding accumulates over a long run.
    out = AppendFixed(out, static_cast<double>(SetsAppended() + set) * period_, timeDecimals_);
    for (std::size_t channel = 0; channel < channels; ++channel) {
      *out++ = ',';
      // Samples lie channel after channel, stride apart: with a stride of 500, channel 2 of set 3
      // is data[1003]. The stride may be larger than sets.
      out = AppendShortest(out, data[channel * stride + set]);
    }
    *out++ = '\n';
    file_.Commit(out, 1);
  }
}

}  // namespace orvex::tool
