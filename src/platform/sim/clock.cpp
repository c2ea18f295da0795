/*
 * Keeps a virtual time that only moves forward and runs scheduled actions in tick order as it
 * reaches them. Waits move it through Elapse, RunNextBefore and AdvanceTo, which hold to the
 * budget; the small cost of a call goes through PassCallTime, which ignores it. Both paths set the
 * time to an action's due tick before RunDue runs it.
 */
#include "platform/sim/clock.h"

#include <algorithm>

namespace rd::sim {

VirtualClock::VirtualClock() : nowTicks_(134'000'000'000'000'000LL), startMs_(nowTicks_ / kTicksPerMs) {}

void VirtualClock::At(std::int64_t atMs, std::function<void()> action) {
    actions_.emplace((startMs_ + atMs) * kTicksPerMs, std::move(action));
}

void VirtualClock::StepClock(std::int64_t atMs, std::int64_t stepTicks) {
    At(atMs, [this, stepTicks] { clockOffsetTicks_ += stepTicks; });
}

void VirtualClock::Elapse(std::int64_t ms) {
    const std::int64_t until = nowTicks_ + ms * kTicksPerMs;
    while (RunNextBefore(until)) {
    }
    AdvanceTo(until);
}

bool VirtualClock::RunNextBefore(std::int64_t untilTicks) {
    if (actions_.empty() || actions_.begin()->first > untilTicks) return false;
    AdvanceTo(actions_.begin()->first);
    RunDue();
    return true;
}

void VirtualClock::AdvanceTo(std::int64_t ticks) {
    if (budgetMs_ && ticks > (startMs_ + *budgetMs_) * kTicksPerMs) {
        const std::int64_t atMs = *budgetMs_;
        // Cleared before the throw, so that waits made while the stack unwinds do not raise again.
        budgetMs_.reset();
        nowTicks_ = std::max(nowTicks_, (startMs_ + atMs) * kTicksPerMs);
        throw RunsTooLong{"virtual time", atMs};
    }
    nowTicks_ = std::max(nowTicks_, ticks);
}

void VirtualClock::PassCallTime(std::int64_t ticks) {
    const std::int64_t until = nowTicks_ + ticks;
    while (!actions_.empty() && actions_.begin()->first <= until) {
        nowTicks_ = std::max(nowTicks_, actions_.begin()->first);
        RunDue();
    }
    nowTicks_ = std::max(nowTicks_, until);
}

void VirtualClock::RunDue() {
    // An action may schedule more, also for now: run until nothing due is left.
    while (!actions_.empty() && actions_.begin()->first <= nowTicks_) {
        // Taken out of the map before it runs: the action may schedule others or throw, and still
        // runs only once.
        auto action = std::move(actions_.begin()->second);
        actions_.erase(actions_.begin());
        action();
    }
}

}  // namespace rd::sim
