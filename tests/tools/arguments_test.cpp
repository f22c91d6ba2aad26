// The forms users write channel lists and file names in.
#include <gtest/gtest.h>

#include <charconv>

#include "channel_list.h"
#include "number_text.h"
#include "sample_writer.h"

namespace orvex::tool {
namespace {

// Order and repetition of syntax do not matter to the result: "3,0" comes out as {0, 3}, a range
// includes both ends, and "5-5" is the single channel 5.
TEST(ChannelList, AcceptsListsAndRangesInAscendingOrder) {
  struct Case {
    const char* text;
    std::vector<int> channels;
  };
  const Case cases[] = {
      {"0", {0}},          {"0,3", {0, 3}},         {"3,0", {0, 3}},
      {"0-7", {0, 1, 2, 3, 4, 5, 6, 7}},            {"0-2,6", {0, 1, 2, 6}},
      {"7", {7}},          {"5-5", {5}},
  };
  for (const Case& c : cases) {
    std::string problem;
    EXPECT_EQ(ParseChannelList(c.text, problem), c.channels) << c.text;
    EXPECT_EQ(problem, "") << c.text;
  }
}

// A refusal must show twice, as an empty list and as a message. Channels end at 7, so "0-8" fails
// as a whole, and "0-3,2" fails because the range already holds 2.
TEST(ChannelList, RefusesWhatNamesNoValidChannelOnce) {
  for (const char* text : {"", "8", "-1", "a", "0,", ",0", "3-1", "0-8", "1,1", "0-3,2", "0..3", "1 ", "0x1"}) {
    std::string problem;
    EXPECT_TRUE(ParseChannelList(text, problem).empty()) << text;
    EXPECT_NE(problem, "") << text;
  }
}

TEST(ChannelList, MaskHasOneBitPerChannel) {
  // Channel k sets bit k: channels 0 and 3 give 1 + 8 = 0x09.
  EXPECT_EQ(ChannelMask({0, 3}), 0x09);
  EXPECT_EQ(ChannelMask({0, 1, 2, 3, 4, 5, 6, 7}), 0xFF);
}

TEST(FileFormat, FollowsTheExtension) {
  struct Case {
    const char* path;
    std::optional<FileFormat> format;
  };
  // Upper and lower case count alike, "-" means CSV, and a dot in a folder's name is no extension,
  // so "dir.csv/file" has no format.
  const Case cases[] = {
      {"run.csv", FileFormat::kCsv}, {"RUN.CSV", FileFormat::kCsv}, {"a/b.wav", FileFormat::kWav},
      {"x.flac", FileFormat::kFlac}, {"x.h5", FileFormat::kHdf5},   {"x.HDF5", FileFormat::kHdf5},
      {"x.raw", FileFormat::kRaw},   {"x.f32", FileFormat::kRaw},   {"-", FileFormat::kCsv},
      {"x.dat", std::nullopt},       {"noext", std::nullopt},       {"dir.csv/file", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFromPath(c.path), c.format) << c.path;
}

TEST(NumberText, GroupsThousands) {
  EXPECT_EQ(GroupedText(0), "0");
  EXPECT_EQ(GroupedText(999), "999");
  EXPECT_EQ(GroupedText(1000), "1,000");
  EXPECT_EQ(GroupedText(16600000), "16,600,000");
  EXPECT_EQ(GroupedText(-1234567), "-1,234,567");
}

TEST(NumberText, ShortestFloatReadsBackExactly) {
  for (float value : {0.1f, -1.25e-05f, 9.9700003f, 3.4028235e38f, 1.0e-45f}) {
    std::string text = ShortestText(value);
    // std::from_chars leaves its target alone when it fails, so text that does not parse leaves 0
    // here, which equals none of the values.
    float back = 0.0f;
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, value) << text;
  }
  // The argument must be handled as a float: widened to double first, 0.1f would need many more
  // digits than "0.1".
  EXPECT_EQ(ShortestText(0.1f), "0.1");
  // Plain decimals where people read them, an exponent only far out.
  EXPECT_EQ(ShortestText(100000.0), "100000");
  EXPECT_EQ(ShortestText(1660000.0), "1660000");
  EXPECT_EQ(ShortestText(0.0), "0");
  EXPECT_EQ(ShortestText(0.00025), "0.00025");
  EXPECT_EQ(ShortestText(1.25e-05), "1.25e-05");
  EXPECT_EQ(ShortestText(2e20), "2e+20");
}

}  // namespace
}  // namespace orvex::tool
