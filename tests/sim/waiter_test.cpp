#include <gtest/gtest.h>

#include "platform/sim/sim_desktop.h"
#include "wait/CWaitNDispatch.h"

namespace {

using rd::CWaitNDispatch;
using rd::sim::SimDesktop;
using rd::sim::VirtualClock;

struct Waiter : ::testing::Test {
    // Declared before the waiter so that it is destroyed after it: a waiter's destructor may still
    // close an event on the desktop.
    SimDesktop desktop;
    std::shared_ptr<CWaitNDispatch> waiter = CWaitNDispatch::Create(desktop);
    int onTimer = 0;
    // A test that connects a listener of its own adds to this one and does not replace it, so
    // onTimer goes on counting there.
    void SetUp() override { waiter->ConnectOnTimer([this] { ++onTimer; }); }

    // The detail holds two numbers, such as "1000 255"; stoul stops at the space, so only the
    // timeout is kept.
    std::vector<std::uint32_t> SystemWaits() const {
        std::vector<std::uint32_t> out;
        for (const auto& c : desktop.CallsNamed("MsgWaitForMultipleObjects"))
            out.push_back(static_cast<std::uint32_t>(std::stoul(c.detail)));
        return out;
    }
};

// Returns 0 when nothing was raised, and then leaves source as it was. Exceptions other than
// rd::Error pass through.
std::int32_t ErrorOf(const std::function<void()>& f, std::wstring* source = nullptr) {
    try {
        f();
    } catch (const rd::Error& e) {
        if (source) *source = e.Source();
        return e.Number();
    }
    return 0;
}

TEST_F(Waiter, ZeroOrNegativeReturnsAtOnceWithNothingCreated) {
    for (int ms : {0, -1, -1000}) waiter->Wait(ms);
    EXPECT_EQ(desktop.Count("CreateEventA"), 0);
    EXPECT_EQ(onTimer, 0);
    EXPECT_EQ(desktop.NowMs(), 0);

    // Also while a wait of the same waiter is under way: no re-entry error.
    std::int32_t inner = -1;
    // Since inner starts at -1, the 0 expected below also proves that the handler ran.
    desktop.PostAt(100, [&] { inner = ErrorOf([&] { waiter->Wait(0); }); });
    waiter->Wait(300);
    EXPECT_EQ(inner, 0);
    EXPECT_EQ(onTimer, 1);
}

TEST_F(Waiter, EmptyQueueWaitsOneSystemWaitAndRaisesOnTimerOnce) {
    rd::TruthValue during = 0;
    waiter->ConnectOnTimer([&] { during = waiter->IsWaiting(); });
    EXPECT_EQ(waiter->IsWaiting(), rd::kFalse);
    waiter->Wait(1000);
    EXPECT_EQ(desktop.NowMs(), 1000);
    EXPECT_EQ(SystemWaits(), std::vector<std::uint32_t>{1000});
    EXPECT_EQ(desktop.CallsNamed("MsgWaitForMultipleObjects")[0].detail, "1000 255 1");  // on its event
    EXPECT_EQ(desktop.CallsNamed("CreateEventA")[0].detail, "1 0");  // manual reset, not signalled
    EXPECT_EQ(onTimer, 1);
    EXPECT_EQ(during, rd::kTrue);
    EXPECT_EQ(waiter->IsWaiting(), rd::kFalse);
    EXPECT_EQ(desktop.OpenEvents(), 0u);
}

TEST_F(Waiter, MessagesDoNotShortenOrLengthenTheWait) {
    int dispatched = 0;
    // Messages at 10, 20 and so on up to 990 ms make 99.
    for (int t = 10; t < 1000; t += 10) desktop.PostAt(t, [&] { ++dispatched; });
    waiter->Wait(1000);
    EXPECT_EQ(desktop.NowMs(), 1000);
    EXPECT_EQ(dispatched, 99);
    // Each resumed system wait is given only the time left, never the whole count again.
    const auto waits = SystemWaits();
    // Each of the 99 messages interrupts a system wait, and one more wait has to run to the
    // deadline.
    ASSERT_GT(waits.size(), 99u);
    for (std::size_t i = 1; i < waits.size(); ++i) EXPECT_LT(waits[i], 1000u) << i;
    EXPECT_EQ(onTimer, 1);
}

TEST_F(Waiter, SlowDispatchPastTheDeadlineEndsWhenItReturns) {
    // A handler cannot be cut short: it starts at 900 ms and takes 400, so the wait ends at 1300,
    // with no further waiting after it.
    desktop.PostAt(900, [&] { desktop.Elapse(400); });
    waiter->Wait(1000);
    EXPECT_EQ(desktop.NowMs(), 1300);
    EXPECT_EQ(onTimer, 1);
}

TEST_F(Waiter, CancelFromAHandlerEndsTheWaitAfterThatDispatch) {
    desktop.PostAt(300, [&] { waiter->Cancel(); });
    waiter->Wait(1000);
    EXPECT_EQ(desktop.NowMs(), 300);
    // A cancelled wait raises OnTimer just as one that ran its full length does.
    EXPECT_EQ(onTimer, 1);
    EXPECT_EQ(waiter->IsWaiting(), rd::kFalse);
}

TEST_F(Waiter, ReentryFromAHandlerOrListenerRaisesAndLeavesTheWaitAlone) {
    std::int32_t fromHandler = 0;
    std::wstring source;
    desktop.PostAt(200, [&] { fromHandler = ErrorOf([&] { waiter->Wait(50); }, &source); });
    std::int32_t fromListener = 0;
    // This runs at the deadline, while the wait still counts as under way, so a nested Wait raises
    // here too. The Cancel must not raise OnTimer a second time.
    waiter->ConnectOnTimer([&] {
        fromListener = ErrorOf([&] { waiter->Wait(100); });
        waiter->Cancel();
    });
    waiter->Wait(1000);
    EXPECT_EQ(fromHandler, static_cast<std::int32_t>(0x800403E9u));
    EXPECT_EQ(source, L"CWaitNDispatch");
    EXPECT_EQ(fromListener, static_cast<std::int32_t>(0x800403E9u));
    EXPECT_EQ(desktop.NowMs(), 1000);
    EXPECT_EQ(onTimer, 1);

}

// A Cancel with no wait under way is not remembered: it signals nothing, and the next wait runs
// its full 100 ms.
TEST_F(Waiter, CancelWhileIdleDoesNotShortenTheNextWait) {
    waiter->Cancel();
    EXPECT_EQ(desktop.Count("SetEvent"), 0);
    waiter->Wait(100);
    EXPECT_EQ(desktop.NowMs(), 100);
}

// Each wait makes an event of its own and closes it before returning, so repeated waits leave no
// handles behind.
TEST_F(Waiter, FiftyWaitsCreateAndCloseFiftyEvents) {
    for (int i = 0; i < 50; ++i) waiter->Wait(100);
    EXPECT_EQ(desktop.Count("CreateEventA"), 50);
    EXPECT_EQ(desktop.Count("CloseHandle"), 50);
    EXPECT_EQ(desktop.OpenEvents(), 0u);
    EXPECT_EQ(onTimer, 50);
    EXPECT_EQ(desktop.NowMs(), 5000);
}

TEST_F(Waiter, RemainingTimeRoundsHalfToEven) {
    // A message at 5 ms, then the system clock jumps so that the remaining tick difference
    // is the one under test; the next system wait is handed the rounded milliseconds.
    struct Case { std::int64_t remainingTicks; std::uint32_t nextWait; bool ends; };
    const Case cases[] = {{4000, 0, true}, {15000, 2, false}, {25000, 2, false}, {35000, 4, false},
                          {5000, 0, true}, {14999, 1, false}};
    for (const auto& c : cases) {
        SimDesktop d;
        // The tick difference is set exactly: no call may take time off it.
        d.clock().callTicks = 0;
        auto w = CWaitNDispatch::Create(d);
        // Deadline is 10 ms after the start; the message at 5 ms takes its handler so long
        // that the remaining tick difference is the one under test.
        d.PostAt(5, [&d, &c] { d.clock().AdvanceTo(d.clock().NowTicks() + 50000 - c.remainingTicks); });
        w->Wait(10);
        std::vector<std::uint32_t> waits;
        for (const auto& r : d.CallsNamed("MsgWaitForMultipleObjects"))
            waits.push_back(static_cast<std::uint32_t>(std::stoul(r.detail)));
        ASSERT_GE(waits.size(), 2u) << c.remainingTicks;
        EXPECT_EQ(waits[1], c.nextWait) << c.remainingTicks;
        EXPECT_EQ(d.Count("SetEvent") >= 2, c.ends) << c.remainingTicks;  // stage's own + Cancel
    }
}

TEST_F(Waiter, WithNoEventTheWaitLastsItsTimeOnTheQueueAlone) {
    desktop.faults.Fail("CreateEventA", 8);
    int dispatched = 0;
    for (int t = 10; t < 1000; t += 10) desktop.PostAt(t, [&] { ++dispatched; });
    waiter->Wait(1000);
    EXPECT_EQ(desktop.NowMs(), 1000);
    EXPECT_EQ(dispatched, 99);
    EXPECT_EQ(onTimer, 1);
    EXPECT_EQ(waiter->IsWaiting(), rd::kFalse);
    const auto waits = desktop.CallsNamed("MsgWaitForMultipleObjects");
    ASSERT_GT(waits.size(), 99u);
    EXPECT_EQ(waits[0].detail, "1000 255 0");  // no handle: the queue alone
    for (const auto& w : waits) EXPECT_EQ(w.detail.back(), '0') << w.detail;
    EXPECT_EQ(desktop.Count("ResetEvent") + desktop.Count("SetEvent") + desktop.Count("WaitForSingleObject"), 0);
    EXPECT_EQ(desktop.Count("CloseHandle"), 0);

    // The waiter is not spent: the next wait is made again without an event, then with one.
    waiter->Wait(500);
    EXPECT_EQ(desktop.NowMs(), 1500);
    desktop.faults.StopFailing("CreateEventA");
    waiter->Wait(500);
    EXPECT_EQ(desktop.NowMs(), 2000);
    EXPECT_EQ(desktop.CallsNamed("MsgWaitForMultipleObjects").back().detail, "500 255 1");
    EXPECT_EQ(desktop.Count("CreateEventA"), 3);
    EXPECT_EQ(desktop.OpenEvents(), 0u);
    EXPECT_EQ(onTimer, 3);
}

// A wait the system gave no event cannot be ended early: Cancel says so with the event's
// failure, and the wait goes on to its time. Idle, or once the wait is over, it says nothing.
struct EventRefusal {
    const char* name;
    std::uint32_t systemError;  // what GetLastError tells after the refusal
    std::uint32_t failure;      // the number Cancel raises
};

void PrintTo(const EventRefusal& r, std::ostream* os) { *os << r.name; }

class WaiterWithNoEvent : public ::testing::TestWithParam<EventRefusal> {};

TEST_P(WaiterWithNoEvent, CancelRaisesTheEventsFailureAndTheWaitGoesOn) {
    SimDesktop desktop;
    auto waiter = CWaitNDispatch::Create(desktop);
    desktop.faults.Fail("CreateEventA", GetParam().systemError);
    std::int32_t duringWait = 0, afterWait = -1;
    std::wstring source;
    desktop.PostAt(300, [&] { duringWait = ErrorOf([&] { waiter->Cancel(); }, &source); });
    waiter->ConnectOnTimer([&] { afterWait = ErrorOf([&] { waiter->Cancel(); }); });
    waiter->Wait(1000);
    EXPECT_EQ(duringWait, static_cast<std::int32_t>(GetParam().failure));
    EXPECT_EQ(source, L"CWaitNDispatch");
    EXPECT_EQ(desktop.NowMs(), 1000);
    EXPECT_EQ(afterWait, 0);
    EXPECT_EQ(ErrorOf([&] { waiter->Cancel(); }), 0);
    EXPECT_EQ(desktop.Count("SetEvent"), 0);
    EXPECT_EQ(waiter->IsWaiting(), rd::kFalse);
}

INSTANTIATE_TEST_SUITE_P(
    Waiter, WaiterWithNoEvent,
    ::testing::Values(EventRefusal{"NotEnoughMemory", 8, 0x80070008u}, EventRefusal{"AccessDenied", 5, 0x80070005u},
                      // A refusal without a code still raises a failure.
                      EventRefusal{"NoCode", 0, 0x8007000Eu}),
    [](const ::testing::TestParamInfo<EventRefusal>& info) { return std::string(info.param.name); });

TEST(WaiterErrors, SystemCodesBecomeFailureNumbers) {
    EXPECT_EQ(rd::HResultFromWin32(0), 0);
    EXPECT_EQ(rd::HResultFromWin32(5), static_cast<std::int32_t>(0x80070005u));
    EXPECT_EQ(rd::HResultFromWin32(8), static_cast<std::int32_t>(0x80070008u));
    // Only the low 16 bits of the code are kept, so 0x12345 contributes 0x2345.
    EXPECT_EQ(rd::HResultFromWin32(0x12345), static_cast<std::int32_t>(0x80072345u));
}

// The handler drops the only outside reference while Wait is running, so Wait must hold one of its
// own until it returns. Without it the rest of the wait would use a destroyed object.
TEST(WaiterLifetime, ReleasedDuringItsOwnWaitLivesUntilWaitReturns) {
    SimDesktop desktop;
    auto owner = CWaitNDispatch::Create(desktop);
    std::weak_ptr<CWaitNDispatch> watch = owner;
    bool aliveAfterRelease = false;
    desktop.PostAt(100, [&] {
        owner.reset();
        aliveAfterRelease = !watch.expired();
    });
    // The call goes through a plain pointer because owner is emptied halfway through, and a second
    // shared_ptr here would hide what is being tested.
    CWaitNDispatch* raw = owner.get();
    raw->Wait(500);
    EXPECT_TRUE(aliveAfterRelease);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(desktop.NowMs(), 500);
    EXPECT_EQ(desktop.Count("CloseHandle"), 1);  // the wait's own close; destruction closed nothing
}

TEST(WaiterLifetime, DestroyingAnUnusedWaiterTouchesNothing) {
    SimDesktop desktop;
    CWaitNDispatch::Create(desktop).reset();
    EXPECT_EQ(desktop.Count("SetEvent"), 0);
    EXPECT_EQ(desktop.Count("CloseHandle"), 0);
}

// An error thrown by a handler leaves Wait at once, past the closing of the event and the reset of
// the waiting state. The destructor is what closes the event then.
TEST(WaiterLifetime, ErrorInAHandlerLeavesTheEventOpenUntilDestruction) {
    SimDesktop desktop;
    auto waiter = CWaitNDispatch::Create(desktop);
    desktop.PostAt(100, [] { throw rd::Error(5); });
    EXPECT_THROW(waiter->Wait(500), rd::Error);
    EXPECT_EQ(waiter->IsWaiting(), rd::kTrue);
    EXPECT_EQ(desktop.OpenEvents(), 1u);
    waiter.reset();
    EXPECT_EQ(desktop.OpenEvents(), 0u);
}

}  // namespace

