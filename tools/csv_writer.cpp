#include "csv_writer.h"

#include <algorithm>
#include <cmath>

#include "number_text.h"

namespace orvex::tool {

namespace {

// Decimals of time_s: two more than the rate's digits, so 10,000 S/s gives 0.000100.
int TimeDecimals(double rate) {
  int digits = rate > 1.0 ? static_cast<int>(std::ceil(std::log10(rate))) : 1;
  return std::clamp(digits + 2, 3, 12);
}

}  // namespace

CsvWriter::CsvWriter(const std::string& path, const RecordingInfo& info, bool replace)
    : SampleWriter(path, info, ""),
      file_(path, replace),
      period_(1.0 / info.achievedRate),
      timeDecimals_(TimeDecimals(info.achievedRate)) {
  std::string header = "time_s";
  for (int channel : info.channels) {
    header += ",ch";
    header += IntegerText(channel);
    header += "_V";
  }
  header += '\n';
  file_.WriteText(header);
}

void CsvWriter::WriteSets(const float* data, std::size_t stride, std::size_t sets) {
  const std::size_t channels = info_.channels.size();
  const std::size_t rowLimit = static_cast<std::size_t>(kMaxNumberText + 1) * (channels + 1) + 1;
  for (std::size_t set = 0; set < sets; ++set) {
    char* out = file_.Reserve(rowLimit);
    // The time of each set from its number, so that no rounding accumulates over a long run.
    out = AppendFixed(out, static_cast<double>(SetsAppended() + set) * period_, timeDecimals_);
    for (std::size_t channel = 0; channel < channels; ++channel) {
      *out++ = ',';
      out = AppendShortest(out, data[channel * stride + set]);
    }
    *out++ = '\n';
    file_.Commit(out, 1);
  }
}

}  // namespace orvex::tool
