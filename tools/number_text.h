// Numbers as text without streams or locales: std::to_chars into a caller's buffer or a string.
#pragma once

#include <cstdint>
#include <string>

namespace orvex::tool {

// Longest text any of the functions below writes.
inline constexpr int kMaxNumberText = 40;

// The shortest text that reads back as the same float, in plain decimals from 1e-4 to 1e15
// ("0.5", "100000") and with an exponent outside ("-1.25e-05"). Returns the end.
char* AppendShortest(char* out, float value);
// The shortest text that reads back as the same double.
char* AppendShortest(char* out, double value);
// Fixed notation with `decimals` digits after the point ("0.000125").
char* AppendFixed(char* out, double value, int decimals);
char* AppendInteger(char* out, std::int64_t value);

std::string ShortestText(float value);
std::string ShortestText(double value);
std::string FixedText(double value, int decimals);
std::string IntegerText(std::int64_t value);
// Thousands separated by commas, as people read counts ("1,660,000").
std::string GroupedText(std::int64_t value);

}  // namespace orvex::tool
