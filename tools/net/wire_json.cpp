/*
 * Turns the descriptions, requests and answers of the wire format into JSON text and back. ToJson
 * builds an object and dumps it on one line; a parser goes the other way, through ParseObject,
 * then the field readers, then checks of ranges and of fields against each other. A reader answers
 * false for a field that is missing, mistyped or too large, and the caller decides whether that
 * refuses the text. Parsers fill a local struct and move it to the caller's output as their last
 * step, so a refused text leaves that struct as it was. Descriptions and hello answers have their
 * version checked before the other fields, so that another major version is reported as such and
 * not as a malformed text. Nothing is kept between calls.
 */
#include "wire_json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace orvex::net {

namespace {

using Json = nlohmann::json;

// Parses without exceptions; anything but an object of bounded size is refused.
std::optional<Json> ParseObject(std::string_view text, std::size_t limit = kMaxJsonLength) {
  // The length is checked before parsing, so an oversized text costs no parse and no memory for
  // its tree.
  if (text.size() > limit) return std::nullopt;
  // The null is the unused parser callback and false turns exceptions off: a syntax error then
  // gives a discarded value, which the next line must test before the value is used.
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// Field readers: true when the field is there with the right type (and range); they never throw.
bool Text(const Json& object, const char* key, std::string& out, std::size_t maxLength = 1024) {
  // maxLength counts bytes, not characters. The string is looked at by reference and copied only
  // once its length is accepted; on failure out keeps its value, which ParseError relies on for
  // its optional fields.
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return false;
  const auto& text = found->get_ref<const std::string&>();
  if (text.size() > maxLength) return false;
  out = text;
  return true;
}

// Takes JSON true and false only; 0, 1 or "true" are refused.
bool Flag(const Json& object, const char* key, bool& out) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_boolean()) return false;
  out = found->get<bool>();
  return true;
}

// Takes JSON integers as well as fractions, so 10 and 10.0 both read as 10.0. Only finite values
// reach out, so later comparisons need not expect an infinity.
bool Number(const Json& object, const char* key, double& out) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return false;
  const double value = found->get<double>();
  if (!std::isfinite(value)) return false;
  out = value;
  return true;
}

// Reads an integer that must fit Integer exactly; nothing is rounded or cut off. A number written
// as 5.0 is a float to the library and is refused, and so is 4294967296 for a 32-bit unsigned
// field.
template <typename Integer>
bool Whole(const Json& object, const char* key, Integer& out) {
  auto found = object.find(key);
  if (found == object.end()) return false;
  // The unsigned case has to come first: is_number_integer is true for unsigned values too, and
  // reading one above the signed 64-bit maximum as int64 would turn it negative.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<Integer>::max())) return false;
    out = static_cast<Integer>(value);
    return true;
  }
  if (found->is_number_integer()) {
    const auto value = found->get<std::int64_t>();
    // The sign is tested before the cast: as an unsigned 64-bit value, -1 would become the largest
    // one and pass the limit of a 64-bit Integer. The signed branch compares against both ends of
    // the type instead.
    if constexpr (std::is_unsigned_v<Integer>) {
      if (value < 0) return false;
      if (static_cast<std::uint64_t>(value) > std::numeric_limits<Integer>::max()) return false;
    } else {
      if (value < std::numeric_limits<Integer>::min() || value > std::numeric_limits<Integer>::max()) return false;
    }
    out = static_cast<Integer>(value);
    return true;
  }
  return false;
}

// Items collect in a local vector, so a bad item in the middle leaves out untouched. maxSize is
// only an upper bound and an empty array passes; callers that need one value per channel compare
// the size themselves.
bool Numbers(const Json& object, const char* key, std::vector<double>& out, std::size_t maxSize) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_array() || found->size() > maxSize) return false;
  std::vector<double> values;
  for (const Json& item : *found) {
    if (!item.is_number()) return false;
    const double value = item.get<double>();
    if (!std::isfinite(value)) return false;
    values.push_back(value);
  }
  out = std::move(values);
  return true;
}

