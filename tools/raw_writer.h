// raw: little-endian float32 volts interleaved by set, and FILE.json beside it that says what
// they are. The side file is written at the start (complete: false) and again by Finish with the
// sets written. To standard output there is no side file.
#pragma once

#include <vector>

#include "output_file.h"
#include "sample_writer.h"

namespace orvex::tool {

class RawWriter : public SampleWriter {
 public:
  RawWriter(const std::string& path, const RecordingInfo& info);
  void Write(const float* data, std::size_t sets) override;
  void Finish() override;
  std::vector<std::string> Files() const override;

  // The side file's text.
  static std::string SideFileText(const RecordingInfo& info, std::uint64_t setsWritten, bool complete);

 private:
  void WriteSideFile(bool complete) const;

  RecordingInfo info_;
  std::string sidePath_;  // empty for standard output
};

}  // namespace orvex::tool
