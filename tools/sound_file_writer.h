// WAV and FLAC through libsndfile: one track per channel, samples as volts / the channel's range
// so that full scale is full scale in every audio program; lost sets (and values that are not numbers) are 0.
// WAV holds 32-bit floats, as RF64 when the recording may pass 4 GiB (libsndfile then writes a
// plain WAV header at the end if it stayed below). FLAC holds 24-bit codes,
// round(volts / range x 8388607), clipped to full scale. The header's rate is the achieved rate
// rounded to a whole number; the side file FILE.json has the exact one.
// libsndfile writes through this writer's own I/O onto an OutputFile: a write that fails is cut
// back, so the file ends after its last whole frame, and the header (rewritten at the end) counts
// only what the file holds. So that other programs read a recording while it is made, or after
// the tool was killed, every sample handed to libsndfile is in the file at once and a WAV
// header's sizes are brought up to date at every flush (libsndfile's SFC_UPDATE_HEADER_NOW).
// FLAC holds every frame its encoder has emitted (whole frames of 4,096 sets; the encoder holds
// the sets of the next one); libFLAC writes STREAMINFO's total only when it finishes.
#pragma once

#include <sndfile.h>

#include <exception>
#include <string>
#include <vector>

#include "output_file.h"
#include "sample_writer.h"

namespace orvex::tool {

class SoundFileWriter : public SampleWriter {
 public:
  enum Kind { kWav, kFlac };

  SoundFileWriter(const std::string& path, const RecordingInfo& info, bool replace, Kind kind);
  ~SoundFileWriter() override;

  std::optional<std::uint64_t> MaxSets() const override;
  std::uint64_t SetsWritten() const override { return setsInFile_; }
  std::uint64_t BytesWritten() const override { return length_; }

  // The highest rate a FLAC header holds (its rate field, within libsndfile's FLAC subset).
  static constexpr double kFlacMaxRate = 655350.0;
  // The most sets a FLAC file counts (its 36-bit total).
  static constexpr std::uint64_t kFlacMaxSets = (std::uint64_t{1} << 36) - 1;
  // A rate or length a FLAC file cannot hold, in the words of an argument check; empty if none.
  static std::string FlacLimitProblem(double rate, std::optional<std::uint64_t> sets);

 private:
  void WriteSets(const float* data, std::size_t stride, std::size_t sets) override;
  float FillValue() const override { return 0.0f; }
  void CloseSamples(const RecordingEnd& end) override;
  std::string SampleFormat() const override;
  double Scale(std::size_t column) const override;

  // Throws the first failed write, once.
  void ThrowIfFailed();
  void FlushSamples() override;
  // After a failed write libFLAC leaves the total of STREAMINFO at 0 (unknown); it is set here
  // to the sets in the file.
  void CompleteStreamInfo();
  static SF_VIRTUAL_IO Io();
  sf_count_t WriteBytes(const void* bytes, sf_count_t size);

  Kind kind_;
  OutputFile file_;
  SNDFILE* sound_ = nullptr;
  std::uint64_t position_ = 0;
  std::uint64_t length_ = 0;
  std::uint64_t setsInFile_ = 0;
  std::exception_ptr failure_;
  bool failureThrown_ = false;
  std::vector<unsigned char> head_;  // the first bytes written: FLAC's STREAMINFO
  std::vector<float> ranges_;  // per column
  std::vector<float> floats_;
  std::vector<int> codes_;
};

// The sets of the FLAC frame that `bytes` begins with (its header's block size); 0 when they
// are not a frame.
std::uint64_t FlacFrameSets(const unsigned char* bytes, std::size_t size);

}  // namespace orvex::tool
