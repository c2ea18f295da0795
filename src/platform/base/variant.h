// The automation tagged value, as far as this program needs it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "platform/base/error.h"

namespace rd {

class AutomationObject;

// Truth value: True is all bits set.
using TruthValue = std::int16_t;
constexpr TruthValue kTrue = -1;
constexpr TruthValue kFalse = 0;

struct VariantBool {
    TruthValue value = kFalse;
    bool operator==(const VariantBool&) const = default;
};

class Variant {
public:
    using Object = std::shared_ptr<AutomationObject>;
    using Value = std::variant<std::monostate, std::int16_t, std::int32_t, double, VariantBool,
                               std::wstring, Object>;

    Variant() = default;
    Variant(std::int16_t v) : value_(v) {}
    Variant(std::int32_t v) : value_(v) {}
    Variant(double v) : value_(v) {}
    Variant(VariantBool v) : value_(v) {}
    Variant(std::wstring v) : value_(std::move(v)) {}
    Variant(const wchar_t* v) : value_(std::wstring(v)) {}
    Variant(Object v) : value_(std::move(v)) {}

    const Value& value() const { return value_; }
    bool IsEmpty() const { return std::holds_alternative<std::monostate>(value_); }
    template <class T> bool Holds() const { return std::holds_alternative<T>(value_); }
    template <class T> const T& Get() const { return std::get<T>(value_); }

private:
    Value value_;
};

// Conversions as a late-bound caller does them; each raises Error on a value that does not fit.
std::wstring ToText(const Variant& v);
std::int16_t ToInt16(const Variant& v);
std::int32_t ToInt32(const Variant& v);
// Numeric comparison whatever the integer width; false for a value that is no number.
bool EqualsNumber(const Variant& v, double number);
// Half to even, as the automation conversions round.
double RoundHalfEven(double x);

}  // namespace rd
