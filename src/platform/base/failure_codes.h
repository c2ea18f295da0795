// The failure numbers the program raises or recognises, and the one conversion of system error
// codes into them. Numbers have the failure form: the top bit set.
#pragma once

#include <cstdint>

namespace rd {

constexpr std::int32_t kTypeMismatch = static_cast<std::int32_t>(0x80020005u);   // DISP_E_TYPEMISMATCH
constexpr std::int32_t kUnknownName = static_cast<std::int32_t>(0x80020006u);    // DISP_E_UNKNOWNNAME
constexpr std::int32_t kOverflow = static_cast<std::int32_t>(0x8002000Au);       // DISP_E_OVERFLOW
constexpr std::int32_t kObjectRequired = static_cast<std::int32_t>(0x800A01A8u); // no object to call
constexpr std::int32_t kOutOfMemory = static_cast<std::int32_t>(0x8007000Eu);    // E_OUTOFMEMORY
constexpr std::int32_t kCallTimedOut = static_cast<std::int32_t>(0x8001011Fu);   // RPC_E_TIMEOUT
constexpr std::int32_t kDisconnected = static_cast<std::int32_t>(0x80010108u);   // RPC_E_DISCONNECTED
// A server busy in a long operation turns calls away without running them.
constexpr std::int32_t kServerBusy = static_cast<std::int32_t>(0x8001010Au);     // RPC_E_SERVERCALL_RETRYLATER
constexpr std::int32_t kCallRejected = static_cast<std::int32_t>(0x80010001u);   // RPC_E_CALL_REJECTED
constexpr std::int32_t kClassNotRegistered = static_cast<std::int32_t>(0x80040154u); // REGDB_E_CLASSNOTREG
constexpr std::int32_t kClassStringError = static_cast<std::int32_t>(0x800401F3u); // CO_E_CLASSSTRING
constexpr std::int32_t kBadMoniker = static_cast<std::int32_t>(0x800401E4u);     // MK_E_SYNTAX
constexpr std::int32_t kWmiInvalidQuery = static_cast<std::int32_t>(0x80041017u); // WBEM_E_INVALID_QUERY
// The program's own error (facility 4, code 1001): a waiter asked to wait while it waits.
constexpr std::int32_t kWaiterReentry = static_cast<std::int32_t>(0x800403E9u);

// The failure number of a system error code: 0x80070000 with its low 16 bits; 0 stays 0.
constexpr std::int32_t HResultFromWin32(std::uint32_t code) {
    if (code == 0) return 0;
    return static_cast<std::int32_t>(0x80070000u | (code & 0xFFFFu));
}

// The same for a call that failed: one that the system gives no code for must still read as
// a failure.
constexpr std::int32_t FailureFromSystemError(std::uint32_t code) {
    return code == 0 ? kOutOfMemory : HResultFromWin32(code);
}

}  // namespace rd
