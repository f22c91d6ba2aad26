// The wire format's encoders and parsers: what is encoded parses back the same, and every kind
// of malformed frame is refused with its reason (never read past its end).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "wire.h"
#include "wire_json.h"

namespace orvex::net {
namespace {

// Copies an encoded header into a vector, because the tests need to cut it, grow it and overwrite
// bytes, which the fixed-size array from Encode does not allow.
template <std::size_t N>
std::vector<std::uint8_t> ToBytes(const std::array<std::uint8_t, N>& array) {
  return {array.begin(), array.end()};
}

// Goes by the string's size and not by a terminator, so the zero byte that ends a topic is kept as
// part of the frame.
std::vector<std::uint8_t> ToBytes(const std::string& text) { return {text.begin(), text.end()}; }

// A valid header whose numbers agree with each other: the gap from previousEnd 81'500 to firstSet
// 82'000 is the 500 sets in hostLost. Other tests damage copies of it and rely on its exact
// values, so a change here has to be carried through to their expectations.
BlockHeader SampleBlock() {
  BlockHeader header;
  header.streamId = 0x0123456789abcdefULL;
  header.sequence = 41;
  header.firstSet = 82'000;
  header.count = 2000;
  header.channelMask = 0x89;
  header.timeNs = 1'714'564'800'123'456'789;
  header.previousEnd = 81'500;
  header.hostLost = 500;
  header.deviceDropped = 7;
  header.overwritten = 500;
  header.transferErrors = 0;
  header.clockSteps = 1;
  return header;
}

// Compares the encodings of the original and the parsed header rather than their fields, which
// covers each encoded field without needing an equality operator.
TEST(Wire, HeadersParseBackAsEncoded) {
  const BlockHeader block = SampleBlock();
  BlockHeader parsedBlock;
  ASSERT_EQ(Parse(ToBytes(Encode(block)), parsedBlock), Problem::kNone);
  EXPECT_EQ(Encode(parsedBlock), Encode(block));
  // Mask 0x89 has bits 0, 3 and 7 set, hence 3 channels; with 2000 sets of 4-byte samples that
  // makes 24'000 bytes.
  EXPECT_EQ(parsedBlock.Channels(), 3u);
  EXPECT_EQ(parsedBlock.SampleBytes(), 3u * 2000 * 4);

  ViewerHeader viewer{block.streamId, 9, 1640, 40, 0xFF, 50, block.timeNs, 3, 7};
  ViewerHeader parsedViewer;
  ASSERT_EQ(Parse(ToBytes(Encode(viewer)), parsedViewer), Problem::kNone);
  EXPECT_EQ(Encode(parsedViewer), Encode(viewer));
  EXPECT_EQ(parsedViewer.deviceDropped, std::optional<std::uint64_t>(7));
  // A 1.0 server's viewer header ends before device_dropped.
  std::vector<std::uint8_t> older = ToBytes(Encode(viewer));
  // Three edits make the older form: the frame is cut, the minor version set to 0 and the stated
  // length lowered to match. Only the low length byte is written, so this works while the old size
  // stays below 256 and the high byte is zero.
  older.resize(kViewerHeaderBytesOf10);
  older[3] = 0;
  older[6] = static_cast<std::uint8_t>(kViewerHeaderBytesOf10);
  ASSERT_EQ(Parse(older, parsedViewer), Problem::kNone);
  // parsedViewer still held 7 from the parse above, so this also shows that the parser clears the
  // optional when the field is absent and does not leave the previous value.
  EXPECT_EQ(parsedViewer.deviceDropped, std::nullopt);
  EXPECT_EQ(parsedViewer.hostLost, 3u);

  ClockHeader clock;
  clock.streamId = block.streamId;
  clock.sequence = 3;
  clock.fromSet = 82'000;
  // The last value is negative on purpose: it has to survive the trip through the bytes with its
  // sign.
  clock.state = ClockState{true, block.timeNs, 12'000, 450'000, 0, 0x2001, 2, block.timeNs - 5, -3'000'000};
  ClockHeader parsedClock;
  ASSERT_EQ(Parse(ToBytes(Encode(clock)), parsedClock), Problem::kNone);
  EXPECT_EQ(Encode(parsedClock), Encode(clock));
  EXPECT_TRUE(parsedClock.state.synchronised);

  EndHeader end{block.streamId, 42, 84'000, 500, 7};
  EndHeader parsedEnd;
  ASSERT_EQ(Parse(ToBytes(Encode(end)), parsedEnd), Problem::kNone);
  EXPECT_EQ(Encode(parsedEnd), Encode(end));
}

// The round trips would still pass if encoder and parser moved a field together. Fixed offsets
// catch that, since peers built separately depend on them.
TEST(Wire, FieldsSitAtTheDocumentedOffsets) {
  const std::array<std::uint8_t, kBlockHeaderBytes> bytes = Encode(SampleBlock());
  EXPECT_EQ(bytes[0], 'O');
  EXPECT_EQ(bytes[1], 'X');
  EXPECT_EQ(bytes[2], kWireMajor);
  EXPECT_EQ(bytes[4], 'b');
  // The shift binds tighter than the or, so this joins low byte 6 and high byte 7 into the header
  // length, 96.
  EXPECT_EQ(bytes[6] | bytes[7] << 8, 96);
  EXPECT_EQ(bytes[8], 0xef);   // stream id, little-endian
  EXPECT_EQ(bytes[16], 41);    // sequence
  // Copied out with memcpy because a cast pointer into a byte array could break alignment and
  // aliasing rules. The four bytes are read in the host's own order, so the check matches a
  // little-endian host.
  std::uint32_t count = 0;
  std::memcpy(&count, bytes.data() + 32, 4);
  EXPECT_EQ(count, 2000u);
  EXPECT_EQ(bytes[36], 0x89);  // channel mask
}

// Each case starts from a fresh valid header and damages one thing, so the reason returned can be
// put down to that damage alone.
TEST(Wire, MalformedBlockHeadersAreRefusedWithTheirReason) {
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    Problem expected;
  };
  // Overwrites a field in place, in the host's byte order. The offsets used below are 24 for the
  // first set, 32 for the count, 36 for the channel mask and 48 for the previous end.
  auto put32 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  auto put64 = [](std::vector<std::uint8_t>& b, std::size_t at, std::int64_t v) { std::memcpy(b.data() + at, &v, 8); };
  // The order of the checks shows in the two cuts: 12 bytes are too few for the common header and
  // give kShort, while 40 bytes hold it but disagree with the 96 it states and give kLength. The
  // overflow case leaves only 10 sets of room before INT64_MAX, too little for the block's 2000.
  const std::vector<Case> cases = {
      {"empty", [](auto& b) { b.clear(); }, Problem::kShort},
      {"cut in the common header", [](auto& b) { b.resize(12); }, Problem::kShort},
      {"cut after it", [](auto& b) { b.resize(40); }, Problem::kLength},
      {"not our magic", [](auto& b) { b[0] = 'Z'; }, Problem::kMagic},
      {"another major version", [](auto& b) { b[2] = 2; }, Problem::kOtherMajor},
      {"a viewer header", [](auto& b) { b[4] = 'v'; }, Problem::kKind},
      {"an unknown flag", [](auto& b) { b[5] = 4; }, Problem::kFlags},
      {"gone but no repair", [](auto& b) { b[5] = kFlagGone; }, Problem::kFlags},
      {"length not the frame's", [](auto& b) { b[6] = 95; }, Problem::kLength},
      {"appended without saying", [](auto& b) { b.push_back(0); }, Problem::kLength},
      {"no sets", [&](auto& b) { put32(b, 32, 0); }, Problem::kCount},
      {"more sets than rings hold", [&](auto& b) { put32(b, 32, kMaxBlockSets + 1); }, Problem::kCount},
      {"no channel", [&](auto& b) { put32(b, 36, 0); }, Problem::kMask},
      {"a ninth channel", [&](auto& b) { put32(b, 36, 0x100 | 1); }, Problem::kMask},
      {"a negative first set", [&](auto& b) { put64(b, 24, -1); }, Problem::kValue},
      {"previous end past the first set", [&](auto& b) { put64(b, 48, 90'000); }, Problem::kValue},
      {"a first set near overflow", [&](auto& b) { put64(b, 24, INT64_MAX - 10); }, Problem::kValue},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes = ToBytes(Encode(SampleBlock()));
    c.damage(bytes);
    BlockHeader header;
    // A marker that differs from the sample's sequence 41, so a parser that filled in fields
    // before refusing the frame would be noticed.
    header.sequence = 777;
    EXPECT_EQ(Parse(bytes, header), c.expected) << c.what;
    EXPECT_EQ(header.sequence, 777u) << c.what << ": a refused frame changes nothing";
  }
}

TEST(Wire, AppendedFieldsOfALaterMinorVersionAreSkipped) {
  std::vector<std::uint8_t> bytes = ToBytes(Encode(SampleBlock()));
  bytes[3] = 7;  // minor
  // Adds 24 filler bytes after the 96 known ones. The length byte has to be raised to 120 as well,
  // or the frame would be refused with kLength like the case "appended without saying" above.
  bytes.resize(120, 0xAA);
  bytes[6] = 120;
  BlockHeader header;
  EXPECT_EQ(Parse(bytes, header), Problem::kNone);
  EXPECT_EQ(header.firstSet, 82'000);
}

// Builds each element from a frame's pointer and size, so the frames should outlive the result.
// The callers pass frames held in the case table, which lives to the end of the test.
std::vector<Bytes> Views(const std::vector<std::vector<std::uint8_t>>& frames) {
  std::vector<net::Bytes> views;
  for (const auto& frame : frames) views.emplace_back(frame.data(), frame.size());
  return views;
}

TEST(Wire, WholeMessagesCheckFramesAgainstTheirHeader) {
  const BlockHeader block = SampleBlock();
  const auto topic = ToBytes(Topic(Kind::kBlock, "lab1/0"));
  // Zeros are enough, as these cases turn on the size of the sample frame: 24'000 bytes, as the
  // header implies.
  const std::vector<std::uint8_t> samples(block.SampleBytes());
  BlockHeader gone = block;
  // Both flags are set because a header marked gone without repair is itself refused with kFlags,
  // which would hide the frame checks meant here.
  gone.repair = gone.gone = true;
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint8_t>> frames;
    Problem expected;
  };
  // Topics with a zero byte are given an explicit length, since a string built from a plain
  // literal stops at the first zero: "b:lab1/0" and its end make 9 bytes. The case "a topic
  // without its end" relies on that very stop.
  const std::vector<Case> cases = {
      {"a block", {topic, ToBytes(Encode(block)), samples}, Problem::kNone},
      {"a gone block without samples", {topic, ToBytes(Encode(gone)), }, Problem::kNone},
      {"a gone block with samples", {topic, ToBytes(Encode(gone)), samples}, Problem::kFrames},
      {"samples missing", {topic, ToBytes(Encode(block))}, Problem::kFrames},
      {"samples one byte short", {topic, ToBytes(Encode(block)), std::vector<std::uint8_t>(samples.size() - 1)}, Problem::kPayload},
      {"a fourth frame", {topic, ToBytes(Encode(block)), samples, samples}, Problem::kFrames},
      {"no frames", {}, Problem::kFrames},
      {"an unknown kind", {ToBytes(std::string("q:lab1/0\0", 9)), ToBytes(Encode(block)), samples}, Problem::kTopic},
      {"a topic without its end", {ToBytes(std::string("b:lab1/0")), ToBytes(Encode(block)), samples}, Problem::kTopic},
      {"a source id with a space", {ToBytes(std::string("b:lab 1\0", 8)), ToBytes(Encode(block)), samples}, Problem::kTopic},
      {"header of another major", {topic, [&] { auto b = ToBytes(Encode(block)); b[2] = 3; return b; }(), samples}, Problem::kOtherMajor},
      {"an end with its reason", {ToBytes(Topic(Kind::kEnd, "lab1/0")), ToBytes(Encode(EndHeader{1, 2, 3, 0, 0})), ToBytes(std::string("stopped"))}, Problem::kNone},
      {"an end with a long reason", {ToBytes(Topic(Kind::kEnd, "lab1/0")), ToBytes(Encode(EndHeader{1, 2, 3, 0, 0})), std::vector<std::uint8_t>(kMaxReasonLength + 1, 'a')}, Problem::kPayload},
      {"a description too long", {ToBytes(Topic(Kind::kDescription, "lab1/0")), std::vector<std::uint8_t>(kMaxJsonLength + 1, ' ')}, Problem::kJson},
  };
  for (const Case& c : cases) {
    Message message;
    EXPECT_EQ(ParseMessage(Views(c.frames), message), c.expected) << c.what;
  }
  Message other;
  // Index 10 is the row "header of another major", whose version byte is 3. Rows added above it
  // shift the index, which must then be changed here.
  ASSERT_EQ(ParseMessage(Views(cases[10].frames), other), Problem::kOtherMajor);
  // The refusal still reports the version it met, so a caller can tell the user which major the
  // other side speaks.
  EXPECT_EQ(other.otherMajor, 3);
}

// A stream id's text is exactly 16 lower-case hex digits: the refused ones have 15 digits,
// capitals, a letter beyond f, or 17 digits. Source ids refuse spaces, control characters, quotes
// and non-ASCII letters, and 65 characters are too many.
TEST(Wire, TopicsAndIds) {
  EXPECT_EQ(Topic(Kind::kBlock, "lab1/0"), std::string("b:lab1/0\0", 9));
  EXPECT_EQ(Topic(Kind::kHello), std::string("h:\0", 3));
  for (const char* good : {"lab1/0", "a", "host.example-1:dev@2+x_y"}) EXPECT_TRUE(IsSourceId(good)) << good;
  for (const char* bad : {"", "lab 1", "tab\there", "ünï", "a\"b"}) EXPECT_FALSE(IsSourceId(bad)) << bad;
  EXPECT_FALSE(IsSourceId(std::string(65, 'a')));
  EXPECT_EQ(StreamIdText(0x5f1c0a3e9b2d4471ULL), "5f1c0a3e9b2d4471");
  EXPECT_EQ(ParseStreamId("5f1c0a3e9b2d4471"), 0x5f1c0a3e9b2d4471ULL);
  for (const char* bad : {"", "5f1c0a3e9b2d447", "5F1C0A3E9B2D4471", "5f1c0a3e9b2d447g", "5f1c0a3e9b2d44711"}) {
    EXPECT_FALSE(ParseStreamId(bad)) << bad;
  }
}

// Channels 0 and 3 give mask 9, and the per-channel lists hold one entry for each of the two. The
// refusal test searches this description's JSON for literal pieces such as "[1.0004,0.9998]", so
// changing a value here means changing the matching search text.
Description SampleDescription() {
  Description d;
  d.source = "lab1/0";
  d.streamId = 0x5f1c0a3e9b2d4471ULL;
  d.host = "lab1";
  d.device = "virtual device 0 (04b4:1004)";
  d.virtualDevice = true;
  d.libraryVersion = "0.2.0";
  d.channels = {0, 3};
  d.rangesVolts = {10.0, 10.0};
  d.requestedRate = 100000.0;
  d.sampleRate = 100000.0;
  d.calibration = {true, 0, {1.0004, 0.9998}, {2.1e-5, -1e-5}};
  d.blockSets = 2000;
  d.setsPerSlice = 50;
  d.clock.synchronised = true;
  d.clock.estimatedErrorNs = 12000;
  return d;
}

TEST(WireJson, DescriptionsParseBackAsWritten) {
  const Description written = SampleDescription();
  Description read;
  std::string version;
  ASSERT_EQ(ParseDescription(ToJson(written), read, version), Problem::kNone);
  EXPECT_EQ(ToJson(read), ToJson(written));
  EXPECT_EQ(read.ChannelMask(), 0x9u);
  // Exact equality on purpose: the number must be written with enough digits to read back as the
  // same double.
  EXPECT_EQ(read.calibration.gain[1], 0.9998);
}

TEST(WireJson, DescriptionsThatDoNotFitAreRefused) {
  // Replaces the first occurrence of a piece of the valid JSON. The piece must match the writer's
  // spelling, including its lack of spaces; if it is not found, the expectation names it before
  // replace throws out_of_range.
  auto with = [](const std::string& from, const std::string& to) {
    std::string text = ToJson(SampleDescription());
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Taken from the library, so the cases keep finding the version after it is raised. The quotes
  // make the match cover the whole JSON string.
  const std::string ours = "\"" + WireVersionText() + "\"";
  struct Case {
    const char* what;
    std::string text;
    Problem expected;
  };
  // Mask 10 would mean channels 1 and 3, against the listed 0 and 3. The number 1e400 lies beyond
  // the range of a double, and the negative index beyond 32 bits. The 10'000 nested brackets check
  // that depth is refused rather than using up the stack of a recursive parser.
  const std::vector<Case> cases = {
      {"not JSON", "{\"wire_version\":", Problem::kJson},
      {"an array", "[1, 2]", Problem::kJson},
      {"another major", with(ours, "\"2.3\""), Problem::kOtherMajor},
      {"a version that is no version", with(ours, "\"one\""), Problem::kJson},
      {"channels out of order", with("[0,3]", "[3,0]"), Problem::kJson},
      {"a ninth channel", with("[0,3]", "[0,8]"), Problem::kJson},
      {"a mask that disagrees", with("\"channel_mask\":9", "\"channel_mask\":10"), Problem::kValue},
      {"a rate as text", with("\"sample_rate\":100000.0", "\"sample_rate\":\"fast\""), Problem::kJson},
      {"no rate", with("\"sample_rate\":100000.0", "\"sample_rate\":0"), Problem::kValue},
      {"a gain too many", with("[1.0004,0.9998]", "[1.0004,0.9998,1.0]"), Problem::kJson},
      {"a huge number", with("\"block_sets\":2000", "\"block_sets\":1e400"), Problem::kJson},
      {"a negative index", with("\"device_index\":0", "\"device_index\":-99999999999"), Problem::kJson},
      {"a bad source id", with("\"lab1/0\"", "\"lab 1\""), Problem::kJson},
      {"a bad stream id", with("\"5f1c0a3e9b2d4471\"", "\"xyz\""), Problem::kJson},
      {"deep nesting", std::string(10000, '[') + std::string(10000, ']'), Problem::kJson},
  };
  for (const Case& c : cases) {
    Description read;
    // A marker that must survive the refusal, as a partly filled description could otherwise be
    // taken for a real one.
    read.source = "untouched";
    std::string version;
    EXPECT_EQ(ParseDescription(c.text, read, version), c.expected) << c.what;
    EXPECT_EQ(read.source, "untouched") << c.what;
  }
}

TEST(WireJson, RequestsAndAnswers) {
  Request repair;
  repair.kind = RequestKind::kRepair;
  repair.source = "lab1/0";
  repair.streamId = 77;
  repair.firstSequence = 39;
  repair.count = 2;
  Request read;
  ASSERT_EQ(ParseRequest(ToJson(repair), read), Problem::kNone);
  EXPECT_EQ(ToJson(read), ToJson(repair));

  struct Case {
    const char* text;
    Problem expected;
  };
  // A hello may leave out its version, but a describe needs its source. The repair counts 0 and
  // 1025 are well-formed numbers outside the accepted range, hence kValue, while a negative
  // sequence or a numeric stream_id gives kJson. The text "000000000000004d" is 77 in hex.
  const std::vector<Case> cases = {
      {R"({"request": "hello", "wire_version": "1.0"})", Problem::kNone},
      {R"({"request": "hello"})", Problem::kNone},
      {R"({"request": "describe", "source": "lab1/0"})", Problem::kNone},
      {R"({"request": "describe"})", Problem::kJson},
      {R"({"request": "shutdown"})", Problem::kJson},
      {R"({"request": 1})", Problem::kJson},
      {R"({"request": "repair", "source": "lab1/0", "stream_id": "000000000000004d", "first_sequence": 1, "count": 0})", Problem::kValue},
      {R"({"request": "repair", "source": "lab1/0", "stream_id": "000000000000004d", "first_sequence": 1, "count": 1025})", Problem::kValue},
      {R"({"request": "repair", "source": "lab1/0", "stream_id": "000000000000004d", "first_sequence": -1, "count": 1})", Problem::kJson},
      {R"({"request": "repair", "source": "lab1/0", "stream_id": 77, "first_sequence": 1, "count": 1})", Problem::kJson},
      {"", Problem::kJson},
  };
  for (const Case& c : cases) {
    Request request;
    EXPECT_EQ(ParseRequest(c.text, request), c.expected) << c.text;
  }
  EXPECT_EQ(ParseRequest(std::string(kMaxRequestLength + 1, ' '), read), Problem::kJson);

  Hello hello;
  hello.server = "orvex 0.2.0";
  hello.host = "lab1";
  hello.publishPort = 5711;
  hello.sources.push_back(SourceSummary{"lab1/0", 77, true, "virtual device 0", {0, 1}, 1000.0, 5, 1});
  Hello readHello;
  std::string version;
  ASSERT_EQ(ParseHello(ToJson(hello), readHello, version), Problem::kNone);
  EXPECT_EQ(ToJson(readHello), ToJson(hello));

  // The last three counts add up to the 3 before them. Raising sent to 2 makes 4, which the parser
  // refuses although each number is acceptable alone.
  RepairDone done{"lab1/0", 77, 39, 3, 1, 1, 1};
  RepairDone readDone;
  ASSERT_EQ(ParseRepairDone(ToJson(done), readDone), Problem::kNone);
  done.sent = 2;  // no longer adds up
  EXPECT_EQ(ParseRepairDone(ToJson(done), readDone), Problem::kValue);

  ErrorAnswer busy{"busy", "repair", "", 250, RepairAskRange{"lab1/0", 77, 39, 2}};
  ErrorAnswer readError;
  ASSERT_EQ(ParseError(ToJson(busy), readError), Problem::kNone);
  // An assertion and not an expectation, because the next line dereferences the optional.
  ASSERT_TRUE(readError.repair);
  EXPECT_EQ(readError.repair->firstSequence, 39u);
  EXPECT_EQ(readError.retryMs, 250u);
}

}  // namespace
}  // namespace orvex::net
