// The JSON part of the wire format (docs/network.md): descriptions, requests, the hello answer,
// the end of a repair answer and errors. Every parser takes hostile text: it answers a Problem
// and leaves its output alone unless the whole object fits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire.h"

namespace orvex::net {

struct CalibrationFacts {
  bool performed = false;
  std::optional<int> result;   // CalibrateAi's answer, when performed
  std::vector<double> gain;    // per channel in column order, as the library applies them
  std::vector<double> offset;
};

// How a stream ended, as its last description tells it.
struct StreamEnd {
  std::uint64_t blockMessages = 0;
  std::int64_t endSet = 0;
  std::uint64_t hostLost = 0;
  std::uint64_t deviceDropped = 0;
  std::string reason;
};

struct Description {
  std::string wireVersion = WireVersionText();
  std::string source;
  std::uint64_t streamId = 0;
  std::uint64_t revision = 1;
  std::string host;
  std::string device;
  int deviceIndex = 0;
  bool virtualDevice = false;
  std::string libraryVersion;
  std::vector<int> channels;           // ascending
  double rangeVolts = 10.0;
  std::vector<double> rangesVolts;     // per channel in column order
  std::string coupling = "dc";
  double requestedRate = 0.0;
  double sampleRate = 0.0;
  CalibrationFacts calibration;
  bool counting = false;
  std::uint32_t blockSets = 1;
  std::uint32_t setsPerSlice = 1;
  bool streaming = true;
  std::optional<StreamEnd> end;  // once the stream ended
  ClockState clock;

  std::uint32_t ChannelMask() const;
};

struct SourceSummary {
  std::string source;
  std::uint64_t streamId = 0;
  bool streaming = false;
  std::string device;
  std::vector<int> channels;
  double sampleRate = 0.0;
  std::uint64_t nextSequence = 0;
  std::uint64_t revision = 0;
};

struct Hello {
  std::string wireVersion = WireVersionText();
  std::string server;
  std::string host;
  int publishPort = 0;
  double retainSeconds = 0.0;
  int maxSubscribers = 0;
  int subscribers = 0;
  std::vector<SourceSummary> sources;
};

enum class RequestKind { kHello, kDescribe, kRepair };

struct Request {
  RequestKind kind = RequestKind::kHello;
  std::string wireVersion = WireVersionText();  // of hello
  std::string source;                           // of describe and repair
  std::uint64_t streamId = 0;                   // of repair
  std::uint64_t firstSequence = 0;
  std::uint32_t count = 0;
};

struct RepairDone {
  std::string source;
  std::uint64_t streamId = 0;
  std::uint64_t firstSequence = 0;
  std::uint32_t count = 0;
  std::uint32_t sent = 0;
  std::uint32_t gone = 0;
  std::uint32_t unknown = 0;
};

struct RepairAskRange {
  std::string source;
  std::uint64_t streamId = 0;
  std::uint64_t firstSequence = 0;
  std::uint32_t count = 0;
};

struct ErrorAnswer {
  std::string error;    // "bad request", "unknown source", "busy", "stream ended"
  std::string request;  // the request's kind, when it had one
  std::string detail;
  std::optional<std::uint32_t> retryMs;
  // Of a repair request: what it asked for.
  std::optional<RepairAskRange> repair;
};

std::string ToJson(const Description& description);
std::string ToJson(const Hello& hello);
std::string ToJson(const Request& request);
std::string ToJson(const RepairDone& done);
std::string ToJson(const ErrorAnswer& error);

// The major version of a "MAJOR.MINOR" text, if it is one.
std::optional<int> MajorOf(std::string_view version);

// kOtherMajor when the object's wire_version has another major version (it is then in
// `version`); kJson when the text is not such an object.
Problem ParseDescription(std::string_view json, Description& description, std::string& version);
Problem ParseHello(std::string_view json, Hello& hello, std::string& version);
Problem ParseRequest(std::string_view json, Request& request);
Problem ParseRepairDone(std::string_view json, RepairDone& done);
Problem ParseError(std::string_view json, ErrorAnswer& error);

}  // namespace orvex::net
