/*
 * Turns blocks of float samples into rows interleaved by set and hands their bytes to an
 * OutputFile, reusing one buffer from call to call.
 */
#include "raw_writer.h"

#include <bit>
#include <span>

namespace orvex::tool {

// WriteSets passes on the floats' bytes as they lie in memory, so the host's byte order becomes
// the file's.
static_assert(std::endian::native == std::endian::little, "raw files are little-endian");

RawWriter::RawWriter(const std::string& path, const RecordingInfo& info, bool replace)
    : SampleWriter(path, info, SideFilePath(FileFormat::kRaw, path), replace), file_(path, replace) {}

void RawWriter::WriteSets(const float* data, std::size_t stride, std::size_t sets) {
  const std::size_t channels = info_.channels.size();
  interleaved_.resize(sets * channels);
  Interleave(data, stride, sets, channels, interleaved_.data());
  // 100 sets of 2 channels are 200 floats, so 800 bytes go out with a set count of 100.
  file_.Write(std::span<const char>(reinterpret_cast<const char*>(interleaved_.data()),
                                    interleaved_.size() * sizeof(float)),
              sets);
}

std::string RawWriter::SampleFormat() const {
  return "float32 little-endian, interleaved by sample set, volts; lost sets are NaN";
}

}  // namespace orvex::tool