// Channel numbers: distinct, ascending, 0 to 7, at least one.
bool ChannelList(const Json& object, const char* key, std::vector<int>& out) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_array() || found->empty() || found->size() > kChannels) return false;
  std::vector<int> channels;
  for (const Json& item : *found) {
    if (!item.is_number_integer()) return false;
    // An unsigned item above the signed 64-bit maximum turns negative here and is refused by the
    // test below.
    const auto channel = item.get<std::int64_t>();
    // Comparing with the last accepted channel gives order and distinctness in one test: [0, 2, 2]
    // fails at its third item, because 2 <= 2.
    if (channel < 0 || channel >= kChannels || (!channels.empty() && channel <= channels.back())) return false;
    channels.push_back(static_cast<int>(channel));
  }
  out = std::move(channels);
  return true;
}

// The id is text because many JSON readers hold numbers as doubles, which cannot tell all 64-bit
// integers apart. The limit of 16 bytes is the length of the hex form; ParseStreamId judges the
// digits.
bool StreamId(const Json& object, const char* key, std::uint64_t& out) {
  std::string text;
  if (!Text(object, key, text, 16)) return false;
  std::optional<std::uint64_t> value = ParseStreamId(text);
  if (!value) return false;
  out = *value;
  return true;
}

// The wire_version field: kNone for this major version, kOtherMajor (with `version`), kJson.
Problem CheckVersion(const Json& object, std::string& version) {
  // version is written before it is judged, so the caller has the text with kOtherMajor, and also
  // when a later field makes the parse fail.
  if (!Text(object, "wire_version", version, 16)) return Problem::kJson;
  std::optional<int> major = MajorOf(version);
  if (!major) return Problem::kJson;
  // The minor version is not compared: with major 1 here, "1.0" and "1.7" are both accepted, while
  // "2.0" answers kOtherMajor.
  return *major == kWireMajor ? Problem::kNone : Problem::kOtherMajor;
}

// The keys must stay the same as in ParseClock, which refuses a clock object that lacks one of
// them.
Json ClockJson(const ClockState& clock) {
  return Json{{"synchronised", clock.synchronised},
              {"estimated_error_ns", clock.estimatedErrorNs},
              {"maximum_error_ns", clock.maximumErrorNs},
              {"kernel_state", clock.kernelState},
              {"status", clock.status},
              {"clock_steps", clock.clockSteps},
              {"last_step_ns", clock.lastStepNs},
              {"last_step_size_ns", clock.lastStepSizeNs},
              {"time_ns", clock.timeNs}};
}

// All fields are required, and clock changes only when each was read. Beyond the width of its type
// no value is limited, so a negative last_step_size_ns is accepted.
bool ParseClock(const Json& object, ClockState& clock) {
  ClockState parsed;
  if (!Flag(object, "synchronised", parsed.synchronised) ||
      !Whole(object, "estimated_error_ns", parsed.estimatedErrorNs) ||
      !Whole(object, "maximum_error_ns", parsed.maximumErrorNs) ||
      !Whole(object, "kernel_state", parsed.kernelState) || !Whole(object, "status", parsed.status) ||
      !Whole(object, "clock_steps", parsed.clockSteps) || !Whole(object, "last_step_ns", parsed.lastStepNs) ||
      !Whole(object, "last_step_size_ns", parsed.lastStepSizeNs) || !Whole(object, "time_ns", parsed.timeNs)) {
    return false;
  }
  clock = parsed;
  return true;
}

// The result is required when performed is true and ignored otherwise. Gain and offset are needed
// in both cases, with exactly one value per channel: for channels [0, 2] each holds two, the
// second belonging to channel 2.
bool ParseCalibration(const Json& object, std::size_t channels, CalibrationFacts& calibration) {
  CalibrationFacts parsed;
  if (!Flag(object, "performed", parsed.performed)) return false;
  if (parsed.performed) {
    int result = 0;
    if (!Whole(object, "result", result)) return false;
    parsed.result = result;
  }
  if (!Numbers(object, "gain", parsed.gain, kChannels) || !Numbers(object, "offset", parsed.offset, kChannels)) {
    return false;
  }
  if (parsed.gain.size() != channels || parsed.offset.size() != channels) return false;
  calibration = std::move(parsed);
  return true;
}

