#include "number_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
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

// Digits in scientific form ("d.ddde+XX") with `significant` digits.
std::string scientific(double value, int significant) {
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::scientific, significant - 1);
  return std::string(buffer.data(), result.ptr);
}

double parsed(const std::string& text) {
  double value = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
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
  if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");

  const double rounded = parsed(scientific(value, 15));
  std::string digits;
  for (int significant = 1; significant <= 15; ++significant) {
    digits = scientific(value, significant);
    if (parsed(digits) == rounded) break;
  }
  const std::size_t e = digits.find('e');
  const int exponent = std::atoi(digits.c_str() + e + 1);
  if (exponent < -4 || exponent >= 15) return digits;

  const bool hasPoint = digits.find('.') != std::string::npos;
  const int significant = static_cast<int>(e) - (digits[0] == '-' ? 1 : 0) - (hasPoint ? 1 : 0);
  const int decimals = significant - 1 - exponent;
  std::array<char, 400> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::fixed, decimals > 0 ? decimals : 0);
  return std::string(buffer.data(), result.ptr);
}

}  // namespace orvex_panel
