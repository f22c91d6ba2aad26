/*
 * Turns the source options of a command line into one SourceSettings per device. Each option's
 * text is parsed twice by the same Apply function: first by a CLI11 validator on a throwaway
 * SourceSettings, so that a bad value is reported during parsing, then by Sources(), which replays
 * the options in the order typed and applies them to the real settings. That order decides which
 * devices an option reaches, so Sources() must run after CLI11 has parsed. Parsers report through
 * a problem text that is empty on success.
 */
#include "source_options.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>

#include "channel_list.h"
#include "label_text.h"
#include "number_text.h"
#include "orvex.h"

namespace orvex::tool {

namespace {

// Both limits count bytes, not characters, and are written out again in the messages of ApplyName
// and ApplyUnit; change them together.
constexpr std::size_t kMaxNameBytes = 64;
constexpr std::size_t kMaxUnitBytes = 32;
constexpr float kRanges[] = {ORVEX_RANGE_10V, ORVEX_RANGE_1V, ORVEX_RANGE_100MV, ORVEX_RANGE_10MV};

// The whole text must be a number: "10V" stops at the V and is refused, as are an empty text,
// "inf", "nan" and a value too large for a double. from_chars ignores the locale, so the decimal
// point is always a dot.
std::optional<double> ParseNumber(std::string_view text) {
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The library's range of `text` volts, if it is one.
std::optional<float> ParseRange(std::string_view text) {
  const std::optional<double> volts = ParseNumber(text);
  if (!volts) return std::nullopt;
  for (float range : kRanges) {
    // The float 0.1 widened to double is 0.10000000149..., not the 0.1 that was typed, so the
    // comparison goes through the range's decimal text. What is returned is the library's own
    // constant. Numbers are compared, not spellings, so "10.0" is accepted as 10.
    if (*volts == std::stod(ShortestText(range))) return range;
  }
  return std::nullopt;
}

// Splits "a,b,c" into its items.
std::vector<std::string_view> Items(std::string_view text) {
  // There is at least one item: an empty text gives one empty item, and "a," gives "a" and an
  // empty one, which the callers' parsers then get to refuse. The views point into the caller's
  // text and must not outlive it.
  std::vector<std::string_view> items;
  while (true) {
    const std::size_t comma = text.find(',');
    items.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return items;
    text = text.substr(comma + 1);
  }
}

// The channels of "3" or "0-3", or empty with `problem`.
std::vector<int> ChannelRun(std::string_view text, std::string& problem) {
  // ParseChannelList takes whole lists such as 0,3, but only one channel or one run may stand
  // before a separator, so commas are refused here.
  if (text.find(',') != std::string_view::npos || text.empty()) {
    problem = "'" + std::string(text) + "' is not a channel 0 to 7 or a run like 0-3";
    return {};
  }
  std::vector<int> channels = ParseChannelList(std::string(text), problem);
  return channels;
}

// Applies "CHANNELS<separator>VALUE,..." through `apply(channel, value)`, which answers a problem
// with the value or empty.
template <typename Apply>
std::string ApplyPerChannel(const std::string& text, char separator, const std::string& allows, Apply apply) {
  // Items are applied from left to right and a later one wins: "0-3:10,2:1" leaves channel 2 at 1
  // V. On a problem the earlier items stay applied, so the caller has to drop the settings.
  for (std::string_view item : Items(text)) {
    // Only the first separator splits the item; the rest goes to `apply` whole. That is how
    // --scale, split at '=', keeps the ':' before its offset.
    const std::size_t at = item.find(separator);
    if (at == std::string_view::npos) {
      return allows + ": '" + std::string(item) + "' has no " + separator;
    }
    std::string problem;
    const std::vector<int> channels = ChannelRun(item.substr(0, at), problem);
    if (channels.empty()) return allows + ": " + problem;
    for (int channel : channels) {
      problem = apply(channel, item.substr(at + 1));
      if (!problem.empty()) return allows + ": " + problem;
    }
  }
  return {};
}

std::string ApplyLabel(const std::string& text, std::array<std::string, kSourceChannels>& labels, std::size_t maxBytes,
                       const std::string& allows) {
  return ApplyPerChannel(text, '=', allows, [&](int channel, std::string_view value) -> std::string {
    if (std::string problem = LabelProblem(value, maxBytes, ","); !problem.empty()) {
      return "'" + std::string(value) + "' " + problem;
    }
    // The channel indexes an array of kSourceChannels entries, so it has to be one of the channels
    // 0 to 7 that ParseChannelList stands for.
    labels[static_cast<std::size_t>(channel)] = std::string(value);
    return {};
  });
}

std::string DeviceProblem(std::string_view item) {
  return "'" + std::string(item) + "' is not a device index 0 to " + IntegerText(ORVEX_MAX_DEVICES - 1) +
         " or a run like 0-3";
}

// Digits must fill the whole text. For "-1" ParseDeviceIndexes splits at the dash and passes an
// empty text, which is refused as well.
std::optional<int> ParseIndex(std::string_view text) {
  int index = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
  if (error != std::errc{} || end != text.data() + text.size() || index < 0 || index >= ORVEX_MAX_DEVICES) {
    return std::nullopt;
  }
  return index;
}

}  // namespace

std::string ClockChoice::Text() const { return external ? "external:" + IntegerText(hz) : "internal"; }

// Column k belongs to channels[k], not to channel k: with channels 0 and 3, column 1 holds channel
// 3's range. The three methods below map in the same way.
std::vector<float> SourceSettings::ColumnRanges() const {
  std::vector<float> column;
  for (int channel : channels) column.push_back(ranges[static_cast<std::size_t>(channel)]);
  return column;
}

std::vector<std::string> SourceSettings::ColumnNames() const {
  std::vector<std::string> column;
  for (int channel : channels) column.push_back(names[static_cast<std::size_t>(channel)]);
  return column;
}

std::vector<std::string> SourceSettings::ColumnUnits() const {
  std::vector<std::string> column;
  for (int channel : channels) column.push_back(units[static_cast<std::size_t>(channel)]);
  return column;
}

std::vector<ChannelScale> SourceSettings::ColumnScales() const {
  std::vector<ChannelScale> column;
  for (int channel : channels) column.push_back(scales[static_cast<std::size_t>(channel)]);
  return column;
}

// With no channels the loop does not run, so front() is not touched and the answer is true.
// Comparing floats exactly works because parsed ranges are the library's constants.
bool SourceSettings::OneRange() const {
  for (int channel : channels) {
    if (ranges[static_cast<std::size_t>(channel)] != ranges[static_cast<std::size_t>(channels.front())]) return false;
  }
  return true;
}

std::vector<int> ParseDeviceIndexes(const std::string& text, std::string& problem) {
  std::vector<bool> named(ORVEX_MAX_DEVICES, false);
  for (std::string_view item : Items(text)) {
    const std::size_t dash = item.find('-');
    const std::optional<int> first = ParseIndex(item.substr(0, dash));
    // A single index is a run of one. "3-1" fails the order check below, and "0-3-5" fails here
    // because "3-5" is not an index.
    const std::optional<int> last = dash == std::string_view::npos ? first : ParseIndex(item.substr(dash + 1));
    if (!first || !last || *last < *first) {
      problem = DeviceProblem(item);
      return {};
    }
    for (int index = *first; index <= *last; ++index) {
      // Catches repeats within one text, such as "0-2,1"; repeats across several --device options
      // are found by Sources().
      if (named[static_cast<std::size_t>(index)]) {
        problem = "device " + IntegerText(index) + " is named twice";
        return {};
      }
      named[static_cast<std::size_t>(index)] = true;
    }
  }
  std::vector<int> indexes;
  // Reading the flags in index order sorts the result: "3,0-1" gives 0, 1, 3.
  for (int index = 0; index < ORVEX_MAX_DEVICES; ++index) {
    if (named[static_cast<std::size_t>(index)]) indexes.push_back(index);
  }
  return indexes;
}

std::string ApplyChannels(const std::string& text, SourceSettings& settings) {
  std::string problem;
  std::vector<int> channels = ParseChannelList(text, problem);
  // An empty list is the sign of failure, and settings keeps its old channels then.
  if (channels.empty()) return "allows channels 0 to 7 as 0,3 or 0-7: " + problem;
  settings.channels = std::move(channels);
  return {};
}

std::string ApplyRange(const std::string& text, SourceSettings& settings) {
  const std::string allows = "allows 10, 1, 0.1 or 0.01 (volts), for every channel or per channel as 0-3:10,4-7:0.1";
  // One colon anywhere selects the per-channel form, so the mixture "10,0:1" is refused because
  // its item "10" has no colon.
  if (text.find(':') == std::string::npos) {
    const std::optional<float> range = ParseRange(text);
    if (!range) return allows;
    // Fills all eight channels, recorded or not, so --range and --channels may come in either
    // order.
    settings.ranges.fill(*range);
    return {};
  }
  return ApplyPerChannel(text, ':', allows, [&](int channel, std::string_view value) -> std::string {
    const std::optional<float> range = ParseRange(value);
    if (!range) return "'" + std::string(value) + "' is not a range";
    settings.ranges[static_cast<std::size_t>(channel)] = *range;
    return {};
  });
}

std::string ApplyRate(const std::string& text, SourceSettings& settings) {
  const std::optional<double> rate = ParseNumber(text);
  if (!rate || !(*rate > 0.0)) return "allows a number above 0";
  settings.rate = *rate;
  return {};
}

std::string ApplyCoupling(const std::string& text, SourceSettings& settings) {
  if (text != "dc" && text != "ground") return "allows dc or ground";
  settings.coupling = text;
  return {};
}

std::string ApplyClock(const std::string& text, SourceSettings& settings) {
  const std::string allows = "allows internal, or external:HZ with the reference's frequency in hertz (1 to 4294967295)";
  if (text == "internal") {
    // Resets hz to 0 too, so that two internal clocks compare equal even if one had been external
    // before.
    settings.clock = {};
    return {};
  }
  constexpr std::string_view kExternal = "external:";
  if (!text.starts_with(kExternal)) return allows;
  const std::string_view digits = std::string_view(text).substr(kExternal.size());
  std::uint32_t hz = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), hz);
  // from_chars reads into 32 unsigned bits, so a minus sign or a value above 4294967295 is an
  // error here, and "external:" without digits is refused too.
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || hz == 0) return allows;
  settings.clock = {true, hz};
  return {};
}