// These names are the ones ParseRequest compares with, so both must change together. The return
// after the switch is reached only by a value outside the enum.
const char* RequestName(RequestKind kind) {
  switch (kind) {
    case RequestKind::kHello: return "hello";
    case RequestKind::kDescribe: return "describe";
    case RequestKind::kRepair: return "repair";
  }
  return "hello";
}

}  // namespace

// Sets one bit per channel: [0, 2, 3] gives 1 + 4 + 8 = 13. The shift needs small non-negative
// numbers, which ChannelList ensures for a parsed description.
std::uint32_t Description::ChannelMask() const {
  std::uint32_t mask = 0;
  for (int channel : channels) mask |= 1u << channel;
  return mask;
}

// Both parts must be whole numbers that fill the text on either side of the first dot. "1.1" gives
// 1; "1", ".1" and "1." fail the dot tests, and "1.1.0" fails because the minor number ends before
// the text does. from_chars accepts a minus sign, hence the tests for negative numbers.
std::optional<int> MajorOf(std::string_view version) {
  const std::size_t dot = version.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot + 1 >= version.size()) return std::nullopt;
  int major = 0;
  int minor = 0;
  auto [majorEnd, majorError] = std::from_chars(version.data(), version.data() + dot, major);
  auto [minorEnd, minorError] = std::from_chars(version.data() + dot + 1, version.data() + version.size(), minor);
  if (majorError != std::errc{} || minorError != std::errc{} || majorEnd != version.data() + dot ||
      minorEnd != version.data() + version.size() || major < 0 || minor < 0) {
    return std::nullopt;
  }
  return major;
}

