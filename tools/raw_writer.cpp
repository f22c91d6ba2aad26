#include "raw_writer.h"

#include <ctime>

#include "library_error.h"
#include "number_text.h"

namespace orvex::tool {

namespace {

std::string IsoTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const std::time_t seconds = system_clock::to_time_t(time_point_cast<system_clock::duration>(
      floor<std::chrono::seconds>(when)));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  const auto millis = duration_cast<milliseconds>(when - floor<std::chrono::seconds>(when)).count();
  std::string iso(text, length);
  iso += '.';
  std::string fraction = IntegerText(millis);
  iso.append(3 - fraction.size(), '0');
  iso += fraction;
  return iso + "Z";
}

std::string JsonString(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      constexpr char kHex[] = "0123456789abcdef";
      quoted += "\\u00";
      quoted += kHex[(c >> 4) & 0xF];
      quoted += kHex[c & 0xF];
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

}  // namespace

RawWriter::RawWriter(const std::string& path, const RecordingInfo& info)
    : SampleWriter(path), info_(info), sidePath_(path == "-" ? "" : path + ".json") {
  WriteSideFile(false);
}

std::vector<std::string> RawWriter::Files() const {
  if (sidePath_.empty()) return {file_.Path()};
  return {file_.Path(), sidePath_};
}

void RawWriter::Write(const float* data, std::size_t sets) {
  WriteInterleaved(data, sets, info_.channels.size());
}

void RawWriter::Finish() {
  file_.Close();
  WriteSideFile(true);
}

void RawWriter::WriteSideFile(bool complete) const {
  if (sidePath_.empty()) return;
  OutputFile side(sidePath_);
  side.WriteText(SideFileText(info_, setsWritten_, complete));
  side.Close();
}

std::string RawWriter::SideFileText(const RecordingInfo& info, std::uint64_t setsWritten,
                                    bool complete) {
  std::string channels;
  for (int channel : info.channels) {
    if (!channels.empty()) channels += ", ";
    channels += IntegerText(channel);
  }
  std::string calibration = "{\"performed\": false}";
  if (info.calibration) {
    calibration = "{\"performed\": true, \"result\": " + IntegerText(*info.calibration) +
                  ", \"meaning\": " + JsonString(ResultText(*info.calibration)) + "}";
  }
  std::string text = "{\n";
  text += "  \"format\": \"float32 little-endian, interleaved by sample set, volts\",\n";
  text += "  \"channels\": [" + channels + "],\n";
  text += "  \"range_volts\": " + ShortestText(info.rangeVolts) + ",\n";
  text += "  \"coupling\": " + JsonString(info.coupling) + ",\n";
  text += "  \"requested_rate\": " + ShortestText(info.requestedRate) + ",\n";
  text += "  \"sample_rate\": " + ShortestText(info.achievedRate) + ",\n";
  text += "  \"calibration\": " + calibration + ",\n";
  text += "  \"start_time\": " + JsonString(IsoTime(info.startTime)) + ",\n";
  text += "  \"sets_written\": " + IntegerText(static_cast<std::int64_t>(setsWritten)) + ",\n";
  text += "  \"complete\": " + std::string(complete ? "true" : "false") + ",\n";
  text += "  \"device\": " + IntegerText(info.deviceIndex) + ",\n";
  text += "  \"virtual_device\": " + std::string(info.simulated ? "true" : "false") + ",\n";
  text += "  \"library_version\": " + JsonString(info.libraryVersion) + "\n";
  text += "}\n";
  return text;
}

}  // namespace orvex::tool
