// WAV: 32-bit IEEE float, one track per channel, the achieved rate rounded as the sample rate and
// the exact rate in the LIST/INFO comment. The format is WAVE_FORMAT_IEEE_FLOAT with a fact chunk
// for every channel count: the form sox writes and every common reader takes, where some readers
// warn on WAVE_FORMAT_EXTENSIBLE.
// The sizes in the header are those of the planned recording (or unknown, 0xFFFFFFFF) until
// Finish writes the real ones; on a pipe they stay as planned.
#pragma once

#include <vector>

#include "output_file.h"
#include "sample_writer.h"

namespace orvex::tool {

class WavWriter : public SampleWriter {
 public:
  WavWriter(const std::string& path, const RecordingInfo& info);
  void Write(const float* data, std::size_t sets) override;
  std::optional<std::uint64_t> MaxSets() const override { return MaxSetsFor(info_); }

  // The header bytes for `sets` sample sets (empty: size unknown).
  static std::vector<char> Header(const RecordingInfo& info, std::optional<std::uint64_t> sets);
  // The most sets a WAV file of this recording holds (every size in the header is 32 bits).
  static std::uint64_t MaxSetsFor(const RecordingInfo& info);

 private:
  void CloseSamples() override;

  RecordingInfo info_;
};

}  // namespace orvex::tool