std::string ToJson(const Description& d) {
  Json calibration{{"performed", d.calibration.performed},
                   {"gain", d.calibration.gain},
                   {"offset", d.calibration.offset}};
  // Without a result the key is left out, not written as null. ParseCalibration refuses a text
  // that says performed but has no result, so the two belong together.
  if (d.calibration.result) calibration["result"] = *d.calibration.result;
  Json object{{"wire_version", d.wireVersion},
              {"source", d.source},
              {"stream_id", StreamIdText(d.streamId)},
              {"revision", d.revision},
              {"host", d.host},
              {"device", d.device},
              {"device_index", d.deviceIndex},
              {"virtual_device", d.virtualDevice},
              {"library_version", d.libraryVersion},
              {"channels", d.channels},
              {"channel_mask", d.ChannelMask()},
              {"range_volts", d.rangeVolts},
              {"ranges_volts", d.rangesVolts},
              {"coupling", d.coupling},
              {"requested_rate", d.requestedRate},
              {"sample_rate", d.sampleRate},
              {"calibration", calibration},
              {"counting", d.counting},
              {"block_sets", d.blockSets},
              {"sets_per_slice", d.setsPerSlice},
              {"streaming", d.streaming},
              {"clock", ClockJson(d.clock)}};
  // The key is there only once the stream has ended; ParseDescription reads its absence as no end.
  if (d.end) {
    object["end"] = Json{{"block_messages", d.end->blockMessages},
                         {"end_set", d.end->endSet},
                         {"host_lost", d.end->hostLost},
                         {"device_dropped", d.end->deviceDropped},
                         {"reason", d.end->reason}};
  }
  // -1 means no line breaks or indentation, and false leaves non-ASCII text unescaped. The replace
  // handler puts a replacement character where a string, such as a host or device name, is not
  // valid UTF-8; the default handler would throw.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Problem ParseDescription(std::string_view text, Description& description, std::string& version) {
  std::optional<Json> object = ParseObject(text);
  if (!object) return Problem::kJson;
  if (Problem problem = CheckVersion(*object, version); problem != Problem::kNone) return problem;
  Description d;
  d.wireVersion = version;
  // The chain stops at the first field that fails. Channels must be read in this step, because the
  // calibration, mask and range checks below depend on them.
  if (!Text(*object, "source", d.source, kMaxSourceIdLength) || !IsSourceId(d.source) ||
      !StreamId(*object, "stream_id", d.streamId) || !Whole(*object, "revision", d.revision) ||
      !Text(*object, "host", d.host) || !Text(*object, "device", d.device) ||
      !Whole(*object, "device_index", d.deviceIndex) || !Flag(*object, "virtual_device", d.virtualDevice) ||
      !Text(*object, "library_version", d.libraryVersion) || !ChannelList(*object, "channels", d.channels) ||
      !Number(*object, "range_volts", d.rangeVolts) || !Numbers(*object, "ranges_volts", d.rangesVolts, kChannels) ||
      !Text(*object, "coupling", d.coupling) || !Number(*object, "requested_rate", d.requestedRate) ||
      !Number(*object, "sample_rate", d.sampleRate) || !Flag(*object, "counting", d.counting) ||
      !Whole(*object, "block_sets", d.blockSets) || !Whole(*object, "sets_per_slice", d.setsPerSlice) ||
      !Flag(*object, "streaming", d.streaming)) {
    return Problem::kJson;
  }
  auto calibration = object->find("calibration");
  auto clock = object->find("clock");
  if (calibration == object->end() || !calibration->is_object() || clock == object->end() || !clock->is_object() ||
      !ParseCalibration(*calibration, d.channels.size(), d.calibration) || !ParseClock(*clock, d.clock)) {
    return Problem::kJson;
  }
  // An absent end is fine, but one that is present must be complete: "end": null is refused, since
  // null is not an object.
  if (auto end = object->find("end"); end != object->end()) {
    StreamEnd parsedEnd;
    if (!end->is_object() || !Whole(*end, "block_messages", parsedEnd.blockMessages) ||
        !Whole(*end, "end_set", parsedEnd.endSet) || !Whole(*end, "host_lost", parsedEnd.hostLost) ||
        !Whole(*end, "device_dropped", parsedEnd.deviceDropped) ||
        !Text(*end, "reason", parsedEnd.reason, kMaxReasonLength) || parsedEnd.endSet < 0) {
      return Problem::kJson;
    }
    d.end = std::move(parsedEnd);
  }
  // The mask repeats what the channel list says, so the two must agree: channels [0, 2] need
  // channel_mask 5. A missing mask also answers kValue here.
  std::uint32_t mask = 0;
  if (!Whole(*object, "channel_mask", mask) || mask != d.ChannelMask()) return Problem::kValue;
  // One range is needed per channel. The rate test is written as a negation so that a NaN would
  // fail it too, and zero is refused for the rate, both set counts and the revision.
  if (d.rangesVolts.size() != d.channels.size() || !(d.sampleRate > 0.0) || d.blockSets == 0 ||
      d.blockSets > kMaxBlockSets || d.setsPerSlice == 0 || d.setsPerSlice > kMaxBlockSets || d.revision == 0) {
    return Problem::kValue;
  }
  description = std::move(d);
  return Problem::kNone;
}