namespace {

TEST(WaiterClock, APauseLastsItsLengthWhateverTheSystemClockDoes) {
    // The clock set back an hour, set forward an hour, and back by more than the 32-bit range
    // of milliseconds, each at 300 ms into Wait(1000) with messages arriving after the step.
    for (const std::int64_t step : {-36'000'000'000LL, 36'000'000'000LL, -30'000'000'000'000LL}) {
        SimDesktop d;
        auto w = CWaitNDispatch::Create(d);
        d.StepClock(300, step);
        // Each message makes the waiter work out its remaining time again after the step, which is
        // where a changed clock would show.
        for (int at = 310; at < 1000; at += 100) d.PostAt(at, [] {});
        w->Wait(1000);
        EXPECT_EQ(d.NowMs(), 1000) << step;
        EXPECT_EQ(d.Count("GetSystemTimeAsFileTime"), 0) << step;
    }
}

}  // namespace

namespace {

TEST(WaiterClock, APauseWithNoEventWhoseWaitsFailStillLastsItsTime) {
    SimDesktop d;
    auto w = CWaitNDispatch::Create(d);
    d.faults.Fail("CreateEventA", 8);
    d.faults.Fail("MsgWaitForMultipleObjects", 6);
    const std::int64_t from = d.clock().NowTicks();
    w->Wait(100);
    // The pause ends once what remains rounds to 0 ms: at most half a millisecond early.
    EXPECT_GE(d.clock().NowTicks() - from, 100 * VirtualClock::kTicksPerMs - VirtualClock::kTicksPerMs / 2);
    EXPECT_LT(d.NowMs(), 200);
    EXPECT_FALSE(w->IsWaiting());
}

TEST(WaiterClock, TheDeadlineEndsAPauseWhoseEventAndWaitsFail) {
    SimDesktop d;
    auto w = CWaitNDispatch::Create(d);
    d.faults.Fail("MsgWaitForMultipleObjects", 6);
    d.faults.Fail("WaitForSingleObject", 6);
    d.faults.Fail("SetEvent", 6);
    const std::int64_t from = d.clock().NowTicks();
    w->Wait(100);
    // The pause ends once what remains rounds to 0 ms: at most half a millisecond early.
    EXPECT_GE(d.clock().NowTicks() - from, 100 * VirtualClock::kTicksPerMs - VirtualClock::kTicksPerMs / 2);
    EXPECT_LT(d.NowMs(), 200);
    EXPECT_FALSE(w->IsWaiting());
}

}  // namespace
