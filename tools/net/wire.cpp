/*
 * Turns the headers and topics of the network messages into bytes and back, and checks what
 * arrives. Each Encode writes the common header through WriteCommon and then its own fields; each
 * Parse goes through ParseKind and ParseCommon first, so that lengths are settled before the
 * fields are read. ParseMessage sits on top: it takes the topic, picks the parser by kind and
 * matches the payload frames to the header. Failures come back as a Problem, which ProblemText
 * puts into words.
 */
#include "wire.h"

#include <bit>
#include <cstring>

namespace orvex::net {

namespace {

// Little-endian fields at fixed offsets, whatever the host's order.
class Writer {
 public:
  // Holds a bare pointer and checks no offset, so the array behind it must cover each field
  // written; the Encode functions pass arrays of the full header size.
  explicit Writer(std::uint8_t* bytes) : bytes_(bytes) {}
  void U8(std::size_t at, std::uint8_t value) { bytes_[at] = value; }
  void U16(std::size_t at, std::uint16_t value) { Little(at, value, 2); }
  void U32(std::size_t at, std::uint32_t value) { Little(at, value, 4); }
  void U64(std::size_t at, std::uint64_t value) { Little(at, value, 8); }
  void I64(std::size_t at, std::int64_t value) { Little(at, static_cast<std::uint64_t>(value), 8); }

