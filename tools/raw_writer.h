// raw: little-endian float32 volts interleaved by set (lost sets are NaN), and FILE.json beside
// it that says what they are (see side_file.h). To standard output or a character device there is
// no side file.
#pragma once

#include <vector>

#include "output_file.h"
#include "sample_writer.h"

namespace orvex::tool {

class RawWriter : public SampleWriter {
 public:
  RawWriter(const std::string& path, const RecordingInfo& info, bool replace);
  std::uint64_t SetsWritten() const override { return file_.RecordsInFile(); }
  std::uint64_t BytesWritten() const override { return file_.BytesWritten(); }

 private:
  void WriteSets(const float* data, std::size_t stride, std::size_t sets) override;
  void FlushSamples() override { file_.Flush(); }
  void CloseSamples(const RecordingEnd&) override { file_.Close(); }
  std::string SampleFormat() const override;

  OutputFile file_;
  std::vector<float> interleaved_;
};

}  // namespace orvex::tool
