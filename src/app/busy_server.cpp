#include "app/busy_server.h"

#include <algorithm>

namespace rd {

namespace {
// The first repeat comes soon, for a server that was busy for a moment; the pause grows so
// that a long operation costs the server few refusals, and stays short enough that a server
// that is free again waits at most a second for the call.
constexpr std::uint32_t kFirstPauseMilliseconds = 100;
constexpr std::uint32_t kLongestPauseMilliseconds = 1000;
}  // namespace

bool TurnedAway(const Error& e) { return e.Number() == kServerBusy || e.Number() == kCallRejected; }

std::uint32_t RepeatPause(int repeat) {
    std::uint32_t pause = kFirstPauseMilliseconds;
    for (int n = 1; n < repeat && pause < kLongestPauseMilliseconds; ++n) pause *= 2;
    return std::min(pause, kLongestPauseMilliseconds);
}

bool BusyServerCalls::Pause(int repeat) {
    const std::uint32_t pause = std::min(RepeatPause(repeat), limit_.Left());
    if (pause == 0) return true;  // nothing left: the next call raises the time-out
    try {
        if (!waiter_.get()) waiter_.Set(CWaitNDispatch::Create(platform_));
        waiter_.Pause(static_cast<std::int32_t>(pause));
        return true;
    } catch (const Error&) {
        return false;
    }
}

}  // namespace rd
