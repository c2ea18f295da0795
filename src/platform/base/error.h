// The program's one error type: a failure number, a source and a description.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "platform/base/failure_codes.h"

namespace rd {

class Error : public std::exception {
public:
    Error(std::int32_t number, std::wstring source = {}, std::wstring description = {});

    std::int32_t Number() const noexcept { return number_; }
    const std::wstring& Source() const noexcept { return source_; }
    const std::wstring& Description() const noexcept { return description_; }
    // The number in hex and the description, each character beyond ASCII as '?'.
    const char* what() const noexcept override { return what_.c_str(); }

private:
    std::int32_t number_;
    std::wstring source_;
    std::wstring description_;
    std::string what_;
};

// A call to another program abandoned after its time limit, or not made because an earlier
// one was.
inline Error CallTimedOutError() {
    return Error(kCallTimedOut, L"RestartDomivane", L"The server did not answer in time");
}

// A call on a reference that holds nothing is an error, as it is for a late-bound call.
template <class Pointer>
auto& Require(const Pointer& reference) {
    if (!reference) throw Error(kObjectRequired, L"RestartDomivane", L"Object required");
    return *reference;
}

}  // namespace rd
