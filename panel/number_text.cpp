#include "number_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <locale.h>
#include <stdlib.h>

namespace orvex_panel {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the decimal number that starts text (0 when none does). The number needs at least one
// digit before or after the point; an exponent counts only with a digit after its sign.
std::size_t decimalNumberLength(std::string_view text) {
  std::size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  std::size_t digits = 0;
  while (pos < text.size() && isDigit(text[pos])) ++pos, ++digits;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && isDigit(text[pos])) ++pos, ++digits;
  }
  if (digits == 0) return 0;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    std::size_t exponent = pos + 1;
    if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
    if (exponent < text.size() && isDigit(text[exponent])) {
      pos = exponent;
      while (pos < text.size() && isDigit(text[pos])) ++pos;
    }
  }
  return pos;
}

// The extent is already checked, so strtod sees a plain decimal number; the C locale keeps the
// point a full stop, and strtod gives an infinity on overflow and 0 on underflow.
double parseDecimal(std::string_view number) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string copy(number);
  return strtod_l(copy.c_str(), nullptr, cLocale);
}

}  // namespace

double leadingNumber(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return 0.0;
  text.remove_prefix(start);
  const std::size_t length = decimalNumberLength(text);
  return length == 0 ? 0.0 : parseDecimal(text.substr(0, length));
}

float toFloat(double value) {
  if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) {
    const float infinity = std::numeric_limits<float>::infinity();
    return value > 0 ? infinity : -infinity;
  }
  return static_cast<float>(value);
}

std::string doubleText(double value) {
  if (value == 0.0) return "0";  // also -0.0
  // Like printf's %.15g in the C locale: 15 significant digits, trailing zeros dropped, which is
  // the shortest text that reads back as the 15-digit rounding (15-digit decimals survive a
  // round trip through double, so no shorter text reads back the same).
  std::array<char, 32> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::general, 15);
  return std::string(buffer.data(), result.ptr);
}

}  // namespace orvex_panel
