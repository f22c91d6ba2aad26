#include "side_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "library_error.h"
#include "number_text.h"
#include "output_file.h"

namespace orvex::tool {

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

std::string SideFileText(const RecordingInfo& info, const std::string& format, const SideFileState& state) {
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
  text += "  \"format\": " + JsonString(format) + ",\n";
  text += "  \"channels\": [" + channels + "],\n";
  text += "  \"range_volts\": " + ShortestText(info.rangeVolts) + ",\n";
  text += "  \"coupling\": " + JsonString(info.coupling) + ",\n";
  text += "  \"requested_rate\": " + ShortestText(info.requestedRate) + ",\n";
  text += "  \"sample_rate\": " + ShortestText(info.achievedRate) + ",\n";
  text += "  \"calibration\": " + calibration + ",\n";
  text += "  \"start_time\": " + JsonString(IsoTime(info.startTime)) + ",\n";
  text += "  \"sets_written\": " + IntegerText(static_cast<std::int64_t>(state.setsWritten)) + ",\n";
  text += "  \"complete\": " + std::string(state.complete ? "true" : "false") + ",\n";
  if (!state.end.empty()) text += "  \"end\": " + JsonString(state.end) + ",\n";
  text += "  \"device\": " + IntegerText(info.deviceIndex) + ",\n";
  text += "  \"virtual_device\": " + std::string(info.simulated ? "true" : "false") + ",\n";
  text += "  \"library_version\": " + JsonString(info.libraryVersion) + "\n";
  text += "}\n";
  return text;
}

void ReplaceFile(const std::string& path, const std::string& text) {
  const std::string fresh = path + ".new";
  try {
    OutputFile file(fresh);
    file.WriteText(text);
    file.Close();
  } catch (const std::system_error& error) {
    ::unlink(fresh.c_str());
    throw std::system_error(error.code(), "cannot write to " + path);
  }
  if (std::rename(fresh.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(fresh.c_str());
    throw std::system_error(error, std::generic_category(), "cannot write to " + path);
  }
}

}  // namespace orvex::tool
