#include "platform/base/variant.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace rd {

double RoundHalfEven(double x) {
    // nearbyint rounds to even under the default rounding mode, which nothing here changes.
    return std::nearbyint(x);
}

namespace {

template <class Int>
Int NarrowNumber(const Variant& v) {
    double d = 0;
    const auto& value = v.value();
    if (std::holds_alternative<std::monostate>(value)) return 0;
    if (auto p = std::get_if<std::int16_t>(&value)) d = *p;
    else if (auto p32 = std::get_if<std::int32_t>(&value)) d = *p32;
    else if (auto pb = std::get_if<VariantBool>(&value)) d = pb->value;
    else if (auto pd = std::get_if<double>(&value)) {
        if (!std::isfinite(*pd)) throw Error(kOverflow);
        d = RoundHalfEven(*pd);
    } else {
        throw Error(kTypeMismatch);
    }
    if (d < std::numeric_limits<Int>::min() || d > std::numeric_limits<Int>::max())
        throw Error(kOverflow);
    return static_cast<Int>(d);
}

}  // namespace

std::int16_t ToInt16(const Variant& v) { return NarrowNumber<std::int16_t>(v); }
std::int32_t ToInt32(const Variant& v) { return NarrowNumber<std::int32_t>(v); }

std::wstring ToText(const Variant& v) {
    const auto& value = v.value();
    if (std::holds_alternative<std::monostate>(value)) return {};
    if (auto s = std::get_if<std::wstring>(&value)) return *s;
    if (auto p = std::get_if<std::int16_t>(&value)) return std::to_wstring(*p);
    if (auto p32 = std::get_if<std::int32_t>(&value)) return std::to_wstring(*p32);
    if (auto pb = std::get_if<VariantBool>(&value)) return pb->value ? L"True" : L"False";
    if (auto pd = std::get_if<double>(&value)) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.15g", *pd);
        return std::wstring(buffer, buffer + std::char_traits<char>::length(buffer));
    }
    throw Error(kTypeMismatch);
}

bool EqualsNumber(const Variant& v, double number) {
    const auto& value = v.value();
    if (std::holds_alternative<std::monostate>(value)) return number == 0;
    if (auto p = std::get_if<std::int16_t>(&value)) return *p == number;
    if (auto p32 = std::get_if<std::int32_t>(&value)) return *p32 == number;
    if (auto pb = std::get_if<VariantBool>(&value)) return pb->value == number;
    if (auto pd = std::get_if<double>(&value)) return *pd == number;
    return false;
}

}  // namespace rd
