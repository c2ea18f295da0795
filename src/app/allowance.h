// Reading the allowance, in minutes, from the argument text.
#pragma once

#include <cstdint>
#include <string>

namespace rd {

// Numeric by the user locale's conventions: blanks around, an optional sign, digits with at
// most one decimal separator (the locale's) and at least one digit, an optional exponent.
bool IsNumericArgument(const std::wstring& text, const std::wstring& decimalSeparator);

// The number at the start of the text: blanks, tabs and line feeds are skipped anywhere, and
// the decimal separator is the one the numeric test accepted (the user locale's); 0 when the
// text begins with no number.
double LeadingValue(const std::wstring& text, const std::wstring& decimalSeparator);

// Minutes times 60, half to even, saturated to the signed 16-bit range.
std::int16_t CheckCount(double minutes);

}  // namespace rd
