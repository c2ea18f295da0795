#include "wait/CWaitNDispatch.h"

#include <limits>

namespace rd {

namespace {
constexpr std::int64_t kTicksPerMillisecond = 10000;
}

std::shared_ptr<CWaitNDispatch> CWaitNDispatch::Create(Platform& platform) {
    return std::shared_ptr<CWaitNDispatch>(new CWaitNDispatch(platform));
}

CWaitNDispatch::~CWaitNDispatch() {
    Signal();
    waitEvent_.reset();  // still open only when an error left a wait early
}


void CWaitNDispatch::Wait(std::int32_t waitMilliseconds) {
    // A negative count would be handed to the system as an unsigned time-out of weeks.
    if (waitMilliseconds <= 0) return;
    if (waiting_) {
        throw Error(kReentryError, L"CWaitNDispatch",
                    L"This function is not reentrant. If you want to wait for a second period "
                    L"use a new object");
    }
    // Handlers that run during the wait may drop the owner's reference.
    auto self = shared_from_this();
    waiting_ = kTrue;
    currentTime_ = platform_.QueryUnbiasedInterruptTime();
    deadline_ = currentTime_ + static_cast<std::int64_t>(waitMilliseconds) * kTicksPerMillisecond;
    waitEvent_ = ScopedHandle(platform_, platform_.CreateEventA(true, false));
    // A system short of handles still gets its pause: the queue alone times it.
    eventFailure_ = waitEvent_ ? 0 : FailureFromSystemError(platform_.GetLastError());
    WaitLoop();
    Signal();
    eventFailure_ = 0;
    RaiseOnTimer();
    waitEvent_.reset();
    waiting_ = kFalse;
}

void CWaitNDispatch::Cancel() {
    // Nothing to signal: saying so keeps a caller from taking the pause for ended.
    if (waiting_ && eventFailure_ != 0)
        throw Error(eventFailure_, L"CWaitNDispatch", L"The wait event could not be created");
    Signal();
}

void CWaitNDispatch::Signal() {
    if (waitEvent_) platform_.SetEvent(waitEvent_.get());
}

std::int32_t CWaitNDispatch::RemainingMilliseconds() const {
    const std::int64_t ticks = deadline_ - currentTime_;
    std::int64_t ms = ticks / kTicksPerMillisecond;
    std::int64_t rest = ticks % kTicksPerMillisecond;
    if (rest < 0) {
        rest += kTicksPerMillisecond;
        --ms;
    }
    // Half to the even neighbour.
    if (rest * 2 > kTicksPerMillisecond || (rest * 2 == kTicksPerMillisecond && (ms & 1) != 0)) ++ms;
    // A clock set back by weeks leaves a remaining time beyond the 32-bit count: saturate.
    if (ms > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (ms < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(ms);
}

void CWaitNDispatch::WaitLoop() {
    std::int32_t remaining = RemainingMilliseconds();
    // With no event the system wait is on the queue alone (event 0), and only the time ends it.
    const KernelHandle event = waitEvent_.get();
    if (event != 0) platform_.ResetEvent(event);
    bool deadlinePassed = false;
    for (;;) {
        const std::uint32_t woke = platform_.MsgWaitForMultipleObjects(
            event, false, static_cast<std::uint32_t>(remaining < 0 ? 0 : remaining), kQsAllInput);
        const std::uint32_t probe = event != 0 ? platform_.WaitForSingleObject(event, 0) : kWaitTimeout;
        if (woke == kWaitTimeout) return;
        // Without a handle kWaitObject0 is input; a failed system wait is gone round again.
        if (event != 0 && (probe == kWaitObject0 || woke == kWaitObject0)) return;
        if (platform_.PeekMessageA(kPmNoYield)) platform_.DispatchPendingMessages();
        currentTime_ = platform_.QueryUnbiasedInterruptTime();
        remaining = RemainingMilliseconds();
        if (remaining <= 0) {
            // The deadline ends the stage also when the event, or the wait on it, fails.
            if (event == 0 || !platform_.SetEvent(event) || deadlinePassed) return;
            deadlinePassed = true;
            remaining = 0;
        }
    }
}

CWaitNDispatch::ListenerId CWaitNDispatch::ConnectOnTimer(std::function<void()> listener) {
    const ListenerId id = nextListener_++;
    listeners_.emplace_back(id, std::move(listener));
    return id;
}

void CWaitNDispatch::DisconnectOnTimer(ListenerId id) {
    std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

void CWaitNDispatch::RaiseOnTimer() {
    // A listener may connect or disconnect others while it runs.
    const auto snapshot = listeners_;
    for (const auto& entry : snapshot) entry.second();
}

}  // namespace rd
