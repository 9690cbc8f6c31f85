// Number formats used in the program's messages: fixed decimals with optional
// thousands separators and sign, the shortest general form ("g"), and
// percentages of fractions (".0%"). Rounding is that of correctly rounded
// decimal output (glibc's printf), halves of exact values going to even.
#pragma once

#include <string>

namespace quelm::pyfmt {

// {v:.Nf}, {v:,.Nf}, {v:+.Nf}
std::string fixed(double v, int decimals, bool thousands = false, bool plus = false);
// {v:g}: six significant digits, trailing zeros dropped (3.0 -> "3", 2.5 -> "2.5").
std::string g(double v);
// {v:.Np}%: the fraction v as a percentage with N decimals (0.42 -> "42%").
std::string percent(double v, int decimals = 0);
// Thousands separators for a whole number given as text ("1234567" -> "1,234,567").
std::string group_thousands(const std::string& digits);
// Left/right padding to a width, counting UTF-8 code points.
std::string ljust(const std::string& s, size_t width);
std::string rjust(const std::string& s, size_t width);
size_t display_width(const std::string& s);

}  // namespace quelm::pyfmt