 private:
  void Little(std::size_t at, std::uint64_t value, int size) {
    // The lowest byte goes first: 0x1234 written by U16 becomes 0x34, then 0x12. Shifting the
    // value instead of copying its memory is what makes the result independent of the host.
    for (int i = 0; i < size; ++i) bytes_[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  std::uint8_t* bytes_;
};

// The counterpart of Writer. Reads do not check their offsets, so a parser may read a field only
// after the header length has been found to cover it.
class Reader {
 public:
  explicit Reader(Bytes bytes) : bytes_(bytes) {}
  std::uint8_t U8(std::size_t at) const { return bytes_[at]; }
  std::uint16_t U16(std::size_t at) const { return static_cast<std::uint16_t>(Little(at, 2)); }
  std::uint32_t U32(std::size_t at) const { return static_cast<std::uint32_t>(Little(at, 4)); }
  std::uint64_t U64(std::size_t at) const { return Little(at, 8); }
  std::int64_t I64(std::size_t at) const { return static_cast<std::int64_t>(Little(at, 8)); }

 private:
  std::uint64_t Little(std::size_t at, int size) const {
    std::uint64_t value = 0;
    // Each byte is widened to 64 bits before the shift; as an int it could not be shifted by the
    // 32 to 56 bits that the upper half of a U64 needs.
    for (int i = 0; i < size; ++i) value |= std::uint64_t{bytes_[at + static_cast<std::size_t>(i)]} << (8 * i);
    return value;
  }
  Bytes bytes_;
};

// Fills bytes 0 to 23, the part every binary header shares; kind-specific fields start at 24.
// ParseCommon reads the same offsets, so the two must change together.
void WriteCommon(Writer& out, Kind kind, std::uint8_t flags, std::size_t length, std::uint64_t streamId,
                 std::uint64_t sequence) {
  out.U8(0, 'O');
  out.U8(1, 'X');
  out.U8(2, kWireMajor);
  out.U8(3, kWireMinor);
  out.U8(4, static_cast<std::uint8_t>(kind));
  out.U8(5, flags);
  // The length field has 16 bits, so a header may not grow beyond 65,535 bytes.
  out.U16(6, static_cast<std::uint16_t>(length));
  out.U64(8, streamId);
  out.U64(16, sequence);
}

// The common header of a frame of `kind`, at least `length` bytes in this version.
Problem ParseKind(Bytes frame, Kind kind, std::size_t length, CommonHeader& common) {
  if (Problem problem = ParseCommon(frame, common); problem != Problem::kNone) return problem;
  if (common.kind != kind) return Problem::kKind;
  // A longer header passes, and its extra bytes are ignored by the parsers, which read fixed
  // offsets. This lets fields be appended without breaking this reader, while a shorter header
  // would put reads past its end.
  if (common.headerLength < length) return Problem::kLength;
  return Problem::kNone;
}

// At least one of the low eight bits and none above: 0x05 passes, 0 and 0x100 do not.
bool ValidMask(std::uint32_t mask) { return mask != 0 && (mask & ~0xFFu) == 0; }

}  // namespace

std::string WireVersionText() { return std::to_string(kWireMajor) + "." + std::to_string(kWireMinor); }

// Compares character ranges directly, so the locale has no influence. A zero byte is not among the
// allowed characters, which keeps the terminator that Topic adds unambiguous.
bool IsSourceId(std::string_view text) {
  if (text.empty() || text.size() > kMaxSourceIdLength) return false;
  for (char c : text) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         std::string_view("._-:/@+").find(c) != std::string_view::npos;
    if (!allowed) return false;
  }
  return true;
}

std::string Topic(Kind kind, std::string_view source) {
  std::string topic(1, static_cast<char>(kind));
  topic += ':';
  topic += source;
  // ZeroMQ matches subscriptions by prefix. The closing zero byte stops a subscription to source
  // "dev1" from also matching "dev10".
  topic += '\0';
  return topic;
}

std::optional<ParsedTopic> ParseTopic(Bytes frame) {
  // Kind, colon and closing zero make three bytes at the least; what lies between is the source,
  // so a frame of 7 bytes carries a source of 4.
  if (frame.size() < 3 || frame[1] != ':' || frame.back() != 0) return std::nullopt;
  const auto kind = static_cast<Kind>(frame[0]);
  std::string source(reinterpret_cast<const char*>(frame.data()) + 2, frame.size() - 3);
  switch (kind) {
    case Kind::kHello:
    case Kind::kError:
      // These two kinds belong to no source, so their topic must be just the three fixed bytes.
      if (!source.empty()) return std::nullopt;
      break;
    case Kind::kBlock:
    case Kind::kViewer:
    case Kind::kClock:
    case Kind::kEnd:
    case Kind::kDescription:
    case Kind::kRepairDone:
      if (!IsSourceId(source)) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  return ParsedTopic{kind, std::move(source)};
}

std::string StreamIdText(std::uint64_t streamId) {
  static const char* const kDigits = "0123456789abcdef";
  std::string text(16, '0');
  // Fills from the right, one hex digit per four bits, and so keeps leading zeros: 0x2a becomes
  // "000000000000002a".
  for (int i = 15; i >= 0; --i, streamId >>= 4) text[static_cast<std::size_t>(i)] = kDigits[streamId & 15];
  return text;
}

// Takes exactly what StreamIdText writes: 16 digits, lower case only, so that an id has a single
// spelling. Sixteen digits of four bits fill the 64-bit value without overflowing it.
std::optional<std::uint64_t> ParseStreamId(std::string_view text) {
  if (text.size() != 16) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  return value;
}

const char* ProblemText(Problem problem) {
  switch (problem) {
    case Problem::kNone: return "taken";
    case Problem::kFrames: return "wrong number of frames";
    case Problem::kTopic: return "not a topic of this wire format";
    case Problem::kShort: return "header too short";
    case Problem::kMagic: return "not an Orvex header";
    case Problem::kOtherMajor: return "another major version of the wire format";
    case Problem::kKind: return "header of another kind than its topic";
    case Problem::kFlags: return "flags this version does not have";
    case Problem::kLength: return "header length outside the frame";
    case Problem::kCount: return "count outside what the format allows";
    case Problem::kMask: return "channel mask without a channel or beyond channel 7";
    case Problem::kPayload: return "payload of the wrong length";
    case Problem::kJson: return "JSON that does not fit";
    case Problem::kValue: return "a field outside what it may hold";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, so
  // compilers can warn when a new Problem lacks its text.
  return "unknown problem";
}

// One channel per set bit of the low eight: mask 0x05 gives 2.
std::size_t BlockHeader::Channels() const { return static_cast<std::size_t>(std::popcount(channelMask & 0xFFu)); }
std::size_t ViewerHeader::Channels() const { return static_cast<std::size_t>(std::popcount(channelMask & 0xFFu)); }

// Writes the fields as given, without checking them; the limits on count, mask and set numbers are
// applied by Parse on the receiving side.
std::array<std::uint8_t, kBlockHeaderBytes> Encode(const BlockHeader& header) {
  std::array<std::uint8_t, kBlockHeaderBytes> bytes{};
  Writer out(bytes.data());
  const auto flags = static_cast<std::uint8_t>((header.repair ? kFlagRepair : 0) | (header.gone ? kFlagGone : 0));
  WriteCommon(out, Kind::kBlock, flags, bytes.size(), header.streamId, header.sequence);
  out.I64(24, header.firstSet);
  out.U32(32, header.count);
  out.U32(36, header.channelMask);
  out.I64(40, header.timeNs);
  out.I64(48, header.previousEnd);
  out.U64(56, header.hostLost);
  out.U64(64, header.deviceDropped);
  out.U64(72, header.overwritten);
  out.U64(80, header.transferErrors);
  out.U64(88, header.clockSteps);
  return bytes;
}

std::array<std::uint8_t, kViewerHeaderBytes> Encode(const ViewerHeader& header) {
  std::array<std::uint8_t, kViewerHeaderBytes> bytes{};
  Writer out(bytes.data());
  WriteCommon(out, Kind::kViewer, 0, bytes.size(), header.streamId, header.sequence);
  out.I64(24, header.firstSlice);
  out.U32(32, header.sliceCount);
  out.U32(36, header.channelMask);
  out.U32(40, header.setsPerSlice);
  // Bytes 44 to 47 are written as zero and not read by Parse; they put the 64-bit fields that
  // follow at multiples of eight.
  out.U32(44, 0);
  out.I64(48, header.timeNs);
  out.U64(56, header.hostLost);
  // An unset count goes out as 0, so the receiver gets a present 0 rather than an absent value.
  out.U64(64, header.deviceDropped.value_or(0));
  return bytes;
}

std::array<std::uint8_t, kClockHeaderBytes> Encode(const ClockHeader& header) {
  std::array<std::uint8_t, kClockHeaderBytes> bytes{};
  Writer out(bytes.data());
  const ClockState& state = header.state;
  // Whether the clock is synchronised travels as a flag in the common header, not among the state
  // fields below.
  WriteCommon(out, Kind::kClock, state.synchronised ? kFlagSynchronised : 0, bytes.size(), header.streamId,
              header.sequence);
  out.I64(24, header.fromSet);
  out.I64(32, state.timeNs);
  out.I64(40, state.estimatedErrorNs);
  out.I64(48, state.maximumErrorNs);
  out.U32(56, state.kernelState);
  out.U32(60, state.status);
  out.U64(64, state.clockSteps);
  out.I64(72, state.lastStepNs);
  out.I64(80, state.lastStepSizeNs);
  return bytes;
}

std::array<std::uint8_t, kEndHeaderBytes> Encode(const EndHeader& header) {
  std::array<std::uint8_t, kEndHeaderBytes> bytes{};
  Writer out(bytes.data());
  // The sequence slot of an end header carries the number of block messages; Parse puts it back
  // into blockMessages.
  WriteCommon(out, Kind::kEnd, 0, bytes.size(), header.streamId, header.blockMessages);
  out.I64(24, header.endSet);
  out.U64(32, header.hostLost);
  out.U64(40, header.deviceDropped);
  return bytes;
}

// The order of the checks matters. Four bytes are enough for magic and version, and the version is
// judged before the rest, since another major version may lay out everything after it differently.
// On kOtherMajor, major and minor are already filled in for the caller.
Problem ParseCommon(Bytes frame, CommonHeader& common) {
  if (frame.size() < 4) return Problem::kShort;
  if (frame[0] != 'O' || frame[1] != 'X') return Problem::kMagic;
  common.major = frame[2];
  common.minor = frame[3];
  if (common.major != kWireMajor) return Problem::kOtherMajor;
  if (frame.size() < kCommonHeaderBytes) return Problem::kShort;
  Reader in(frame);
  common.kind = static_cast<Kind>(in.U8(4));
  common.flags = in.U8(5);
  common.headerLength = in.U16(6);
  // The stated length must be the whole frame. ParseKind relies on this: its comparison with
  // headerLength then bounds the real bytes too.
  if (common.headerLength != frame.size()) return Problem::kLength;
  common.streamId = in.U64(8);
  common.sequence = in.U64(16);
  return Problem::kNone;
}

Problem Parse(Bytes frame, BlockHeader& header) {
  CommonHeader common;
  if (Problem problem = ParseKind(frame, Kind::kBlock, kBlockHeaderBytes, common); problem != Problem::kNone) {
    return problem;
  }
  if ((common.flags & ~(kFlagRepair | kFlagGone)) != 0) return Problem::kFlags;
  // Only a repair answer can say that the samples are gone.
  if ((common.flags & kFlagGone) && !(common.flags & kFlagRepair)) return Problem::kFlags;
  Reader in(frame);
  // Fields are collected in a local copy and assigned at the end, so a refused frame leaves the
  // caller's header untouched.
  BlockHeader parsed;
  parsed.streamId = common.streamId;
  parsed.sequence = common.sequence;
  parsed.repair = (common.flags & kFlagRepair) != 0;
  parsed.gone = (common.flags & kFlagGone) != 0;
  parsed.firstSet = in.I64(24);
  parsed.count = in.U32(32);
  parsed.channelMask = in.U32(36);
  parsed.timeNs = in.I64(40);
  parsed.previousEnd = in.I64(48);
  parsed.hostLost = in.U64(56);
  parsed.deviceDropped = in.U64(64);
  parsed.overwritten = in.U64(72);
  parsed.transferErrors = in.U64(80);
  parsed.clockSteps = in.U64(88);
  // An empty block is refused too, and this holds even for a repair answer whose samples are gone.
  if (parsed.count == 0 || parsed.count > kMaxBlockSets) return Problem::kCount;
  if (!ValidMask(parsed.channelMask)) return Problem::kMask;
  // Set numbers run forward from 0 and leave room for the count (so that EndSet cannot overflow).
  if (parsed.firstSet < 0 || parsed.firstSet > (std::int64_t{1} << 62) || parsed.previousEnd < 0 ||
      parsed.previousEnd > parsed.firstSet) {
    return Problem::kValue;
  }
  header = parsed;
  return Problem::kNone;
}

Problem Parse(Bytes frame, ViewerHeader& header) {
  CommonHeader common;
  // The minimum here is the shorter viewer header, kViewerHeaderBytesOf10, so that a header
  // without the device drop count is still taken.
  if (Problem problem = ParseKind(frame, Kind::kViewer, kViewerHeaderBytesOf10, common); problem != Problem::kNone) {
    return problem;
  }
  if (common.flags != 0) return Problem::kFlags;
  Reader in(frame);
  ViewerHeader parsed;
  parsed.streamId = common.streamId;
  parsed.sequence = common.sequence;
  parsed.firstSlice = in.I64(24);
  parsed.sliceCount = in.U32(32);
  parsed.channelMask = in.U32(36);
  parsed.setsPerSlice = in.U32(40);
  parsed.timeNs = in.I64(48);
  parsed.hostLost = in.U64(56);
  // Read only when the header is long enough to hold it; otherwise deviceDropped keeps its initial
  // state from ViewerHeader.
  if (common.headerLength >= kViewerHeaderBytes) parsed.deviceDropped = in.U64(64);
  // Both factors that size the viewer payload or its span are bounded here, before ParseMessage
  // asks for ValueBytes.
  if (parsed.sliceCount == 0 || parsed.sliceCount > kMaxBlockSets || parsed.setsPerSlice == 0 ||
      parsed.setsPerSlice > kMaxBlockSets) {
    return Problem::kCount;
  }
  if (!ValidMask(parsed.channelMask)) return Problem::kMask;
  if (parsed.firstSlice < 0 || parsed.firstSlice > (std::int64_t{1} << 62)) return Problem::kValue;
  header = parsed;
  return Problem::kNone;
}

Problem Parse(Bytes frame, ClockHeader& header) {
  CommonHeader common;
  if (Problem problem = ParseKind(frame, Kind::kClock, kClockHeaderBytes, common); problem != Problem::kNone) {
    return problem;
  }
  if ((common.flags & ~kFlagSynchronised) != 0) return Problem::kFlags;
  Reader in(frame);
  ClockHeader parsed;
  parsed.streamId = common.streamId;
  parsed.sequence = common.sequence;
  parsed.fromSet = in.I64(24);
  ClockState& state = parsed.state;
  state.synchronised = (common.flags & kFlagSynchronised) != 0;
  state.timeNs = in.I64(32);
  state.estimatedErrorNs = in.I64(40);
  state.maximumErrorNs = in.I64(48);
  state.kernelState = in.U32(56);
  state.status = in.U32(60);
  state.clockSteps = in.U64(64);
  state.lastStepNs = in.I64(72);
  state.lastStepSizeNs = in.I64(80);
  // The wire fields are signed, so negative error bounds must be refused explicitly. timeNs,
  // lastStepNs and lastStepSizeNs are accepted with either sign.
  if (parsed.fromSet < 0 || state.estimatedErrorNs < 0 || state.maximumErrorNs < 0) return Problem::kValue;
  header = parsed;
  return Problem::kNone;
}

Problem Parse(Bytes frame, EndHeader& header) {
  CommonHeader common;
  if (Problem problem = ParseKind(frame, Kind::kEnd, kEndHeaderBytes, common); problem != Problem::kNone) {
    return problem;
  }
  if (common.flags != 0) return Problem::kFlags;
  Reader in(frame);
  EndHeader parsed;
  parsed.streamId = common.streamId;
  // For this kind the common sequence field is a count of block messages, not a position in a
  // sequence.
  parsed.blockMessages = common.sequence;
  parsed.endSet = in.I64(24);
  parsed.hostLost = in.U64(32);
  parsed.deviceDropped = in.U64(40);
  if (parsed.endSet < 0) return Problem::kValue;
  header = parsed;
  return Problem::kNone;
}

namespace {

Problem ParseBlockMessage(std::span<const Bytes> frames, Message& message) {
  // Only a rough check at first: whether two or three frames are right depends on the gone flag,
  // which is known after the header in frames[1] is parsed.
  if (frames.size() < 2 || frames.size() > 3) return Problem::kFrames;
  if (Problem problem = Parse(frames[1], message.block); problem != Problem::kNone) return problem;
  const bool hasSamples = !message.block.gone;
  if (frames.size() != (hasSamples ? 3u : 2u)) return Problem::kFrames;
  if (hasSamples) {
    // The size must match exactly what the header's count and mask call for, so later code can
    // index samples by channel and set.
    if (frames[2].size() != message.block.SampleBytes()) return Problem::kPayload;
    message.samples = frames[2];
  }
  return Problem::kNone;
}

Problem ParseJsonMessage(std::span<const Bytes> frames, Message& message) {
  if (frames.size() != 2) return Problem::kFrames;
  // Only the length is limited here; whether the text is valid JSON is not examined.
  if (frames[1].size() > kMaxJsonLength) return Problem::kJson;
  message.json = std::string_view(reinterpret_cast<const char*>(frames[1].data()), frames[1].size());
  return Problem::kNone;
}

}  // namespace

// Fills message step by step, so after a failure it may be partly set: kind and source are there
// as soon as the topic was accepted. Use the other fields only on kNone, apart from otherMajor and
// otherMinor on kOtherMajor.
Problem ParseMessage(std::span<const Bytes> frames, Message& message) {
  if (frames.empty()) return Problem::kFrames;
  std::optional<ParsedTopic> topic = ParseTopic(frames[0]);
  if (!topic) return Problem::kTopic;
  message.kind = topic->kind;
  message.source = std::move(topic->source);
  // Of a binary header of another major version, what it says it is.
  if (frames.size() >= 2 && frames[1].size() >= 4 && frames[1][0] == 'O' && frames[1][1] == 'X' &&
      frames[1][2] != kWireMajor) {
    message.otherMajor = frames[1][2];
    message.otherMinor = frames[1][3];
    return Problem::kOtherMajor;
  }
  switch (message.kind) {
    case Kind::kBlock:
      return ParseBlockMessage(frames, message);
    case Kind::kViewer:
      if (frames.size() != 3) return Problem::kFrames;
      if (Problem problem = Parse(frames[1], message.viewer); problem != Problem::kNone) return problem;
      if (frames[2].size() != message.viewer.ValueBytes()) return Problem::kPayload;
      message.values = frames[2];
      return Problem::kNone;
    case Kind::kClock:
      if (frames.size() != 2) return Problem::kFrames;
      return Parse(frames[1], message.clock);
    case Kind::kEnd:
      if (frames.size() != 3) return Problem::kFrames;
      if (Problem problem = Parse(frames[1], message.end); problem != Problem::kNone) return problem;
      // The reason is bounded in bytes before it is copied; an empty one is accepted, but its
      // frame must be present.
      if (frames[2].size() > kMaxReasonLength) return Problem::kPayload;
      message.reason.assign(reinterpret_cast<const char*>(frames[2].data()), frames[2].size());
      return Problem::kNone;
    case Kind::kDescription:
    case Kind::kHello:
    case Kind::kRepairDone:
    case Kind::kError:
      return ParseJsonMessage(frames, message);
  }
  // ParseTopic has already refused kinds outside this list; the return covers a kind added there
  // but not here.
  return Problem::kTopic;
}

}  // namespace orvex::net