std::string ApplyName(const std::string& text, SourceSettings& settings) {
  return ApplyLabel(text, settings.names, kMaxNameBytes,
                    "allows CHANNEL=NAME as 0=strain_gauge,1=temperature (a name of at most 64 bytes without commas)");
}

std::string ApplyUnit(const std::string& text, SourceSettings& settings) {
  return ApplyLabel(text, settings.units, kMaxUnitBytes,
                    "allows CHANNEL=UNIT as 0=ue or 0-3=degC (a unit of at most 32 bytes without commas)");
}

std::string ApplyScale(const std::string& text, SourceSettings& settings) {
  const std::string allows = "allows CHANNEL=FACTOR[:OFFSET] as 0=1250:0 (value = volts x factor + offset)";
  return ApplyPerChannel(text, '=', allows, [&](int channel, std::string_view value) -> std::string {
    const std::size_t colon = value.find(':');
    const std::optional<double> factor = ParseNumber(value.substr(0, colon));
    // Without a colon the offset is 0; with one it must be a number, so "0=1250:" is refused. For
    // "0=1250:0" a reading of 0.002 V stands for 2.5 units.
    const std::optional<double> offset =
        colon == std::string_view::npos ? std::optional<double>(0.0) : ParseNumber(value.substr(colon + 1));
    // A factor of 0 would turn every voltage into the same value.
    if (!factor || !offset || *factor == 0.0) {
      return "'" + std::string(value) + "' is not a factor other than 0 and an offset, both finite";
    }
    settings.scales[static_cast<std::size_t>(channel)] = {*factor, *offset};
    return {};
  });
}

