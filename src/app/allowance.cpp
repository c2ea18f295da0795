#include "app/allowance.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "platform/base/variant.h"

namespace rd {

namespace {

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

}  // namespace

bool IsNumericArgument(const std::wstring& text, const std::wstring& decimalSeparator) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    const std::wstring_view s(text.data() + begin, end - begin);

    std::size_t i = 0;
    if (i < s.size() && (s[i] == L'+' || s[i] == L'-')) ++i;
    bool digits = false, separator = false;
    while (i < s.size()) {
        if (IsDigit(s[i])) {
            digits = true;
            ++i;
        } else if (!separator && !decimalSeparator.empty() &&
                   s.substr(i, decimalSeparator.size()) == decimalSeparator) {
            separator = true;
            i += decimalSeparator.size();
        } else {
            break;
        }
    }
    if (!digits) return false;
    if (i < s.size() && (s[i] == L'e' || s[i] == L'E')) {
        ++i;
        if (i < s.size() && (s[i] == L'+' || s[i] == L'-')) ++i;
        const std::size_t exponentStart = i;
        while (i < s.size() && IsDigit(s[i])) ++i;
        if (i == exponentStart) return false;
    }
    return i == s.size();
}

double LeadingValue(const std::wstring& text, const std::wstring& decimalSeparator) {
    std::wstring spaceless;
    for (wchar_t c : text)
        if (c != L' ' && c != L'\t' && c != L'\n') spaceless += c;
    // The locale's separator becomes the full stop that the conversion below reads; a full
    // stop of the text is then no separator, as it was not for the numeric test.
    std::string compact;
    const std::wstring separator = decimalSeparator.empty() ? L"." : decimalSeparator;
    for (std::size_t i = 0; i < spaceless.size();) {
        if (spaceless.compare(i, separator.size(), separator) == 0) {
            compact += '.';
            i += separator.size();
            continue;
        }
        const wchar_t c = spaceless[i++];
        compact += (c > 0 && c < 0x80 && c != L'.') ? static_cast<char>(c) : '\x01';
    }
    // Take the longest prefix that reads as a number; the conversion below then has nothing
    // to stop at.
    std::size_t i = 0;
    if (i < compact.size() && (compact[i] == '+' || compact[i] == '-')) ++i;
    bool digits = false;
    while (i < compact.size() && std::isdigit(static_cast<unsigned char>(compact[i]))) { ++i; digits = true; }
    if (i < compact.size() && compact[i] == '.') {
        ++i;
        while (i < compact.size() && std::isdigit(static_cast<unsigned char>(compact[i]))) { ++i; digits = true; }
    }
    if (!digits) return 0.0;
    std::size_t numberEnd = i;
    if (i < compact.size() && (compact[i] == 'e' || compact[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < compact.size() && (compact[j] == '+' || compact[j] == '-')) ++j;
        const std::size_t exponentStart = j;
        while (j < compact.size() && std::isdigit(static_cast<unsigned char>(compact[j]))) ++j;
        if (j > exponentStart) numberEnd = j;
    }
    // The program never changes the C locale, so the full stop is strtod's decimal point.
    return std::strtod(compact.substr(0, numberEnd).c_str(), nullptr);
}

std::int16_t CheckCount(double minutes) {
    const double product = minutes * 60.0;
    if (std::isnan(product)) return 0;
    const double rounded = RoundHalfEven(product);
    if (rounded >= std::numeric_limits<std::int16_t>::max()) return std::numeric_limits<std::int16_t>::max();
    if (rounded <= std::numeric_limits<std::int16_t>::min()) return std::numeric_limits<std::int16_t>::min();
    return static_cast<std::int16_t>(rounded);
}

}  // namespace rd
