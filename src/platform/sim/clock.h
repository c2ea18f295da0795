// The simulated desktop's virtual clock: time moves when a wait or a slow call moves it, and a
// little with every system call, and what is scheduled runs when its time is reached.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace rd::sim {

// A cost in virtual milliseconds that never ends: a call that never returns.
constexpr std::int64_t kNever = -1;

// Raised when the program waits, with no time limit, for a call that never returns: the run
// would never end. Not a std::exception, so that no guarded step swallows it.
struct WaitsForever {
    std::string call;
};

// Raised once when a run passes the budget set for it (virtual time or recorded calls): a
// run that would wait or loop for good ends without ending the test process. Not a
// std::exception either.
struct RunsTooLong {
    std::string what;
    std::int64_t atMs;
};

class VirtualClock {
public:
    static constexpr std::int64_t kTicksPerMs = 10000;
    // What a system call costs: half of it passes before the races hung on the call run and
    // half after, so that what they do is dated apart from the calls on either side. A test
    // that sets a tick difference exactly may set it to 0.
    static constexpr std::int64_t kCallTicks = 20;
    std::int64_t callTicks = kCallTicks;

    VirtualClock();

    // Milliseconds since the desktop came up, and the same instant in 100-ns ticks.
    std::int64_t NowMs() const { return nowTicks_ / kTicksPerMs - startMs_; }
    std::int64_t NowTicks() const { return nowTicks_; }
    // The system time: the virtual time plus every step the system clock has taken.
    std::int64_t SystemTicks() const { return nowTicks_ + clockOffsetTicks_; }
    // Milliseconds since boot; untouched by the steps of the system clock.
    std::uint64_t TickCount() const { return static_cast<std::uint64_t>(NowMs()) + kBootMs; }
    // The interrupt time in 100-ns ticks since boot; untouched by them too.
    std::int64_t InterruptTicks() const {
        return nowTicks_ - startMs_ * kTicksPerMs + static_cast<std::int64_t>(kBootMs) * kTicksPerMs;
    }

    // Runs action at the virtual time atMs (reached by a wait); actions at one time run in order.
    void At(std::int64_t atMs, std::function<void()> action);
    // The system clock jumps by stepTicks at atMs; the virtual time goes on undisturbed.
    void StepClock(std::int64_t atMs, std::int64_t stepTicks);
    // Moves virtual time on by ms, running what falls due on the way.
    void Elapse(std::int64_t ms);
    // Moves on to the next scheduled action if it falls at or before untilTicks, and runs what
    // is due then; false when nothing is scheduled until then (time has not moved).
    bool RunNextBefore(std::int64_t untilTicks);
    void AdvanceTo(std::int64_t ticks);  // never back
    // Moves on by a call's part of callTicks, running what falls due; past the budget too,
    // since a call may be made while the run unwinds (the next wait raises RunsTooLong).
    void PassCallTime(std::int64_t ticks);
    // Moving past atMs raises RunsTooLong, once; nullopt: no budget.
    void SetBudget(std::optional<std::int64_t> atMs) { budgetMs_ = atMs; }

private:
    static constexpr std::uint64_t kBootMs = 50'000;

    void RunDue();

    std::int64_t nowTicks_;
    std::int64_t startMs_;
    std::int64_t clockOffsetTicks_ = 0;
    std::optional<std::int64_t> budgetMs_;
    std::multimap<std::int64_t, std::function<void()>> actions_;  // by ticks
};

}  // namespace rd::sim