namespace {

using Apply = std::string (*)(const std::string&, SourceSettings&);

struct PerSourceOption {
  const char* name;
  const char* typed;  // how its value is written, for the help
  const char* help;
  Apply apply;
};

// One row per option, used both to register it and to apply it. The constructor fills perSource_
// in this order, and Sources() finds the parser by the same index.
constexpr PerSourceOption kPerSource[] = {
    {"--channels", "LIST", "channels, as 0,3 or 0-7 (default all)", ApplyChannels},
    {"--range", "VOLTS", "input range in volts: 10, 1, 0.1 or 0.01, for all channels or per channel as "
                         "0-3:10,4-7:0.1 (default 10; 0.01 has no calibration reference and stays uncorrected)",
     ApplyRange},
    {"--rate", "S/s", "samples per second per channel (default 10000)", ApplyRate},
    {"--coupling", "dc|ground", "input coupling (default dc)", ApplyCoupling},
    {"--clock", "internal|external:HZ", "reference clock: the device's own, or an external one of HZ hertz "
                                        "(default internal)",
     ApplyClock},
    {"--name", "CH=NAME", "channel names, as 0=strain_gauge,1=temperature (default chN)", ApplyName},
    {"--unit", "CH=UNIT", "channel units, as 0=ue (default V)", ApplyUnit},
    {"--scale", "CH=FACTOR[:OFFSET]", "linear scales to the unit, as 0=1250:0: value = volts x factor + offset "
                                      "(default 1:0; the files keep volts)",
     ApplyScale},
};

std::string DuplicateNameProblem(const SourceSettings& source) {
  std::map<std::string, int> seen;
  for (int channel : source.channels) {
    std::string name = source.names[static_cast<std::size_t>(channel)];
    // Default names take part in the comparison: naming channel 0 "ch1" clashes with a recorded
    // channel 1 that has no name. Channels that are not recorded are not looked at.
    if (name.empty()) name = "ch" + IntegerText(channel);
    const auto [at, fresh] = seen.emplace(name, channel);
    if (!fresh) {
      return "--name: channels " + IntegerText(at->second) + " and " + IntegerText(channel) + " of device " +
             IntegerText(source.device) + " are both named " + name;
    }
  }
  return {};
}

}  // namespace

