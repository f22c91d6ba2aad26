// CSV: a header line (time_s, then ch<N>_V per channel), then one row per sample set, in volts;
// lost sets are rows of nan. With --csv-header the header line follows `# key: value` lines of the
// recording's facts (format version, start time, rate, channels, ranges, names, units, scales,
// calibration, device, comment, meta.KEY), which pandas (comment="#") and numpy skip; they are
// written once the start time is known, with the first set.
#pragma once

#include "output_file.h"
#include "sample_writer.h"

namespace orvex::tool {

class CsvWriter : public SampleWriter {
 public:
  CsvWriter(const std::string& path, const RecordingInfo& info, bool replace);
  std::uint64_t SetsWritten() const override { return file_.RecordsInFile(); }
  std::uint64_t BytesWritten() const override { return file_.BytesWritten(); }

 private:
  void Begin() override;
  void WriteSets(const float* data, std::size_t stride, std::size_t sets) override;
  void FlushSamples() override { file_.Flush(); }
  void CloseSamples(const RecordingEnd&) override;
  void WriteHeader();

  OutputFile file_;
  double period_;         // seconds between sets
  int timeDecimals_;      // enough to tell successive sets apart
  bool headerWritten_ = false;
};

// The `#` lines of --csv-header, each ending in a line end.
std::string CsvFactLines(const RecordingInfo& info);

}  // namespace orvex::tool
