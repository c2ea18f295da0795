// Pauses the thread for a number of milliseconds while its message queue keeps being serviced.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/base/failure_codes.h"
#include "platform/platform.h"

namespace rd {

class CWaitNDispatch : public std::enable_shared_from_this<CWaitNDispatch> {
public:
    static constexpr std::int32_t kReentryError = kWaiterReentry;

    // Waiters are shared by counted references; a wait keeps its waiter alive until it returns.
    static std::shared_ptr<CWaitNDispatch> Create(Platform& platform);
    ~CWaitNDispatch();
    CWaitNDispatch(const CWaitNDispatch&) = delete;
    CWaitNDispatch& operator=(const CWaitNDispatch&) = delete;

    TruthValue IsWaiting() const { return waiting_; }
    // Raises the re-entry error while a wait of this waiter is under way. When the system
    // gives no event the wait still lasts its time, on the message queue alone.
    void Wait(std::int32_t waitMilliseconds);
    // Ends the wait under way after the dispatch it is called from. A wait that got no event
    // cannot be ended early: Cancel then raises the event-creation error and the wait goes on.
    void Cancel();

    // OnTimer is raised once at the end of every wait that got under way. A listener stays
    // connected until the returned id is passed to Disconnect.
    using ListenerId = std::size_t;
    ListenerId ConnectOnTimer(std::function<void()> listener);
    void DisconnectOnTimer(ListenerId id);

private:
    explicit CWaitNDispatch(Platform& platform) : platform_(platform) {}
    void WaitLoop();
    void Signal();
    std::int32_t RemainingMilliseconds() const;
    void RaiseOnTimer();

    Platform& platform_;
    // The interrupt time, in 100-ns ticks (milliseconds with four decimals): unlike the system
    // time it never steps, so a clock set back cannot stretch a pause.
    std::int64_t currentTime_ = 0;
    std::int64_t deadline_ = 0;
    ScopedHandle waitEvent_;
    // The failure number of the event the system refused for the wait under way, if it did.
    std::int32_t eventFailure_ = 0;
    TruthValue waiting_ = kFalse;
    std::vector<std::pair<ListenerId, std::function<void()>>> listeners_;
    ListenerId nextListener_ = 1;
};

}  // namespace rd