std::string ToJson(const Hello& hello) {
  // Made an array explicitly, because a default Json is null: with no sources the text would then
  // carry null, which ParseHello refuses.
  Json sources = Json::array();
  for (const SourceSummary& s : hello.sources) {
    sources.push_back(Json{{"source", s.source},
                           {"stream_id", StreamIdText(s.streamId)},
                           {"streaming", s.streaming},
                           {"device", s.device},
                           {"channels", s.channels},
                           {"sample_rate", s.sampleRate},
                           {"next_sequence", s.nextSequence},
                           {"revision", s.revision}});
  }
  Json object{{"wire_version", hello.wireVersion},   {"server", hello.server},
              {"host", hello.host},                   {"publish_port", hello.publishPort},
              {"retain_seconds", hello.retainSeconds}, {"max_subscribers", hello.maxSubscribers},
              {"subscribers", hello.subscribers},     {"sources", sources}};
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Problem ParseHello(std::string_view text, Hello& hello, std::string& version) {
  std::optional<Json> object = ParseObject(text);
  if (!object) return Problem::kJson;
  if (Problem problem = CheckVersion(*object, version); problem != Problem::kNone) return problem;
  Hello parsed;
  parsed.wireVersion = version;
  if (!Text(*object, "server", parsed.server) || !Text(*object, "host", parsed.host) ||
      !Whole(*object, "publish_port", parsed.publishPort) || !Number(*object, "retain_seconds", parsed.retainSeconds) ||
      !Whole(*object, "max_subscribers", parsed.maxSubscribers) || !Whole(*object, "subscribers", parsed.subscribers)) {
    return Problem::kJson;
  }
  // The port is read as an int, so 0 or 65536 gets this far and answers kValue rather than kJson.
  if (parsed.publishPort < 1 || parsed.publishPort > 65535) return Problem::kValue;
  auto sources = object->find("sources");
  if (sources == object->end() || !sources->is_array() || sources->size() > 1024) return Problem::kJson;
  // One bad entry refuses the whole hello answer; entries read before it are in the local struct
  // and are dropped with it. An empty list is accepted.
  for (const Json& item : *sources) {
    SourceSummary s;
    if (!item.is_object() || !Text(item, "source", s.source, kMaxSourceIdLength) || !IsSourceId(s.source) ||
        !StreamId(item, "stream_id", s.streamId) || !Flag(item, "streaming", s.streaming) ||
        !Text(item, "device", s.device) || !ChannelList(item, "channels", s.channels) ||
        !Number(item, "sample_rate", s.sampleRate) || !Whole(item, "next_sequence", s.nextSequence) ||
        !Whole(item, "revision", s.revision)) {
      return Problem::kJson;
    }
    parsed.sources.push_back(std::move(s));
  }
  hello = std::move(parsed);
  return Problem::kNone;
}

// Writes only the fields that belong to the request's kind; the others are left out whatever the
// struct holds.
std::string ToJson(const Request& request) {
  Json object{{"request", RequestName(request.kind)}};
  switch (request.kind) {
    case RequestKind::kHello:
      object["wire_version"] = request.wireVersion;
      break;
    case RequestKind::kDescribe:
      object["source"] = request.source;
      break;
    case RequestKind::kRepair:
      object["source"] = request.source;
      object["stream_id"] = StreamIdText(request.streamId);
      object["first_sequence"] = request.firstSequence;
      object["count"] = request.count;
      break;
  }
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Problem ParseRequest(std::string_view text, Request& request) {
  // Requests have a smaller limit than the other texts, 4096 bytes instead of 65536.
  std::optional<Json> object = ParseObject(text, kMaxRequestLength);
  if (!object) return Problem::kJson;
  std::string kind;
  if (!Text(*object, "request", kind, 32)) return Problem::kJson;
  Request parsed;
  if (kind == "hello") {
    // The struct starts with this side's own version text. Without the clear, a hello whose
    // version is missing or too long would look as if the client had named this version.
    parsed.kind = RequestKind::kHello;
    // A client of another version still gets an answer that says which version this is.
    if (!Text(*object, "wire_version", parsed.wireVersion, 16)) parsed.wireVersion.clear();
  } else if (kind == "describe") {
    parsed.kind = RequestKind::kDescribe;
    if (!Text(*object, "source", parsed.source, kMaxSourceIdLength) || !IsSourceId(parsed.source)) {
      return Problem::kJson;
    }
  } else if (kind == "repair") {
    parsed.kind = RequestKind::kRepair;
    if (!Text(*object, "source", parsed.source, kMaxSourceIdLength) || !IsSourceId(parsed.source) ||
        !StreamId(*object, "stream_id", parsed.streamId) || !Whole(*object, "first_sequence", parsed.firstSequence) ||
        !Whole(*object, "count", parsed.count)) {
      return Problem::kJson;
    }
    // The upper limit of 2^62 leaves room to add the count: 2^62 + 1024 is far from overflowing 64
    // bits, signed or unsigned.
    if (parsed.count == 0 || parsed.count > kMaxRepairCount || parsed.firstSequence > (std::uint64_t{1} << 62)) {
      return Problem::kValue;
    }
  } else {
    return Problem::kJson;
  }
  request = std::move(parsed);
  return Problem::kNone;
}

std::string ToJson(const RepairDone& done) {
  Json object{{"source", done.source},   {"stream_id", StreamIdText(done.streamId)},
              {"first_sequence", done.firstSequence}, {"count", done.count},
              {"sent", done.sent},       {"gone", done.gone},
              {"unknown", done.unknown}};
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Problem ParseRepairDone(std::string_view text, RepairDone& done) {
  std::optional<Json> object = ParseObject(text);
  if (!object) return Problem::kJson;
  RepairDone parsed;
  if (!Text(*object, "source", parsed.source, kMaxSourceIdLength) || !StreamId(*object, "stream_id", parsed.streamId) ||
      !Whole(*object, "first_sequence", parsed.firstSequence) || !Whole(*object, "count", parsed.count) ||
      !Whole(*object, "sent", parsed.sent) || !Whole(*object, "gone", parsed.gone) ||
      !Whole(*object, "unknown", parsed.unknown)) {
    return Problem::kJson;
  }
  // Each message asked for is counted once as sent, gone or unknown, so 7 + 2 + 1 must come with a
  // count of 10. The sum is made in 64 bits because in 32 bits 4294967295 + 1 + 10 would wrap to
  // 10 and pass.
  if (parsed.count > kMaxRepairCount || std::uint64_t{parsed.sent} + parsed.gone + parsed.unknown != parsed.count) {
    return Problem::kValue;
  }
  done = std::move(parsed);
  return Problem::kNone;
}

std::string ToJson(const ErrorAnswer& error) {
  Json object{{"error", error.error}, {"request", error.request}, {"detail", error.detail}};
  if (error.retryMs) object["retry_ms"] = *error.retryMs;
  // The range goes into the top-level object beside the error, not into an object of its own, and
  // ParseError looks for it there.
  if (error.repair) {
    object["source"] = error.repair->source;
    object["stream_id"] = StreamIdText(error.repair->streamId);
    object["first_sequence"] = error.repair->firstSequence;
    object["count"] = error.repair->count;
  }
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// More lenient than the other parsers: only the error text is required. The results of the two
// Text calls for request and detail are ignored on purpose, since a failed read leaves the field
// empty.
Problem ParseError(std::string_view text, ErrorAnswer& error) {
  std::optional<Json> object = ParseObject(text);
  if (!object) return Problem::kJson;
  ErrorAnswer parsed;
  if (!Text(*object, "error", parsed.error, 64)) return Problem::kJson;
  Text(*object, "request", parsed.request, 32);
  Text(*object, "detail", parsed.detail);
  std::uint32_t retry = 0;
  if (Whole(*object, "retry_ms", retry)) parsed.retryMs = retry;
  // The range is read into its own struct and taken over only when all four fields are good, so a
  // partial range leaves repair empty and the error is still accepted.
  RepairAskRange range;
  if (Text(*object, "source", range.source, kMaxSourceIdLength) && StreamId(*object, "stream_id", range.streamId) &&
      Whole(*object, "first_sequence", range.firstSequence) && Whole(*object, "count", range.count) &&
      range.count <= kMaxRepairCount) {
    parsed.repair = range;
  }
  error = std::move(parsed);
  return Problem::kNone;
}

}  // namespace orvex::net
