// Numbers to text and back, as the panel's boxes show and read them. Both directions use a full
// stop as the decimal point whatever the locale, so a value the panel shows reads back unchanged.
#pragma once

#include <string>
#include <string_view>

namespace orvex_panel {

// The longest decimal number at the start of `text` after leading blanks (spaces and tabs): an
// optional sign, digits with an optional '.', an optional exponent ("1.5e3"). Text that does not
// start with a number gives 0; "1.5 V" gives 1.5, "1,5" gives 1. A number too large for a double
// gives an infinity of its sign.
double leadingNumber(std::string_view text);

// The value as a float; a magnitude beyond float's range becomes an infinity of its sign (a plain
// conversion would be undefined there).
float toFloat(double value);

// The default text of a double: the shortest text that reads back as the value rounded to 15
// significant digits, fixed-point unless the decimal exponent is below -4 or 15 and above
// (then "1.5e+20"); no group separators; zero shows as "0". So 1.5 shows "1.5", 50000 "50000",
// 0.1 + 0.2 "0.3" and 1/3 "0.333333333333333".
std::string doubleText(double value);

}  // namespace orvex_panel
