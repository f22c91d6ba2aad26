// The option grammar of the commands that take sources, the calibration passes of a source's
// ranges, and the texts users give the files.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "device_setup.h"
#include "label_text.h"
#include "orvex.h"
#include "source_options.h"

namespace orvex::tool {
namespace {

// The sources of `orvex acquire ARGUMENTS`, or the one-line problem (CLI11's or the grammar's).
struct Parsed {
  // Stays empty when there is a problem; the tests of refusals rely on that.
  std::vector<SourceSettings> sources;
  // Empty when the arguments were accepted, which the tests check before they touch the sources.
  std::string problem;
};

// "a \"b c\"" as a shell splits it: a, b c.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  bool quoted = false;
  // Kept apart from quoted, because a word may go on after its closing quote, or have begun before
  // the opening one, as in 5="Dehnung µε".
  bool inWord = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      // The word starts at the quote itself, so a pair of quotes with nothing between them still
      // gives an empty word.
      if (!inWord) words.emplace_back();
      inWord = true;
    } else if (c == ' ' && !quoted) {
      // A space only ends the word. The next one is made when its first character comes, so
      // repeated or trailing spaces add no empty words.
      inWord = false;
    } else {
      if (!inWord) words.emplace_back();
      inWord = true;
      words.back() += c;
    }
  }
  return words;
}

Parsed Parse(const std::string& arguments) {
  CLI::App app;
  CLI::App* acquire = app.add_subcommand("acquire");
  // Made before the parse, so that acquire knows its options by then, and kept until Sources has
  // read what was parsed.
  const SourceOptions options(*acquire);
  // The leading orvex takes the place of the program's name, which CLI11 does not treat as an
  // argument.
  std::vector<std::string> words = Words("orvex acquire " + arguments);
  std::vector<const char*> argv;
  // The pointers refer to the strings in words, which must not change or go away before the parse
  // is done.
  for (const std::string& word : words) argv.push_back(word.c_str());
  Parsed parsed;
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& error) {
    // What CLI11 itself rejects ends here, before Sources is asked; the sources stay empty.
    parsed.problem = error.what();
    return parsed;
  }
  // Problems that show only when the options are put together, such as a device named twice, are
  // reported through this second path.
  parsed.sources = options.Sources(parsed.problem);
  return parsed;
}

// The digits are volts without the point: k01 is 0.1 V and k001 is 0.01 V.
constexpr float k10 = ORVEX_RANGE_10V, k1 = ORVEX_RANGE_1V, k01 = ORVEX_RANGE_100MV, k001 = ORVEX_RANGE_10MV;

