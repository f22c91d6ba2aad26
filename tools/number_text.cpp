#include "number_text.h"

#include <charconv>

namespace orvex::tool {

char* AppendShortest(char* out, float value) {
  return std::to_chars(out, out + kMaxNumberText, value).ptr;
}

char* AppendShortest(char* out, double value) {
  return std::to_chars(out, out + kMaxNumberText, value).ptr;
}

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
  for (std::size_t cut = digits.size(); cut > firstDigit + 3; cut -= 3) {
    digits.insert(cut - 3, 1, ',');
  }
  return digits;
}

}  // namespace orvex::tool
