// The program's one error type: a failure number, a source and a description.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace rd {

class Error : public std::exception {
public:
    Error(std::int32_t number, std::wstring source = {}, std::wstring description = {})
        : number_(number), source_(std::move(source)), description_(std::move(description)) {}

    std::int32_t Number() const noexcept { return number_; }
    const std::wstring& Source() const noexcept { return source_; }
    const std::wstring& Description() const noexcept { return description_; }
    const char* what() const noexcept override { return "RestartDomivane error"; }

private:
    std::int32_t number_;
    std::wstring source_;
    std::wstring description_;
};

// Failure numbers the program raises itself.
constexpr std::int32_t kTypeMismatch = static_cast<std::int32_t>(0x80020005u);  // DISP_E_TYPEMISMATCH
constexpr std::int32_t kOverflow = static_cast<std::int32_t>(0x8002000Au);      // DISP_E_OVERFLOW
constexpr std::int32_t kObjectRequired = static_cast<std::int32_t>(0x800A01A8u); // no object to call
constexpr std::int32_t kOutOfMemory = static_cast<std::int32_t>(0x8007000Eu);   // E_OUTOFMEMORY
constexpr std::int32_t kCallTimedOut = static_cast<std::int32_t>(0x8001011Fu);  // RPC_E_TIMEOUT

// The failure number of a system error code: 0x80070000 with its low 16 bits; 0 stays 0.
inline std::int32_t HResultFromWin32(std::uint32_t code) {
    if (code == 0) return 0;
    return static_cast<std::int32_t>(0x80070000u | (code & 0xFFFFu));
}

// The same for a call that failed: one that the system gives no code for must still read as
// a failure.
inline std::int32_t FailureFromSystemError(std::uint32_t code) {
    return code == 0 ? kOutOfMemory : HResultFromWin32(code);
}

// A call to another program abandoned after its time limit, or not made because an earlier
// one was.
inline Error CallTimedOutError() {
    return Error(kCallTimedOut, L"RestartDomivane", L"The server did not answer in time");
}

}  // namespace rd
