// The option grammar of the commands that take sources (`orvex acquire`, `orvex serve`):
//
//   --device N   opens a source's group; the per-source options after it (--channels, --range,
//                --rate, --coupling, --clock, --name, --unit, --scale) apply to that source until
//                the next --device. `--device 0,1` (or 0-3) gives several sources the same
//                settings.
//   per-source options before the first --device apply to every source; without --device there
//   is one source, device 0.
//
// Each option is checked as it is typed (CLI11 reports "--range: allows ..."); what only the
// whole line tells (a device named twice, two channels of one name) comes from Sources().
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sample_writer.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace orvex::tool {

inline constexpr int kSourceChannels = 8;

// The reference clock of a device: its own, or an external one of `hz`.
struct ClockChoice {
  bool external = false;
  std::uint32_t hz = 0;
  // "internal", "external:10000000": as typed, and as the files say it.
  std::string Text() const;
  bool operator==(const ClockChoice&) const = default;
};

// What one source records. The per-channel facts are for channels 0 to 7 (a channel that is not
// recorded keeps what it was given, unused).
struct SourceSettings {
  int device = 0;
  std::vector<int> channels{0, 1, 2, 3, 4, 5, 6, 7};  // ascending
  std::array<float, kSourceChannels> ranges{10.0f, 10.0f, 10.0f, 10.0f, 10.0f, 10.0f, 10.0f, 10.0f};
  double rate = 10000.0;
  std::string coupling = "dc";
  ClockChoice clock;
  std::array<std::string, kSourceChannels> names;  // empty: "chN"
  std::array<std::string, kSourceChannels> units;  // empty: "V"
  std::array<ChannelScale, kSourceChannels> scales;

  // The recorded channels' ranges, names, units and scales in column order, as RecordingInfo
  // holds them.
  std::vector<float> ColumnRanges() const;
  std::vector<std::string> ColumnNames() const;
  std::vector<std::string> ColumnUnits() const;
  std::vector<ChannelScale> ColumnScales() const;
  // Whether every recorded channel has one range.
  bool OneRange() const;
};

class SourceOptions {
 public:
  // Adds --device and the per-source options to `command`, which must outlive this object.
  explicit SourceOptions(CLI::App& command);
  SourceOptions(const SourceOptions&) = delete;
  SourceOptions& operator=(const SourceOptions&) = delete;

  // After parsing: one entry per device, in the order the --device options name them (device 0
  // alone without any). Empty, with `problem` in the words of an argument check, when the line
  // names a device twice or gives two recorded channels of a source one name.
  std::vector<SourceSettings> Sources(std::string& problem) const;

 private:
  CLI::App& command_;
  CLI::Option* device_;
  std::vector<CLI::Option*> perSource_;
};

// The parsers of the per-source options' texts, each applying one option to `settings`; empty
// when the text is valid, else what the option allows and what is wrong.
std::string ApplyChannels(const std::string& text, SourceSettings& settings);
// "10" (every channel) or "0-3:10,4-7:0.1"; 10, 1, 0.1 or 0.01 volts.
std::string ApplyRange(const std::string& text, SourceSettings& settings);
std::string ApplyRate(const std::string& text, SourceSettings& settings);
std::string ApplyCoupling(const std::string& text, SourceSettings& settings);
// "internal" or "external:HZ".
std::string ApplyClock(const std::string& text, SourceSettings& settings);
// "0=strain_gauge,1=temperature" (a channel or a run 0-3 before each =).
std::string ApplyName(const std::string& text, SourceSettings& settings);
std::string ApplyUnit(const std::string& text, SourceSettings& settings);
// "0=1250:0" or "0-3=1250" (factor, offset 0): value = volts x factor + offset.
std::string ApplyScale(const std::string& text, SourceSettings& settings);

// Device indexes 0 to 127 as "0", "0,1" or "0-3", ascending, each once; empty with `problem`.
std::vector<int> ParseDeviceIndexes(const std::string& text, std::string& problem);

}  // namespace orvex::tool
