// The binary part of the network streams' wire format (docs/network.md): topics, the common
// header and the headers of block, viewer, clock and end messages, and the checks a received
// message passes before anything uses it. Plain bytes in, plain bytes out: no sockets here, so
// that the parsers can be fuzzed on their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::net {

constexpr std::uint8_t kWireMajor = 1;
constexpr std::uint8_t kWireMinor = 1;
// "1.1"
std::string WireVersionText();

// The most sets one block may hold (what the library's rings hold), and what a source id may be.
constexpr std::uint32_t kMaxBlockSets = 2'000'000;
constexpr std::size_t kMaxSourceIdLength = 64;
constexpr std::size_t kMaxReasonLength = 1024;
constexpr std::size_t kMaxJsonLength = 64 * 1024;
constexpr std::size_t kMaxRequestLength = 4 * 1024;
constexpr int kChannels = 8;
// A repair request asks for at most this many messages; a server keeps the headers of this many.
constexpr std::uint32_t kMaxRepairCount = 1024;
constexpr std::size_t kRetainedHeaders = 65536;

enum class Kind : char {
  kBlock = 'b',
  kViewer = 'v',
  kClock = 'c',
  kEnd = 'e',
  kDescription = 'd',
  kHello = 'h',
  kRepairDone = 'r',
  kError = 'x',
};

using Bytes = std::span<const std::uint8_t>;

// Text of 1 to 64 bytes from A-Z a-z 0-9 . _ - : / @ +.
bool IsSourceId(std::string_view text);

// "b:lab1/0\0"; the kinds without a source (hello, error) are "h:\0", "x:\0".
std::string Topic(Kind kind, std::string_view source = {});
struct ParsedTopic {
  Kind kind;
  std::string source;  // empty for hello and error
};
std::optional<ParsedTopic> ParseTopic(Bytes frame);

// Stream ids travel in JSON as 16 lowercase hex digits.
std::string StreamIdText(std::uint64_t streamId);
std::optional<std::uint64_t> ParseStreamId(std::string_view text);

// Why a frame was refused; kNone when it was taken.
enum class Problem {
  kNone,
  kFrames,        // wrong number of frames for the kind
  kTopic,         // frame 0 is not a topic of a known kind and a valid source id
  kShort,         // shorter than the kind's header
  kMagic,
  kOtherMajor,    // another major version: see the header's major and minor
  kKind,          // the header's kind is not the topic's
  kFlags,         // a flag bit this version does not name, or a combination that cannot be
  kLength,        // header_length outside the frame or below the kind's length
  kCount,         // a count of sets, slices or bytes outside what this version allows
  kMask,          // no channel, or a bit above channel 7
  kPayload,       // the samples or values frame is not exactly as long as the header says
  kJson,          // not JSON, not an object, a field missing or of the wrong type, too long
  kValue,         // a field outside what it may hold
};
const char* ProblemText(Problem problem);

struct CommonHeader {
  std::uint8_t major = kWireMajor;
  std::uint8_t minor = kWireMinor;
  Kind kind = Kind::kBlock;
  std::uint8_t flags = 0;
  std::uint16_t headerLength = 0;
  std::uint64_t streamId = 0;
  std::uint64_t sequence = 0;
};

constexpr std::uint8_t kFlagRepair = 1;  // block: an answer to a repair request
constexpr std::uint8_t kFlagGone = 2;    // block: the samples left the window, no samples frame
constexpr std::uint8_t kFlagSynchronised = 1;  // clock

struct BlockHeader {
  std::uint64_t streamId = 0;
  std::uint64_t sequence = 0;
  bool repair = false;
  bool gone = false;
  std::int64_t firstSet = 0;
  std::uint32_t count = 0;
  std::uint32_t channelMask = 0;
  std::int64_t timeNs = 0;
  std::int64_t previousEnd = 0;
  std::uint64_t hostLost = 0;
  std::uint64_t deviceDropped = 0;
  std::uint64_t overwritten = 0;
  std::uint64_t transferErrors = 0;
  std::uint64_t clockSteps = 0;

