/*
 * Runs the form's window and process helpers against a simulated desktop and checks both what they
 * return and which system calls they made. Searches go by title prefix from the top of the window
 * order down, and the vanish wait repeats such a search after each pause on the desktop's virtual
 * clock. Call counts and times build up over a test, so later expectations include what earlier
 * steps spent. Tables of cases build a fresh desktop and form for each case, which keeps faults
 * and counts apart.
 */
#include <gtest/gtest.h>

#include "app/RestartDomivaneForm.h"
#include "platform/sim/sim_desktop.h"

namespace {

using rd::Hwnd;
using rd::Variant;
using rd::sim::OnClose;
using rd::sim::SimDesktop;

// The form is built from the desktop, so the desktop has to be declared before it and outlives it
// on destruction.
struct Winctl : ::testing::Test {
    SimDesktop desktop;
    std::unique_ptr<rd::RestartDomivaneForm> form = std::make_unique<rd::RestartDomivaneForm>(desktop);
    rd::ProcessId app = desktop.AddProcess(L"app.exe");

    // Both arms of the conditional are lvalues, so a caller's variant is itself handed to the
    // search and receives the class name; without one the class goes to a scratch variant.
    Variant Search(const std::wstring& prefix, Variant* cls = nullptr) {
        Variant scratch;
        return form->fEnumWindows(Variant(prefix), cls ? *cls : scratch);
    }
    // One search makes one GetDesktopWindow call, so this counts searches since the desktop was
    // made, not since the last step.
    int Searches() const { return desktop.Count("GetDesktopWindow"); }
};

TEST_F(Winctl, SearchMatchesTitlePrefixesInAnyLetterCase) {
    // The match is an index into the titles, and -1 means that no window may be found.
    struct Case { std::vector<std::string> titlesBottomToTop; std::wstring prefix; int match; };
    // The 255-byte title buffer holds 254 characters and a terminator. A prefix of 254 letters can
    // therefore still match this title, while one of 255 is longer than anything read.
    const std::string long300(300, 'a');
    const Case cases[] = {
        {{"DOMIVANE Server"}, L"Domivane", 0},
        {{"domivane"}, L"DomiVane", 0},
        {{"My Domivane"}, L"Domivane", -1},
        {{"Domi"}, L"Domivane", -1},
        {{"Server", "Domivane A", "Domivane B"}, L"Domivane", 2},  // nearer the top wins
        {{"Domivane A", "", "x"}, L"", 2},                          // empty prefix: first titled
        {{"Domivane A", ""}, L"", 0},
        {{long300}, std::wstring(254, L'a'), 0},
        {{long300}, std::wstring(255, L'a'), -1},
        {{"\xC4rger"}, L"\u00E4r", 0},  // a letter beyond ASCII in the code page
    };
    for (const auto& c : cases) {
        SimDesktop d;
        rd::RestartDomivaneForm f(d);  // its hidden "Form1" lies at the bottom
        const auto pid = d.AddProcess(L"app.exe");
        std::vector<Hwnd> windows;
        // A window added later lies nearer the top, so with two matching titles at 1 and 2 the
        // search must return index 2. Ten characters of the title are enough to give those two
        // different class names.
        for (const auto& t : c.titlesBottomToTop) windows.push_back(d.AddWindow(pid, t, "Class" + t.substr(0, 10)));
        // A marker value: a search without a match must leave the caller's class argument as it
        // was.
        Variant cls(L"unchanged");
        const Variant result = f.fEnumWindows(Variant(c.prefix), cls);
        const std::string label = c.titlesBottomToTop.back().substr(0, 20) + " / " + rd::sim::Narrow(c.prefix).substr(0, 20);
        if (c.match < 0) {
            // The type is part of the result: a miss is a 16-bit 0, a hit a 32-bit window handle.
            ASSERT_TRUE(result.Holds<std::int16_t>()) << label;
            EXPECT_EQ(result.Get<std::int16_t>(), 0) << label;
            EXPECT_EQ(rd::ToText(cls), L"unchanged") << label;
        } else {
            ASSERT_TRUE(result.Holds<std::int32_t>()) << label;
            EXPECT_EQ(result.Get<std::int32_t>(), windows[static_cast<std::size_t>(c.match)]) << label;
            const std::string title = c.titlesBottomToTop[static_cast<std::size_t>(c.match)];
            // The expected class goes through the desktop's own code page conversion, so the title
            // with a byte beyond ASCII is compared as the same letter.
            EXPECT_EQ(rd::sim::Narrow(rd::ToText(cls)), rd::sim::Narrow(d.MultiByteToWideChar("Class" + title.substr(0, 10)))) << label;
        }
    }
}

TEST_F(Winctl, SearchReadsTitlesThroughTheFixedBufferAndSkipsUnreadableOnes) {
    const Hwnd unreadable = desktop.AddWindow(app, "Domivane hidden");
    desktop.faults.titleUnreadable.insert(unreadable);
    EXPECT_TRUE(rd::EqualsNumber(Search(L"Domivane"), 0));
    for (const auto& c : desktop.CallsNamed("GetWindowTextA")) EXPECT_EQ(c.detail, "255");
}

TEST_F(Winctl, SearchOnAnEmptyDesktopFindsNothing) {
    SimDesktop empty;
    // Without this failure the form's own titled window would exist, and the empty prefix below
    // would match it.
    empty.faults.Fail("CreateMainWindow", 8);
    rd::RestartDomivaneForm f(empty);
    Variant cls;
    EXPECT_TRUE(rd::EqualsNumber(f.fEnumWindows(Variant(L""), cls), 0));
    EXPECT_EQ(empty.Count("GetWindowTextA"), 0);
}

TEST_F(Winctl, CloseRequestPostsWmCloseAndReportsWhetherTheWindowStillExists) {
    const Hwnd live = desktop.AddWindow(app, "Domivane", "C", OnClose::DestroyWindow);
    const Hwnd gone = desktop.AddWindow(app, "Domivane 2");
    desktop.RemoveWindow(gone);
    EXPECT_EQ(form->fCloseApp(0), rd::kFalse);
    EXPECT_EQ(desktop.Count("PostMessageA"), 0);
    EXPECT_EQ(form->fCloseApp(gone), rd::kFalse);
    // The close request is only posted. No message has been dispatched when the result is taken,
    // so even a window that will destroy itself still exists.
    EXPECT_EQ(form->fCloseApp(live), rd::kTrue);
    EXPECT_EQ(desktop.CallsNamed("PostMessageA").back().detail, std::to_string(live) + " 16 0 0");
}

TEST_F(Winctl, VanishWaitPausesBeforeEverySearch) {
    // Nothing matches: one pause, then success.
    EXPECT_TRUE(rd::EqualsNumber(form->waitForNoWindow(L"Domivane"), 1));
    // The pause comes before the first search, so even an immediate success costs 100 ms.
    EXPECT_EQ(desktop.NowMs(), 100);
    EXPECT_EQ(Searches(), 1);
    EXPECT_EQ(form->timer(), nullptr);

    // The window goes during the third pause: success right after the third search.
    const Hwnd w = desktop.AddWindow(app, "Domivane");
    // Searches at about 100 and 200 ms still see the window; it goes at 250 ms, and the one at 300
    // ms misses it. That makes three more searches, four in total.
    desktop.At(desktop.NowMs() + 250, [&] { desktop.RemoveWindow(w); });
    const auto start = desktop.NowMs();
    EXPECT_TRUE(rd::EqualsNumber(form->waitForNoWindow(L"Domivane"), 1));
    EXPECT_EQ(desktop.NowMs() - start, 300);
    EXPECT_EQ(Searches(), 4);

    // A window that stays: 0 after 50 pauses and 50 searches.
    desktop.AddWindow(app, "DOMIVANE stays");
    const auto before = desktop.NowMs();
    const Variant result = form->waitForNoWindow(L"Domivane");
    ASSERT_TRUE(result.Holds<std::int16_t>());
    EXPECT_EQ(result.Get<std::int16_t>(), 0);
    // 50 pauses of 100 ms, and the searches' calls cost a little time on top.
    EXPECT_GE(desktop.NowMs() - before, 5000);
    EXPECT_LE(desktop.NowMs() - before, 5010);
    // The 4 searches made earlier plus 50 for this wait.
    EXPECT_EQ(Searches(), 54);
    EXPECT_EQ(form->timer(), nullptr);
    EXPECT_EQ(desktop.OpenEvents(), 0u);
}

TEST_F(Winctl, VanishWaitWithAnEmptyPrefixWaitsWhileAnyWindowHasATitle) {
    EXPECT_TRUE(rd::EqualsNumber(form->waitForNoWindow(L""), 0));  // "Form1" has one
}

TEST_F(Winctl, VanishWaitErrorLeavesItsWaiterInTimer) {
    const auto staying = desktop.AddWindow(app, "Domivane stays");  // the wait goes on, until the error
    // Due in the third pause, so the error is thrown from a message handler while the waiter is
    // dispatching, and it leaves the vanish wait before the timer is cleared.
    desktop.PostAt(desktop.NowMs() + 250, [] { throw rd::Error(static_cast<std::int32_t>(0x80070005u)); });
    try {
        form->waitForNoWindow(L"Domivane");
        ADD_FAILURE() << "no error";
    } catch (const rd::Error& e) {
        EXPECT_EQ(e.Number(), static_cast<std::int32_t>(0x80070005u));
    }
    ASSERT_NE(form->timer(), nullptr);
    EXPECT_EQ(form->timer()->IsWaiting(), rd::kTrue);
    // The next wait starts with a fresh waiter.
    const auto stuck = form->timer();
    desktop.RemoveWindow(staying);
    EXPECT_TRUE(rd::EqualsNumber(form->waitForNoWindow(L"Domivane"), 1));
    EXPECT_EQ(stuck->IsWaiting(), rd::kTrue);
}

TEST_F(Winctl, InstanceToWndFindsTheTopmostUnownedWindowOfTheProcess) {
    const auto other = desktop.AddProcess(L"other.exe");
    const auto none = desktop.AddProcess(L"none.exe");
    const auto owned = desktop.AddProcess(L"owned.exe");
    const Hwnd lower = desktop.AddWindow(app, "lower");
    desktop.AddWindow(other, "other");
    const Hwnd upper = desktop.AddWindow(app, "upper");
    desktop.AddWindow(app, "dialog", "C", OnClose::Ignore, upper);  // owned: passed over
    const Hwnd ownerOfOwned = desktop.AddWindow(other, "o");
    desktop.AddWindow(owned, "popup", "C", OnClose::Ignore, ownerOfOwned);
    EXPECT_EQ(form->InstanceToWnd(app), upper);
    EXPECT_EQ(form->InstanceToWnd(none), 0);
    // The only window of this process has an owner, which counts as having none.
    EXPECT_EQ(form->InstanceToWnd(owned), 0);
    desktop.RemoveWindow(upper);
    EXPECT_EQ(form->InstanceToWnd(app), lower);
    desktop.ExitProcess(app, 0);
    EXPECT_EQ(form->InstanceToWnd(app), 0);
}

TEST_F(Winctl, KillTerminatesARunningProcessWithTheStillActiveCode) {
    struct Case {
        const char* what;
        std::function<void(SimDesktop&, rd::ProcessId)> setUp;
        rd::TruthValue result;
        bool terminateCalled;
    };
    const Case cases[] = {
        {"running", [](SimDesktop&, rd::ProcessId) {}, rd::kTrue, true},
        {"cannot be opened", [](SimDesktop& d, rd::ProcessId p) { d.faults.process[p].unopenable = true; }, rd::kFalse, false},
        {"no such process", [](SimDesktop& d, rd::ProcessId p) { d.ExitProcess(p, 1); }, rd::kFalse, false},
        // Running while its handle says so, whatever its exit code reads.
        {"exit code reads 0", [](SimDesktop& d, rd::ProcessId p) { d.faults.process[p].reportedExitCode = 0; }, rd::kTrue, true},
        {"exit code reads 0, the handle cannot tell",
         [](SimDesktop& d, rd::ProcessId p) {
             // An exit code of 0 alone does not stop the termination, as the case above shows;
             // with the wait on the handle failing too, nothing says that the process runs, and it
             // is left alone.
             d.faults.process[p].reportedExitCode = 0;
             d.faults.Fail("WaitForSingleObject", rd::kErrorInvalidHandle);
         },
         rd::kFalse, false},
        {"exit code unreadable", [](SimDesktop& d, rd::ProcessId p) { d.faults.process[p].exitCodeUnreadable = true; }, rd::kTrue, true},
        {"termination refused", [](SimDesktop& d, rd::ProcessId p) { d.faults.process[p].unterminable = true; }, rd::kFalse, true},
    };
    for (const auto& c : cases) {
        SimDesktop d;
        rd::RestartDomivaneForm f(d);
        const auto pid = d.AddProcess(L"victim.exe");
        c.setUp(d, pid);
        EXPECT_EQ(f.Kill(pid), c.result) << c.what;
        // A refused termination still counts as a call, which tells it apart from the cases that
        // stop before trying.
        EXPECT_EQ(d.Count("TerminateProcess") == 1, c.terminateCalled) << c.what;
        EXPECT_EQ(d.OpenProcessHandles(), 0u) << c.what;
        if (c.result == rd::kTrue) {
            // Windows also reports 259 for a process that has not ended, so the exit code alone
            // would not prove the end.
            EXPECT_FALSE(d.IsRunning(pid));
            EXPECT_EQ(d.ExitCode(pid), 259u);
            EXPECT_EQ(d.CallsNamed("OpenProcess").at(0).detail, "2035711 0 " + std::to_string(pid));
        }
    }
}

}  // namespace
