// One time limit shared by a series of calls to another program: each call gets what is left
// of it, and once a call has given up (or nothing is left), the calls after it fail at once,
// as they would for a program that cannot be reached.
#pragma once

#include <cstdint>

#include "platform/base/error.h"
#include "platform/platform.h"

namespace rd {

class CallTimeLimit {
public:
    // The limit starts now.
    // kInfinite: no limit at all; every call is handed kInfinite.
    CallTimeLimit(Platform& platform, std::uint32_t milliseconds)
        : platform_(platform), unlimited_(milliseconds == kInfinite),
          deadline_(platform.GetTickCount64() + milliseconds) {}

    // What is left, in milliseconds; 0 once a call has given up.
    std::uint32_t Left() {
        if (spent_) return 0;
        if (unlimited_) return kInfinite;
        const std::uint64_t now = platform_.GetTickCount64();
        return now >= deadline_ ? 0 : static_cast<std::uint32_t>(deadline_ - now);
    }

    // Runs call(milliseconds left); raises the time-out itself when nothing is left.
    template <class Call>
    decltype(auto) Run(Call&& call) {
        const std::uint32_t left = Left();
        if (left == 0) {
            spent_ = true;
            throw CallTimedOutError();
        }
        try {
            return call(left);
        } catch (const Error& e) {
            if (e.Number() == kCallTimedOut) spent_ = true;
            throw;
        }
    }

    // Whether a call gave up, or one was refused because nothing was left.
    bool GaveUp() const { return spent_; }

private:
    Platform& platform_;
    bool unlimited_;
    std::uint64_t deadline_;
    bool spent_ = false;
};

}  // namespace rd
