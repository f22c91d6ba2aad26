// FILE.json beside a raw recording: what the samples are and how the recording went, for the
// facts the format cannot hold itself. Written when the recording starts (complete: false) and
// again when it ends; each time into a new file that then replaces the old one, so a reader (or
// a recording cut short) always finds one whole JSON object.
#pragma once

#include <cstdint>
#include <string>

#include "sample_writer.h"

namespace orvex::tool {

struct SideFileState {
  std::uint64_t setsWritten = 0;
  bool complete = false;
  std::string end;  // how the recording ended; empty while it runs
};

// The side file's text. `format` says how the samples are stored.
std::string SideFileText(const RecordingInfo& info, const std::string& format, const SideFileState& state);

// Replaces `path` by `text`; throws std::system_error naming `path` on failure, leaving the
// previous version in place.
void ReplaceFile(const std::string& path, const std::string& text);

// "2024-05-01T12:00:00.123Z".
std::string IsoTime(std::chrono::system_clock::time_point when);
// A JSON string literal.
std::string JsonString(const std::string& text);

}  // namespace orvex::tool