TEST(SourceOptions, GroupsApplyFromTheirDeviceOnAndWhatComesFirstToEvery) {
  struct Case {
    const char* arguments;
    // In the order of the resulting sources: a group given as 1,0 comes out as 0, 1, followed by
    // the devices of later groups.
    std::vector<int> devices;
    // Of the last source: its channels, ranges, rate, clock.
    std::vector<int> channels;
    // Has an entry for all eight channels, also when only some are recorded.
    std::array<float, 8> ranges;
    double rate;
    ClockChoice clock;
  };
  const std::vector<int> all{0, 1, 2, 3, 4, 5, 6, 7};
  // A later --range changes only the channels it names. With 0.01 and then 2:1, channel 2 ends at
  // 1 V and the others stay at 0.01 V. In the row with --device 3, the 1 V given before the device
  // is the base, and the group's own option then moves channels 4 to 7 to 0.01 V.
  const Case cases[] = {
      {"", {0}, all, {k10, k10, k10, k10, k10, k10, k10, k10}, 10000.0, {}},
      {"--range 1 --rate 500", {0}, all, {k1, k1, k1, k1, k1, k1, k1, k1}, 500.0, {}},
      {"--range 0-3:10,4-7:0.1", {0}, all, {k10, k10, k10, k10, k01, k01, k01, k01}, 10000.0, {}},
      {"--range 0.01 --range 2:1", {0}, all, {k001, k001, k1, k001, k001, k001, k001, k001}, 10000.0, {}},
      // Before the first --device: every source; after it: its group only.
      {"--rate 2000 --range 1 --device 3 --range 4-7:0.01 --channels 0,4", {3}, {0, 4},
       {k1, k1, k1, k1, k001, k001, k001, k001}, 2000.0, {}},
      {"--device 1,0 --rate 300 --device 5 --clock external:10000000", {0, 1, 5}, all,
       {k10, k10, k10, k10, k10, k10, k10, k10}, 10000.0, {true, 10000000}},
      {"--device 0-2 --rate=300", {0, 1, 2}, all, {k10, k10, k10, k10, k10, k10, k10, k10}, 300.0, {}},
  };
  for (const Case& c : cases) {
    const Parsed parsed = Parse(c.arguments);
    // Stops the test on a problem, since back() below needs at least one source.
    ASSERT_EQ(parsed.problem, "") << c.arguments;
    std::vector<int> devices;
    for (const SourceSettings& source : parsed.sources) devices.push_back(source.device);
    EXPECT_EQ(devices, c.devices) << c.arguments;
    const SourceSettings& last = parsed.sources.back();
    EXPECT_EQ(last.channels, c.channels) << c.arguments;
    EXPECT_EQ(last.ranges, c.ranges) << c.arguments;
    EXPECT_EQ(last.rate, c.rate) << c.arguments;
    EXPECT_EQ(last.clock, c.clock) << c.arguments;
  }
  // A group's settings stay its own: devices 0 and 1 above kept the rate of their group.
  const Parsed grouped = Parse("--device 1,0 --rate 300 --device 5 --rate 9");
  // The devices of the first group are sorted, so this is device 0, although 1 was written first.
  EXPECT_EQ(grouped.sources[0].rate, 300.0);
  EXPECT_EQ(grouped.sources[1].rate, 300.0);
  EXPECT_EQ(grouped.sources[2].rate, 9.0);
}

TEST(SourceOptions, NamesUnitsAndScalesAddUpPerChannelInColumnOrder) {
  const Parsed parsed =
      Parse("--channels 0,3,5 --name 0=strain_gauge --name 5=\"Dehnung µε\" --unit 0-3=ue --scale 0=1250:-3,5=2");
  ASSERT_EQ(parsed.problem, "");
  const SourceSettings& source = parsed.sources.front();
  // One entry per recorded channel, in the order 0, 3, 5. Channel 3 was given no name and holds an
  // empty one.
  EXPECT_EQ(source.ColumnNames(), (std::vector<std::string>{"strain_gauge", "", "Dehnung µε"}));
  // The range 0-3 covers channels 0 and 3 of the three columns. Channels 1 and 2 have no column,
  // and 5 is left without a unit.
  EXPECT_EQ(source.ColumnUnits(), (std::vector<std::string>{"ue", "ue", ""}));
  // 1250:-3 is a factor and an offset. Without an offset it is 0, and a channel that is not named
  // gets factor 1 and offset 0.
  EXPECT_EQ(source.ColumnScales(), (std::vector<ChannelScale>{{1250.0, -3.0}, {1.0, 0.0}, {2.0, 0.0}}));
}

TEST(SourceOptions, RefusesWhatNamesNoSourceOnceInOneLine) {
  struct Case {
    const char* arguments;
    const char* problem;  // a part of the line
  };
  // Some rows are single values out of bounds; others are well formed one by one and clash only
  // together, such as two channels with the same name within one device.
  const Case cases[] = {
      {"--range 5", "--range: allows 10, 1, 0.1 or 0.01"},
      {"--range 0-3:5", "'5' is not a range"},
      {"--range 0-8:1", "--range"},
      {"--range 3:", "--range"},
      {"--range 0:1,4-7", "'4-7' has no :"},
      {"--channels 9", "--channels: allows channels 0 to 7"},
      {"--rate -1", "--rate: allows a number above 0"},
      {"--coupling ac", "--coupling: allows dc or ground"},
      {"--clock external:0", "--clock: allows internal, or external:HZ"},
      {"--clock external:5e6", "--clock"},
      {"--name 0=", "is empty"},
      {"--name 0=a,b", "'b' has no ="},
      {"--name 0=a,1=a", "channels 0 and 1 of device 0 are both named a"},
      {"--name 1=ch0", "both named ch0"},  // channel 0 keeps its default name
      {"--unit 0=\"a\tb\"", "control character"},
      {"--scale 0=0", "--scale"},
      {"--scale 0=1:x", "--scale"},
      {"--device 128", "--device"},
      {"--device 0,0", "device 0 is named twice"},
      {"--device 0 --device 1,0", "--device: device 0 is named twice"},
      {"--device 2 --name 0=a,3=a", "of device 2 are both named a"},
  };
  for (const Case& c : cases) {
    const Parsed parsed = Parse(c.arguments);
    // Nothing usable may come back along with a problem, not even the sources that were fine.
    EXPECT_TRUE(parsed.sources.empty()) << c.arguments;
    EXPECT_NE(parsed.problem.find(c.problem), std::string::npos) << c.arguments << ": " << parsed.problem;
    EXPECT_EQ(parsed.problem.find('\n'), std::string::npos) << c.arguments;
  }
}

