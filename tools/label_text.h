// Texts users give a recording to keep: channel names and units, metadata keys and values, the
// comment. Every file format stores them as they are (HDF5 as UTF-8 strings, side files as JSON
// strings, CSV in `#` lines), so they are checked for what every one of them holds: valid UTF-8
// without control characters (a line end would end a CSV comment line), of a bounded length.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvex::tool {

// What is wrong with `text` as a label of at most `maxBytes` bytes that holds none of the
// characters in `forbidden` (nor control characters, nor invalid UTF-8) and is not empty; empty
// when nothing is.
std::string LabelProblem(std::string_view text, std::size_t maxBytes, std::string_view forbidden = {});

// `--meta KEY=VALUE`: KEY is a letter or `_` and then letters, digits, `_` and `.` (at most 64),
// VALUE any label of at most 4,096 bytes (it may be empty). Empty, with `problem`, otherwise.
std::optional<std::pair<std::string, std::string>> ParseMetaPair(std::string_view text, std::string& problem);

// The longest `--comment`.
inline constexpr std::size_t kMaxCommentBytes = 16384;

}  // namespace orvex::tool
