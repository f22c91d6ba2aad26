#include "raw_writer.h"

#include "side_file.h"

namespace orvex::tool {

namespace {

constexpr const char* kRawFormat = "float32 little-endian, interleaved by sample set, volts";

}  // namespace

RawWriter::RawWriter(const std::string& path, const RecordingInfo& info)
    : SampleWriter(path), info_(info), sidePath_(path == "-" ? "" : path + ".json") {
  if (!sidePath_.empty()) ReplaceFile(sidePath_, SideFileText(info_, kRawFormat, {}));
}

std::vector<std::string> RawWriter::Files() const {
  if (sidePath_.empty()) return {file_.Path()};
  return {file_.Path(), sidePath_};
}

void RawWriter::Write(const float* data, std::size_t sets) {
  WriteInterleaved(data, sets, info_.channels.size());
}

void RawWriter::Describe(const RecordingEnd& end) {
  if (sidePath_.empty()) return;
  ReplaceFile(sidePath_, SideFileText(info_, kRawFormat, {SetsWritten(), end.complete, end.text}));
}

}  // namespace orvex::tool