TEST(CalibrationPlan, OnePassOfAllOnTheSharedRangeThenEachChannelOnAnother) {
  struct Case {
    const char* ranges;
    const char* channels;
    // The first number is a channel, or 255 for one pass over all eight; the second is the range
    // it is made on.
    std::vector<CalibrationPass> passes;
  };
  // The shared pass takes the range that most recorded channels use: in 0-1:10,2-7:1 six channels
  // are on 1 V, so only 0 and 1 need passes of their own. Four against four in the row above it
  // goes to 10 V. The 0.01 V range has no reference, so channel 0 gets no pass in 0:0.01,4:0.1,
  // while channel 3, on the default 10 V, and channel 4 get one each.
  const Case cases[] = {
      {"10", "0-7", {{255, k10}}},
      {"0.1", "0-7", {{255, k01}}},
      {"0-3:10,4-7:0.1", "0-7", {{255, k10}, {4, k01}, {5, k01}, {6, k01}, {7, k01}}},
      {"0-1:10,2-7:1", "0-7", {{255, k1}, {0, k10}, {1, k10}}},
      // Channels not recorded count for nothing.
      {"0-1:1", "0,1", {{255, k1}}},
      // A channel without a reference: no pass of all eight, which would give it a correction.
      {"0:0.01,4:0.1", "0,3,4", {{3, k10}, {4, k01}}},
      {"0.01", "0-7", {}},
  };
  for (const Case& c : cases) {
    const Parsed parsed = Parse(std::string("--range ") + c.ranges + " --channels " + c.channels);
    ASSERT_EQ(parsed.problem, "") << c.ranges;
    EXPECT_EQ(CalibrationPlan(parsed.sources.front()), c.passes) << c.ranges << " on " << c.channels;
  }
}

TEST(LabelText, MetaPairsAndLabelsHoldWhatEveryFormatKeeps) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The key ends at the first equals sign, so later ones belong to the value, which may be empty
  // while the key may not. The last two rows are not valid UTF-8: 0xff never occurs in it, and c0
  // af is an overlong form of a slash.
  const Case metas[] = {
      {"operator=ana", true},  {"run.id=7", true},         {"_x=", true},      {"note=a=b, c", true},
      {"sample=µ-strain", true}, {"operator", false},       {"=x", false},      {"7up=x", false},
      {"a-b=x", false},        {"a=line\nbreak", false},   {"a=\xff", false},  {"a=\xc0\xaf", false},
  };
  for (const Case& c : metas) {
    std::string problem;
    EXPECT_EQ(ParseMetaPair(c.text, problem).has_value(), c.valid) << c.text << ": " << problem;
    // The problem is filled in exactly when the pair is refused, so either one can be tested by a
    // caller.
    EXPECT_EQ(problem.empty(), c.valid) << c.text;
  }
  std::string problem;
  EXPECT_EQ(ParseMetaPair("note=a=b", problem)->second, "a=b");
  EXPECT_EQ(LabelProblem("strain gauge", 64, ","), "");
  // One character over the limit of 64 passed beside it.
  EXPECT_NE(LabelProblem(std::string(65, 'x'), 64, ","), "");
  EXPECT_NE(LabelProblem("a,b", 64, ","), "");
  // ed a0 80 would decode to U+D800, which UTF-8 does not allow to be encoded.
  EXPECT_NE(LabelProblem("\xed\xa0\x80", 64), "");  // a surrogate
}

}  // namespace
}  // namespace orvex::tool
