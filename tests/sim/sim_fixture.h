// Shared set-up for runs of the whole program on the simulated desktop.
#pragma once

#include <gtest/gtest.h>

#include "app/exit_status.h"
#include "app/program.h"
#include "platform/sim/sim_desktop.h"

namespace simtest {

using rd::sim::SimDesktop;

// Every system call costs the desktop a little time (VirtualClock::kCallTicks), so a time that
// a run's waits add up to is reached a few milliseconds later: no sooner, and not a pause later.
inline constexpr std::int64_t kCallsSlackMs = 20;
inline ::testing::AssertionResult ReachedAfterItsCalls(std::int64_t actualMs, std::int64_t waitedMs) {
    if (actualMs >= waitedMs && actualMs <= waitedMs + kCallsSlackMs) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "at " << actualMs << " ms, not within " << kCallsSlackMs << " ms after "
                                         << waitedMs << " ms";
}

// The last call before the run gave up its single-run mutex, which it holds to the end.
inline std::string LastCallOfTheForm(const SimDesktop& d) {
    const auto& calls = d.Calls();
    if (calls.size() >= 2 && calls.back().name == "CloseHandle") return calls[calls.size() - 2].name;
    return calls.empty() ? std::string() : calls.back().name;
}

struct Run : ::testing::Test {
    SimDesktop desktop;

    void RunProgram(int expectedStatus = rd::kExitRestarted) {
        EXPECT_EQ(rd::RunProgram(desktop), expectedStatus);
    }
    std::string LastCallOfTheForm() const { return simtest::LastCallOfTheForm(desktop); }

    int Censuses() const { return desktop.Count("wmi.ExecQuery"); }
    // System waits of a whole pause: the exit checks' 1000 ms, the vanish wait's 100 ms.
    int Pauses(std::uint32_t ms) const {
        int n = 0;
        for (const auto& c : desktop.CallsNamed("MsgWaitForMultipleObjects"))
            if (std::stoul(c.detail) == ms) ++n;
        return n;
    }
    std::vector<std::string> Starts() const {
        std::vector<std::string> out;
        for (const auto& c : desktop.CallsNamed("StartProgram")) out.push_back(c.detail);
        return out;
    }
    // Index of the first record with this name, or -1.
    long IndexOf(const std::string& name) const {
        const auto& calls = desktop.Calls();
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (calls[i].name == name) return static_cast<long>(i);
        return -1;
    }
    bool Escalated() const { return desktop.Count("GetDesktopWindow") > 0; }
};

}  // namespace simtest
