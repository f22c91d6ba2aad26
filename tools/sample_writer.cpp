#include "sample_writer.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "csv_writer.h"
#include "raw_writer.h"
#include "wav_writer.h"

namespace orvex::tool {

std::optional<FileFormat> FormatFromPath(const std::string& path) {
  if (path == "-") return FileFormat::kCsv;
  std::size_t dot = path.find_last_of('.');
  std::size_t slash = path.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
  std::string extension = path.substr(dot + 1);
  std::ranges::transform(extension, extension.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (extension == "csv") return FileFormat::kCsv;
  if (extension == "wav") return FileFormat::kWav;
  if (extension == "raw" || extension == "f32" || extension == "bin") return FileFormat::kRaw;
  return std::nullopt;
}

const char* FormatName(FileFormat format) {
  switch (format) {
    case FileFormat::kCsv: return "csv";
    case FileFormat::kWav: return "wav";
    case FileFormat::kRaw: return "raw";
  }
  return "?";
}

std::unique_ptr<SampleWriter> MakeWriter(FileFormat format, const std::string& path,
                                         const RecordingInfo& info) {
  switch (format) {
    case FileFormat::kCsv: return std::make_unique<CsvWriter>(path, info);
    case FileFormat::kWav: return std::make_unique<WavWriter>(path, info);
    case FileFormat::kRaw: return std::make_unique<RawWriter>(path, info);
  }
  return nullptr;
}

void SampleWriter::Finish(const RecordingEnd& end) {
  RecordingEnd described = end;
  std::exception_ptr failure;
  try {
    CloseSamples();
  } catch (const std::exception& error) {
    failure = std::current_exception();
    described = {false, error.what()};
  }
  try {
    Describe(described);
  } catch (const std::exception&) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

void SampleWriter::WriteInterleaved(const float* data, std::size_t sets, std::size_t channels) {
  interleaved_.resize(sets * channels);
  Interleave(data, sets, channels, interleaved_.data());
  file_.Write(std::span<const char>(reinterpret_cast<const char*>(interleaved_.data()),
                                    interleaved_.size() * sizeof(float)),
              sets);
  setsAppended_ += sets;
}

void Interleave(const float* data, std::size_t sets, std::size_t channels, float* out) {
  // Walk the output in order: the stores stay sequential, the loads come from `channels` streams.
  for (std::size_t set = 0; set < sets; ++set) {
    for (std::size_t channel = 0; channel < channels; ++channel) {
      *out++ = data[channel * sets + set];
    }
  }
}

}  // namespace orvex::tool
