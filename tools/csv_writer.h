// CSV: a header line (time_s, then ch<N>_V per channel), then one row per sample set, in volts.
#pragma once

#include "output_file.h"
#include "sample_writer.h"

namespace orvex::tool {

class CsvWriter : public SampleWriter {
 public:
  CsvWriter(const std::string& path, const RecordingInfo& info);
  void Write(const float* data, std::size_t sets) override;

 private:
  std::size_t channels_;
  double period_;         // seconds between sets
  int timeDecimals_;      // enough to tell successive sets apart
};

}  // namespace orvex::tool
