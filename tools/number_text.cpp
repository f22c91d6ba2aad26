/*
 * Formats floats, doubles and integers with std::to_chars, so no locale changes the digits. The
 * Append functions write at the caller's pointer and return the new end, with no terminating zero;
 * each assumes kMaxNumberText bytes are free there. The Text functions run the same code on a
 * stack buffer and return a string.
 */
#include "number_text.h"

#include <charconv>

namespace orvex::tool {

namespace {

// Plain decimals where people read them without effort ("100000", not the shorter "1e+05");
// an exponent only for the very small and the very large.
template <typename Number>
char* AppendShortestNumber(char* out, Number value) {
  const Number magnitude = value < 0 ? -value : value;
  // NaN and infinity fail both comparisons and take the general form, which spells them as words.
  const bool plain = magnitude == 0 || (magnitude >= Number(1e-4) && magnitude < Number(1e15));
  if (plain) return std::to_chars(out, out + kMaxNumberText, value, std::chars_format::fixed).ptr;
  return std::to_chars(out, out + kMaxNumberText, value).ptr;
}

}  // namespace

char* AppendShortest(char* out, float value) { return AppendShortestNumber(out, value); }

char* AppendShortest(char* out, double value) { return AppendShortestNumber(out, value); }

char* AppendFixed(char* out, double value, int decimals) {
  auto result = std::to_chars(out, out + kMaxNumberText, value, std::chars_format::fixed, decimals);
  if (result.ec != std::errc{}) {  // too large for fixed notation in the buffer
    return AppendShortest(out, value);
  }
  return result.ptr;
}

char* AppendInteger(char* out, std::int64_t value) {
  return std::to_chars(out, out + kMaxNumberText, value).ptr;
}

namespace {

template <typename Append>
std::string TextOf(Append append) {
  char buffer[kMaxNumberText];
  // The returned end gives the length.
  return std::string(buffer, append(buffer));
}

}  // namespace

std::string ShortestText(float value) {
  return TextOf([&](char* out) { return AppendShortest(out, value); });
}

std::string ShortestText(double value) {
  return TextOf([&](char* out) { return AppendShortest(out, value); });
}

std::string FixedText(double value, int decimals) {
  return TextOf([&](char* out) { return AppendFixed(out, value, decimals); });
}

std::string IntegerText(std::int64_t value) {
  return TextOf([&](char* out) { return AppendInteger(out, value); });
}

std::string GroupedText(std::int64_t value) {
  std::string digits = IntegerText(value);
  std::size_t firstDigit = digits.starts_with('-') ? 1 : 0;
  // Working from the right keeps the positions still to visit valid: "-1660000" has cut 8, then 5,
  // giving "-1660,000" and "-1,660,000". The sign is not counted, so "-100000" gets one comma.
  for (std::size_t cut = digits.size(); cut > firstDigit + 3; cut -= 3) {
    digits.insert(cut - 3, 1, ',');
  }
  return digits;
}

}  // namespace orvex::tool
