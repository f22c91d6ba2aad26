// The file formats a recording can be written in, behind one interface. A writer receives blocks
// as GetAi hands them out (one block of `sets` floats per channel, channels in ascending order)
// and lays them out in its format.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "output_file.h"

namespace orvex::tool {

enum class FileFormat { kCsv, kWav, kRaw };

// What a recording is, as far as the files describe it.
struct RecordingInfo {
  std::vector<int> channels;         // ascending
  float rangeVolts = 10.0f;
  std::string coupling = "dc";
  double requestedRate = 0.0;
  double achievedRate = 0.0;         // sets per second per channel
  std::optional<int> calibration;    // CalibrateAi's answer; empty when not calibrated
  std::chrono::system_clock::time_point startTime;
  std::optional<std::uint64_t> plannedSets;  // empty: until stopped
  int deviceIndex = 0;
  bool simulated = false;
  std::string libraryVersion;
};

// How a recording ended, as its files tell.
struct RecordingEnd {
  // Every planned set recorded, or stopped on request when no length was planned.
  bool complete = true;
  std::string text;  // "all planned sets recorded", "stopped by Ctrl-C", the failure, ...
};

class SampleWriter {
 public:
  explicit SampleWriter(const std::string& path) : file_(path) {}
  virtual ~SampleWriter() = default;
  SampleWriter(const SampleWriter&) = delete;
  SampleWriter& operator=(const SampleWriter&) = delete;

  // Writes `sets` sample sets: channel c's values at data[c * sets + i].
  virtual void Write(const float* data, std::size_t sets) = 0;
  // Completes the files for the sets they hold and closes them. A write that fails here (the
  // disk filled) still leaves complete files, which then say that the recording is incomplete
  // and why; the failure is thrown afterwards.
  void Finish(const RecordingEnd& end);
  // The most sets the format can hold, if it has a limit.
  virtual std::optional<std::uint64_t> MaxSets() const { return std::nullopt; }
  // The files written, for the final report.
  virtual std::vector<std::string> Files() const { return {file_.Path()}; }

  // Sets handed to Write.
  std::uint64_t SetsAppended() const { return setsAppended_; }
  // Sets the file holds; after a failed write, those written before it.
  virtual std::uint64_t SetsWritten() const { return file_.RecordsInFile(); }
  std::uint64_t BytesWritten() const { return file_.BytesWritten(); }
  const std::string& Path() const { return file_.Path(); }

 protected:
  // Writes what is buffered, completes the samples file (header sizes) and closes it.
  virtual void CloseSamples() { file_.Close(); }
  // Writes what the files say about the recording beside the samples (a side file).
  virtual void Describe(const RecordingEnd&) {}
  // Interleaves the block and writes it as little-endian float32, for the binary formats.
  void WriteInterleaved(const float* data, std::size_t sets, std::size_t channels);

  OutputFile file_;
  std::uint64_t setsAppended_ = 0;

 private:
  std::vector<float> interleaved_;
};

// The format a file name implies by its extension (.csv, .wav, .raw/.f32/.bin); "-" gives CSV.
std::optional<FileFormat> FormatFromPath(const std::string& path);
const char* FormatName(FileFormat format);

// Creates the writer and its file(s); the header is written at once.
std::unique_ptr<SampleWriter> MakeWriter(FileFormat format, const std::string& path,
                                         const RecordingInfo& info);

// Copies channel-major blocks into sets (all channels of set 0, then set 1, ...).
void Interleave(const float* data, std::size_t sets, std::size_t channels, float* out);

}  // namespace orvex::tool
