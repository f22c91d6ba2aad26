// How many sample sets a recording holds, and the most any recording may: counts are 64-bit
// signed wherever they are stored (files, side files, Python), so 2^63 - 1 at most.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace orvex::tool {

inline constexpr std::uint64_t kMaxSets = std::numeric_limits<std::int64_t>::max();

// round(rate x seconds) for a recording of `seconds` at `rate` sets per second; empty, with
// `problem` saying why in the words of an argument check, when that is not 1 to kMaxSets sets.
std::optional<std::uint64_t> SetsForDuration(double seconds, double rate, std::string& problem);

// A count of sets as typed: 1 to kMaxSets, digits only. Empty, with `problem`, otherwise.
std::optional<std::uint64_t> ParseSetCount(const std::string& text, std::string& problem);

}  // namespace orvex::tool
