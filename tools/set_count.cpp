/*
 * Turns a duration or a typed number into a count of sample sets from 1 to kMaxSets. Both
 * functions return the count, or an empty optional after writing the reason to `problem`. On
 * success `problem` is left untouched, so it has meaning only after a refusal.
 */
#include "set_count.h"

#include <charconv>
#include <cmath>

#include "number_text.h"

namespace orvex::tool {

namespace {

// 2^63 as a double: every double below it converts to a count that fits.
constexpr double kTooManySets = 9223372036854775808.0;

}  // namespace

std::optional<std::uint64_t> SetsForDuration(double seconds, double rate, std::string& problem) {
  if (!std::isfinite(seconds) || seconds <= 0.0) {
    problem = "allows a number above 0";
    return std::nullopt;
  }
  const double sets = std::round(rate * seconds);
  const std::string asked = ShortestText(seconds) + " s at " + ShortestText(rate) + " S/s";
  if (sets < 1.0) {
    problem = asked + " is less than one sample set";
    return std::nullopt;
  }
  // Negated so that a NaN product, which passes the test above, is refused too. The limit is 2^63
  // itself because kMaxSets has no exact double.
  if (!(sets < kTooManySets)) {
    problem = asked + " is more than " + GroupedText(static_cast<std::int64_t>(kMaxSets)) +
              " sets, the most a recording counts; allows at most " +
              ShortestText(std::floor(static_cast<double>(kMaxSets) / rate)) + " s at this rate";
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(sets);
}

std::optional<std::uint64_t> ParseSetCount(const std::string& text, std::string& problem) {
  std::uint64_t sets = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, sets);
  // Parsing stops at the first character that is not a digit, so "12x" leaves `stop` short of
  // `end`.
  if (text.empty() || stop != end || error != std::errc{} || sets == 0 || sets > kMaxSets) {
    problem = "allows a whole number from 1 to " + IntegerText(static_cast<std::int64_t>(kMaxSets));
    return std::nullopt;
  }
  return sets;
}

}  // namespace orvex::tool
