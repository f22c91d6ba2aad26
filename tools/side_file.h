// FILE.json beside a WAV, FLAC or raw recording: what the samples are and how the recording
// went, the facts the format cannot hold itself. Written when the first set arrives
// (complete: false), again at a flush after gaps or clipping were added, and when the recording
// ends; each time into a new file that then
// replaces the old one, so a reader (or a recording cut short) always finds one whole object.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sample_writer.h"

namespace orvex::tool {

struct SideFileState {
  std::string format;       // how the samples are stored
  std::vector<double> scale;  // volts per stored unit, per column (empty: 1)
  std::vector<Gap> gaps;
  // The timeline's tables (null: none).
  const std::vector<TimeRow>* timeRows = nullptr;
  const std::vector<Segment>* segments = nullptr;
  const std::vector<ClockRow>* clockRows = nullptr;
  std::vector<double> measured;  // per RecordingInfo::measuredFacts, NaN not measured
  std::vector<std::uint64_t> clipped;       // per column; empty: clipping not counted
  std::vector<std::int64_t> firstClipped;   // per column, -1 none
  ClockSteps clockSteps;
  std::uint64_t setsWritten = 0;
  bool complete = false;
  std::string end;          // how the recording ended; empty while it runs
};

// The side file's text.
std::string SideFileText(const RecordingInfo& info, const SideFileState& state);

// Writes `text` into a fresh working file and renames it to `path`, replacing an existing file
// only with `replace`; throws std::system_error naming `path` on failure, leaving the previous
// version in place.
void ReplaceFile(const std::string& path, const std::string& text, bool replace);

// "2024-05-01T12:00:00.123456Z".
std::string IsoTime(std::chrono::system_clock::time_point when);
// Nanoseconds since 1970.
std::int64_t EpochNanoseconds(std::chrono::system_clock::time_point when);
// A JSON string literal.
std::string JsonString(const std::string& text);
// A stream id as the files write it: 16 hex digits.
std::string StreamIdHex(std::uint64_t streamId);

}  // namespace orvex::tool