  std::size_t Channels() const;
  std::int64_t EndSet() const { return firstSet + count; }
  std::size_t SampleBytes() const { return std::size_t{4} * count * Channels(); }
};

struct ViewerHeader {
  std::uint64_t streamId = 0;
  std::uint64_t sequence = 0;
  std::int64_t firstSlice = 0;
  std::uint32_t sliceCount = 0;
  std::uint32_t channelMask = 0;
  std::uint32_t setsPerSlice = 1;
  std::int64_t timeNs = 0;
  std::uint64_t hostLost = 0;
  // As in a block, up to the last slice; a 1.0 header (64 bytes) does not carry it.
  std::optional<std::uint64_t> deviceDropped;

  std::size_t Channels() const;
  std::size_t ValueBytes() const { return std::size_t{8} * sliceCount * Channels(); }
};

// The serving host's system clock as the kernel tells it (adjtimex), and the steps seen.
struct ClockState {
  bool synchronised = false;
  std::int64_t timeNs = 0;            // when it was read
  std::int64_t estimatedErrorNs = 0;
  std::int64_t maximumErrorNs = 0;
  std::uint32_t kernelState = 0;      // TIME_OK ... TIME_ERROR
  std::uint32_t status = 0;           // STA_* bits
  std::uint64_t clockSteps = 0;
  std::int64_t lastStepNs = 0;
  std::int64_t lastStepSizeNs = 0;
};

struct ClockHeader {
  std::uint64_t streamId = 0;
  std::uint64_t sequence = 0;
  std::int64_t fromSet = 0;
  ClockState state;
};

struct EndHeader {
  std::uint64_t streamId = 0;
  std::uint64_t blockMessages = 0;  // the common header's sequence: block messages of the stream
  std::int64_t endSet = 0;
  std::uint64_t hostLost = 0;
  std::uint64_t deviceDropped = 0;
};

constexpr std::size_t kCommonHeaderBytes = 24;
constexpr std::size_t kBlockHeaderBytes = 96;
constexpr std::size_t kViewerHeaderBytes = 72;
constexpr std::size_t kViewerHeaderBytesOf10 = 64;  // a viewer header of version 1.0, without device_dropped
constexpr std::size_t kClockHeaderBytes = 88;
constexpr std::size_t kEndHeaderBytes = 48;

std::array<std::uint8_t, kBlockHeaderBytes> Encode(const BlockHeader& header);
std::array<std::uint8_t, kViewerHeaderBytes> Encode(const ViewerHeader& header);
std::array<std::uint8_t, kClockHeaderBytes> Encode(const ClockHeader& header);
std::array<std::uint8_t, kEndHeaderBytes> Encode(const EndHeader& header);

// The common header of a frame, checked for magic, length and major version. `common` is filled
// as far as the frame goes even when the answer is kOtherMajor, so that the version can be told.
Problem ParseCommon(Bytes frame, CommonHeader& common);

Problem Parse(Bytes frame, BlockHeader& header);
Problem Parse(Bytes frame, ViewerHeader& header);
Problem Parse(Bytes frame, ClockHeader& header);
Problem Parse(Bytes frame, EndHeader& header);

// A whole message as received, checked frame by frame: frame 0 a topic, frame 1 the header (or
// JSON), the payload frame exactly as long as the header says. Only the fields of the message's
// kind are set. `samples` and `values` point into the given frames.
struct Message {
  Kind kind = Kind::kBlock;
  std::string source;
  BlockHeader block;
  ViewerHeader viewer;
  ClockHeader clock;
  EndHeader end;
  std::string reason;  // of an end of stream
  std::string_view json;  // of a description, hello, repair answer or error
  Bytes samples;  // of a block with samples
  Bytes values;   // of viewer slices
  // Of a header of another major version: what it says it is.
  std::uint8_t otherMajor = 0;
  std::uint8_t otherMinor = 0;
};
Problem ParseMessage(std::span<const Bytes> frames, Message& message);

}  // namespace orvex::net
