#include "platform/base/error.h"

#include <cstdio>

namespace rd {

Error::Error(std::int32_t number, std::wstring source, std::wstring description)
    : number_(number), source_(std::move(source)), description_(std::move(description)) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(static_cast<std::uint32_t>(number_)));
    what_ = hex;
    if (!description_.empty()) {
        what_ += ' ';
        for (const wchar_t c : description_) what_ += (c > 0 && c < 0x80) ? static_cast<char>(c) : '?';
    }
}

}  // namespace rd
