// raw: little-endian float32 volts interleaved by set, and FILE.json beside it that says what
// they are (see side_file.h). To standard output there is no side file.
#pragma once

#include <vector>

#include "output_file.h"
#include "sample_writer.h"

namespace orvex::tool {

class RawWriter : public SampleWriter {
 public:
  RawWriter(const std::string& path, const RecordingInfo& info);
  void Write(const float* data, std::size_t sets) override;
  std::vector<std::string> Files() const override;

 private:
  void Describe(const RecordingEnd& end) override;

  RecordingInfo info_;
  std::string sidePath_;  // empty for standard output
};

}  // namespace orvex::tool
