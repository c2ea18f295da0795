// Calls to a server that may be busy. A server in a long operation turns calls away before it
// runs them (kServerBusy, kCallRejected), so such a call can safely be made again; it is, after
// a pause that services the queue, for as long as the calls' shared time limit lasts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/base/error.h"
#include "platform/call_time_limit.h"
#include "platform/platform.h"
#include "wait/CWaitNDispatch.h"
#include "wait/waiter_slot.h"

namespace rd {

// Whether the failure says that the server turned the call away without running it.
bool TurnedAway(const Error& e);

// The pause before the n-th repeat of a call (n from 1): 100 ms, doubled each time, 1 s at most.
std::uint32_t RepeatPause(int repeat);

class BusyServerCalls {
public:
    BusyServerCalls(Platform& platform, CallTimeLimit& limit) : platform_(platform), limit_(limit) {}

    // Runs call(milliseconds left) under the limit. A call that the server turned away, or
    // whose failure alsoRepeat accepts, is made again after a pause, until it is answered,
    // fails otherwise, or the limit is used up (then it raises the time-out). A pause is never
    // longer than what is left of the limit.
    template <class Call>
    decltype(auto) Run(Call&& call, const std::function<bool(const Error&)>& alsoRepeat = {}) {
        for (int repeat = 1;; ++repeat) {
            try {
                return limit_.Run(call);
            } catch (const Error& e) {
                if (!TurnedAway(e) && !(alsoRepeat && alsoRepeat(e))) throw;
                if (!Pause(repeat)) throw;
            }
        }
    }

private:
    // False when no pause could be made: the failure then stands.
    bool Pause(int repeat);

    Platform& platform_;
    CallTimeLimit& limit_;
    WaiterSlot waiter_;
};

}  // namespace rd