SourceOptions::SourceOptions(CLI::App& command) : command_(command) {
  const auto checked = [](Apply apply) {
    return CLI::Validator(
        [apply](std::string& text) {
          // Only the validity of the text matters at this point, since the device it belongs to is
          // not known yet; the scratch settings are dropped.
          SourceSettings scratch;
          return apply(text, scratch);
        },
        "");
  };
  // Each occurrence takes one value, and TakeAll keeps them all instead of refusing a repeated
  // option. Sources() needs every value to pair it with its place on the line.
  device_ = command.add_option("--device", "device index, or several as 0,1 or 0-3: opens a source's group, to which "
                                           "the per-source options after it apply (default 0)")
                ->type_name("N")
                ->expected(1)
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                ->check(CLI::Validator(
                    [](std::string& text) {
                      std::string problem;
                      ParseDeviceIndexes(text, problem);
                      return problem;
                    },
                    ""));
  for (const PerSourceOption& option : kPerSource) {
    perSource_.push_back(command.add_option(option.name, option.help)
                             ->type_name(option.typed)
                             ->expected(1)
                             ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                             ->check(checked(option.apply)));
  }
}

std::vector<SourceSettings> SourceOptions::Sources(std::string& problem) const {
  // `problem` must come in empty, because it is tested below as the sign of failure. For "--rate
  // 1000 --device 0,1 --range 1 --device 2", all three devices get rate 1000, devices 0 and 1 get
  // range 1, and device 2 keeps range 10.
  SourceSettings every;                  // the options before the first --device
  std::vector<SourceSettings> sources;   // every device so far
  std::size_t groupStart = 0;            // the first source of the group being read
  std::map<const CLI::Option*, std::size_t> used;
  for (const CLI::Option* option : command_.parse_order()) {
    // The nth appearance of an option in the parse order belongs to its nth result, so a counter
    // per option recovers the text typed there. An entry without a matching result is skipped.
    const std::size_t occurrence = used[option]++;
    if (occurrence >= option->results().size()) continue;
    const std::string& text = option->results()[occurrence];
    if (option == device_) {
      // Set before the new devices are added, so the group starts at the first of them and earlier
      // groups are no longer changed.
      groupStart = sources.size();
      for (int index : ParseDeviceIndexes(text, problem)) {
        for (const SourceSettings& source : sources) {
          if (source.device == index) {
            problem = "--device: device " + IntegerText(index) + " is named twice";
            return {};
          }
        }
        // `every` is final by now: once a source exists, per-source options go to the current
        // group instead.
        SourceSettings source = every;
        source.device = index;
        sources.push_back(std::move(source));
      }
      if (!problem.empty()) return {};
      continue;
    }
    Apply apply = nullptr;
    for (std::size_t at = 0; at < perSource_.size(); ++at) {
      if (perSource_[at] == option) apply = kPerSource[at].apply;
    }
    if (!apply) continue;  // not a per-source option
    if (sources.empty()) {
      problem = apply(text, every);
    } else {
      for (std::size_t at = groupStart; at < sources.size() && problem.empty(); ++at) problem = apply(text, sources[at]);
    }
    if (!problem.empty()) {
      // The parsers do not know which option they serve, so its name is put in front here.
      problem = option->get_name() + ": " + problem;
      return {};
    }
  }
  if (sources.empty()) sources.push_back(every);
  // Names are compared only after the whole line is applied, because a later --channels or --name
  // can create or remove a clash.
  for (const SourceSettings& source : sources) {
    problem = DuplicateNameProblem(source);
    if (!problem.empty()) return {};
  }
  return sources;
}

}  // namespace orvex::tool
