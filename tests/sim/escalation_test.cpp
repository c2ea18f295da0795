#include "sim_fixture.h"

namespace {

using rd::sim::OnClose;
using simtest::Run;

// The server outlives a three-check allowance; how it reacts to WM_CLOSE is set per test.
struct Escalation : Run {
    rd::ProcessId server = 0;
    void SetUp() override {
        desktop.commandLine = L"0.05";
        desktop.server.exitAfterShutdownMs.reset();
    }
    void StartServer(OnClose onClose, std::int64_t closeDelayMs = 300) {
        desktop.server.onClose = onClose;
        desktop.server.closeDelayMs = closeDelayMs;
        server = desktop.StartServer();
    }
    // The search for the server's window, then one after every pause of the vanish waits.
    int Searches() const { return desktop.Count("GetDesktopWindow"); }
    int Terminations() const { return desktop.Count("TerminateProcess"); }
    // Opens for a termination, with all access; the look at the process list opens others.
    int KillOpens() const {
        int n = 0;
        for (const auto& c : desktop.CallsNamed("OpenProcess"))
            if (c.detail.rfind(std::to_string(rd::kProcessAllAccess) + " ", 0) == 0) ++n;
        return n;
    }
    std::size_t ServersRunning() const { return desktop.RunningWithImage(L"Domivane.exe").size(); }
    std::vector<std::string> ClosePosts() const {
        std::vector<std::string> out;
        for (const auto& c : desktop.CallsNamed("PostMessageA")) out.push_back(c.detail);
        return out;
    }
    std::string CloseTo(rd::Hwnd hwnd) const { return std::to_string(hwnd) + " 16 0 0"; }
    // The server, unopenable from the first call to it on, so that its start is never read,
    // ends before call n of op, and a new server with a window takes its ID.
    void UnreadServerPassesItsIdBefore(const std::string& op, int n) {
        StartServer(OnClose::Ignore);
        desktop.faults.Before("CreateObject", 1, [&] { desktop.faults.process[server].unopenable = true; });
        desktop.faults.Before(op, n, [&] {
            desktop.ExitProcess(server, 0);
            desktop.ReuseProcessId(server, L"Domivane.exe", desktop.server.folder);
            desktop.AddWindow(server, "Domivane Home Server", "DomivaneMain", OnClose::ExitProcess);
        });
    }
};

TEST_F(Escalation, ServerWithoutAWindowIsGivenFiveSecondsThenEndedBeforeTheStart) {
    desktop.server.hasWindow = false;
    StartServer(OnClose::Ignore);
    const auto notes = desktop.AddWindow(desktop.AddProcess(L"x.exe"), "Domivane notes");
    RunProgram();
    // The search found no window of the server's; the branch ended without a pause.
    EXPECT_EQ(desktop.Count("GetDesktopWindow"), 1);
    EXPECT_TRUE(ClosePosts().empty());
    EXPECT_TRUE(desktop.WindowExists(notes));
    // The look before the start found it still there: 50 pauses for it to go, then the end.
    EXPECT_EQ(Terminations(), 1);
    EXPECT_EQ(desktop.ExitCode(server), rd::kStillActive);
    EXPECT_EQ(Pauses(100), 51);
    EXPECT_TRUE(simtest::ReachedAfterItsCalls(desktop.CallsNamed("StartProgram").at(0).atMs, 8100));
    EXPECT_EQ(ServersRunning(), 1u);
}

TEST_F(Escalation, WindowThatClosesOnRequestEndsTheBranch) {
    StartServer(OnClose::ExitProcess, 250);
    RunProgram();
    EXPECT_EQ(ClosePosts().size(), 1u);
    EXPECT_EQ(Searches(), 4);
    EXPECT_EQ(Pauses(100), 3);
    EXPECT_EQ(Terminations(), 0);
    EXPECT_EQ(KillOpens(), 0);
    EXPECT_FALSE(desktop.IsRunning(server));
    EXPECT_EQ(ServersRunning(), 1u);
    EXPECT_EQ(desktop.CallsNamed("StartProgram").at(0).atMs, 3300);
}

TEST_F(Escalation, ServerThatIgnoresTheRequestIsTerminatedThenWatchedOnceMore) {
    StartServer(OnClose::Ignore);
    RunProgram();
    EXPECT_EQ(ClosePosts().size(), 1u);
    EXPECT_EQ(Terminations(), 1);
    EXPECT_EQ(desktop.CallsNamed("TerminateProcess")[0].detail, "259");
    EXPECT_FALSE(desktop.IsRunning(server));
    EXPECT_EQ(desktop.ExitCode(server), 259u);
    EXPECT_EQ(Searches(), 52);
    EXPECT_EQ(Pauses(100), 51);  // 50 in vain, then one before the window was found gone
    EXPECT_EQ(ServersRunning(), 1u);
    EXPECT_EQ(desktop.OpenProcessHandles(), 0u);
    EXPECT_EQ(LastCallOfTheForm(), "DestroyWindow");
}

TEST_F(Escalation, ServerThatCannotBeEndedIsNotStartedASecondTime) {
    StartServer(OnClose::Ignore);
    desktop.faults.process[server].unterminable = true;
    RunProgram(rd::kExitOldServerRemains);
    // Kill, its watch, then the look before the start: no second close request, 50 pauses,
    // the termination again, 50 pauses for it to go.
    EXPECT_EQ(ClosePosts().size(), 1u);
    EXPECT_EQ(Terminations(), 2);
    EXPECT_EQ(Searches(), 101);
    EXPECT_EQ(Pauses(100), 200);
    EXPECT_TRUE(desktop.CallsNamed("StartProgram").empty());
    EXPECT_EQ(ServersRunning(), 1u);
}

TEST_F(Escalation, ServerThatDestroysItsWindowButStaysIsEndedBeforeTheStart) {
    // A copy of the server in another folder has a window too: it is not the server.
    const auto copy = desktop.AddProcess(L"domivane.exe", L"D:\\Backup");
    const auto copyWindow = desktop.AddWindow(copy, "Domivane Monitor");
    StartServer(OnClose::DestroyWindow);
    RunProgram();
    // Its window went at 300 ms: the wait ended at its third search.
    EXPECT_EQ(Searches(), 4);
    EXPECT_EQ(ClosePosts().size(), 1u);  // not asked again before the start
    EXPECT_EQ(Terminations(), 1);
    EXPECT_FALSE(desktop.IsRunning(server));
    EXPECT_TRUE(desktop.IsRunning(copy));
    EXPECT_TRUE(desktop.WindowExists(copyWindow));
    EXPECT_EQ(desktop.RunningWithImage(L"Domivane.exe").size(), 2u);  // the new server and the copy
}

TEST_F(Escalation, TheWindowNearestTheTopIsAskedAndBothMustGo) {
    StartServer(OnClose::Ignore);
    const auto firstWindow = desktop.world().ZOrder().front();
    // A second instance of the server from its own folder, on top.
    const auto second = desktop.AddProcess(L"Domivane.exe", desktop.server.folder);
    const auto top = desktop.AddWindow(second, "domivane second", "C", OnClose::ExitProcess);
    RunProgram();
    EXPECT_FALSE(desktop.IsRunning(second));
    // The first one's window stayed: the wait failed, but the noted process owns no window.
    EXPECT_EQ(Searches(), 51);
    EXPECT_EQ(desktop.Count("FindWindowA"), 2);  // the lookup, then the windows of the first
    // Before the start the first is asked in its turn, given its 50 pauses, and ended.
    EXPECT_EQ(ClosePosts(), (std::vector<std::string>{CloseTo(top), CloseTo(firstWindow)}));
    EXPECT_EQ(Pauses(100), 101);
    EXPECT_EQ(Terminations(), 1);
    EXPECT_FALSE(desktop.IsRunning(server));
    EXPECT_EQ(ServersRunning(), 1u);
}

TEST_F(Escalation, AVanishWaitWhoseEventIsRefusedOnceStillGivesItsGrace) {
    desktop.commandLine = L"0";  // no checks: the first event belongs to the vanish wait
    desktop.faults.Fail("CreateEventA", 8, 1, 1);
    StartServer(OnClose::Ignore);
    RunProgram();
    EXPECT_EQ(Terminations(), 1);
    EXPECT_FALSE(desktop.IsRunning(server));
    EXPECT_GE(desktop.CallsNamed("TerminateProcess").front().atMs - desktop.CallsNamed("PostMessageA").front().atMs, 5000);
}

// Whatever its pauses meet, a server that ignores its close request is terminated only after
// its 5 s: a system that gives no event, or fails every system wait, still has the time pass;
// a vanish wait cut short by an error terminates nothing, and the look before the start gives
// its own grace.
struct PauseTrouble {
    const char* name;
    bool eventsRefused;
    bool systemWaitsFail;
    std::int64_t errorAtMs;  // a message whose handler raises, during the vanish wait; 0: none
};

void PrintTo(const PauseTrouble& t, std::ostream* os) { *os << t.name; }

struct GraceDespite : Escalation, ::testing::WithParamInterface<PauseTrouble> {};

TEST_P(GraceDespite, TheServerIsAskedAndTerminatedOnlyAfterItsFiveSeconds) {
    desktop.commandLine = L"0";  // no checks: the first pauses are the vanish wait's
    if (GetParam().eventsRefused) desktop.faults.Fail("CreateEventA", 8);
    if (GetParam().systemWaitsFail) desktop.faults.Fail("MsgWaitForMultipleObjects", 6);
    if (GetParam().errorAtMs != 0) desktop.PostAt(GetParam().errorAtMs, [] { throw rd::Error(5); });
    StartServer(OnClose::Ignore);
    RunProgram();
    ASSERT_EQ(ClosePosts().size(), 1u);
    ASSERT_EQ(Terminations(), 1);
    // Each of the grace's 50 pauses ends once what remains rounds to 0 ms: at most half a
    // millisecond early.
    constexpr std::int64_t kMs = rd::sim::VirtualClock::kTicksPerMs;
    EXPECT_GE(desktop.CallsNamed("TerminateProcess").front().atTicks - desktop.CallsNamed("PostMessageA").front().atTicks,
              (5000 + GetParam().errorAtMs) * kMs - 50 * (kMs / 2));
    EXPECT_EQ(desktop.ExitCode(server), rd::kStillActive);
    EXPECT_EQ(ServersRunning(), 1u);
    EXPECT_EQ(desktop.OpenEvents(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Escalation, GraceDespite,
                         ::testing::Values(PauseTrouble{"EveryEventRefused", true, false, 0},
                                           PauseTrouble{"EverySystemWaitFailing", false, true, 0},
                                           PauseTrouble{"NoEventAndEverySystemWaitFailing", true, true, 0},
                                           PauseTrouble{"AnErrorDuringTheVanishWait", false, false, 1000},
                                           PauseTrouble{"AnErrorDuringAVanishWaitWithNoEvent", true, false, 1000}),
                         [](const ::testing::TestParamInfo<PauseTrouble>& info) { return std::string(info.param.name); });

// A walk of the windows that the system fails is taken again: a window found on a later try is
// asked to close, and one that every try failed to find is looked for by the threads that own
// the windows; only where that route fails too is the server terminated, after its grace,
// without a close request. The server's window lies below the program's own. An untitled
// server is found by the look before the start alone.
struct WalkFailure {
    const char* name;
    const char* op;
    int first, last;  // the calls of op that fail
    bool titled;      // its title begins with "Domivane": the escalation's search finds it
    bool asked;
    const char* threadRouteFails = nullptr;  // and this call of the route by the threads, every time
    const char* alsoFailsOnce = nullptr;     // and the first call of this
};

void PrintTo(const WalkFailure& w, std::ostream* os) { *os << w.name; }

struct FailedWalk : Escalation, ::testing::WithParamInterface<WalkFailure> {};

TEST_P(FailedWalk, IsTakenAgainBeforeTheServerGoesWithoutItsCloseRequest) {
    const WalkFailure& c = GetParam();
    desktop.commandLine = L"0";
    if (!c.titled) desktop.server.title = L"Home automation";
    StartServer(OnClose::Ignore);
    const auto serverWindow = desktop.world().ZOrder().front();
    desktop.faults.Fail(c.op, rd::kErrorAccessDenied, c.first, c.last);
    if (c.threadRouteFails != nullptr) desktop.faults.Fail(c.threadRouteFails, rd::kErrorAccessDenied);
    if (c.alsoFailsOnce != nullptr) desktop.faults.Fail(c.alsoFailsOnce, rd::kErrorAccessDenied, 1, 1);
    RunProgram();
    ASSERT_EQ(Terminations(), 1);
    const std::int64_t terminatedAt = desktop.CallsNamed("TerminateProcess").front().atMs;
    if (c.asked) {
        ASSERT_EQ(ClosePosts(), std::vector<std::string>{CloseTo(serverWindow)});
        EXPECT_GE(terminatedAt - desktop.CallsNamed("PostMessageA").front().atMs, 5000);
        // Found by the escalation's search, its vanish wait searched after each pause.
        if (c.titled) {
            EXPECT_GT(Searches(), 50);
        }
    } else {
        EXPECT_TRUE(ClosePosts().empty());
        EXPECT_GE(terminatedAt, 5000);  // the look before the start gave its grace all the same
    }
    EXPECT_EQ(desktop.ExitCode(server), rd::kStillActive);
    EXPECT_EQ(ServersRunning(), 1u);
}

constexpr int kEvery = rd::sim::kEveryCall;
INSTANTIATE_TEST_SUITE_P(
    Escalation, FailedWalk,
    ::testing::Values(WalkFailure{"SearchFailsOnce", "GetWindow", 1, 1, true, true},
                      WalkFailure{"SearchFailsTwice", "GetWindow", 1, 2, true, true},
                      WalkFailure{"EveryWalkFails", "GetWindow", 1, kEvery, true, true},
                      WalkFailure{"EveryWalkAndTheThreadListFail", "GetWindow", 1, kEvery, true, false,
                                  "CreateToolhelp32ThreadSnapshot"},
                      WalkFailure{"LookBeforeTheStartFailsOnce", "FindWindowA", 1, 1, false, true},
                      WalkFailure{"LookBeforeTheStartFailsTwice", "FindWindowA", 1, 2, false, true},
                      WalkFailure{"LookBeforeTheStartKeepsFailing", "FindWindowA", 1, kEvery, false, true},
                      WalkFailure{"LookBeforeTheStartAndTheThreadsWindowsKeepFailing", "FindWindowA", 1, kEvery,
                                  false, false, "EnumThreadWindows"},
                      // The first read is the escalation's, of the window it did not find; the
                      // third the server window's owner, below the program's own.
                      WalkFailure{"OwnerReadFailsOnce", "GetWindowThreadProcessId", 3, 3, false, true},
                      WalkFailure{"OwnerReadKeepsFailing", "GetWindowThreadProcessId", 2, kEvery, false, true},
                      WalkFailure{"OwnerReadAndTheThreadListKeepFailing", "GetWindowThreadProcessId", 2, kEvery,
                                  false, false, "CreateToolhelp32ThreadSnapshot"},
                      // The escalation's read of the server window's owner fails, and so does
                      // IsWindow, saying the window has gone; the error of the read says the
                      // system failed it, and the search is taken again.
                      WalkFailure{"OwnerReadFailsOnceAndIsWindowWithIt", "GetWindowThreadProcessId", 1, 1, true, true,
                                  nullptr, "IsWindow"}),
    [](const ::testing::TestParamInfo<WalkFailure>& info) { return std::string(info.param.name); });

TEST_F(Escalation, ADecoyAboveTheServerIsNeverAskedToClose) {
    StartServer(OnClose::ExitProcess);
    const auto serverWindow = desktop.world().ZOrder().front();
    const auto editor = desktop.AddProcess(L"notepad.exe");
    const auto decoy = desktop.AddWindow(editor, "Domivane notes.txt - Editor", "Edit", OnClose::ExitProcess);
    RunProgram();
    EXPECT_EQ(ClosePosts(), std::vector<std::string>{CloseTo(serverWindow)});
    EXPECT_EQ(Terminations(), 0);
    EXPECT_TRUE(desktop.IsRunning(editor));
    EXPECT_TRUE(desktop.WindowExists(decoy));
    EXPECT_FALSE(desktop.IsRunning(server));
    EXPECT_EQ(ServersRunning(), 1u);
}

TEST_F(Escalation, AWindowThatGoesDuringTheWalkBeforeTheStartHidesNoWindowOfTheServer) {
    // Its title is no server's: the escalation finds no window, and the look before the start
    // asks each window of the process.
    desktop.server.title = L"Home automation";
    StartServer(OnClose::ExitProcess);
    const auto serverWindow = desktop.world().ZOrder().front();
    const auto decoy = desktop.AddWindow(desktop.AddProcess(L"x.exe"), "Notes");
    // The walk stands on the decoy, below the program's own window, when it goes (the first
    // call is the escalation's, for the window it did not find).
    desktop.faults.Before("GetWindowThreadProcessId", 3, [&] { desktop.RemoveWindow(decoy); });
    RunProgram();
    EXPECT_EQ(ClosePosts(), std::vector<std::string>{CloseTo(serverWindow)});
    EXPECT_EQ(Terminations(), 0);
    EXPECT_FALSE(desktop.IsRunning(server));
    EXPECT_EQ(ServersRunning(), 1u);
}

TEST_F(Escalation, AServerSeenByTheListThatEndsBeforeTheCountLetsTheCountOfNoneStart) {
    StartServer(OnClose::Ignore);
    desktop.faults.process[server].imageUnreadable = true;  // never ended by the run, only waited for
    // Every list is of IDs, so none names it by its file name, and the first look cannot note it.
    desktop.faults.Fail("CreateToolhelp32Snapshot", 5, 1);
    // The look before the start lists it, waits for it, lists it again, and it ends right
    // before the census that follows: the census is the later word.
    desktop.faults.Before("wmi.ExecQuery", 5, [&] { desktop.ExitProcess(server, 0); });
    RunProgram();
    EXPECT_EQ(Terminations(), 0);
    EXPECT_EQ(desktop.CallsNamed("StartProgram").size(), 1u);
    EXPECT_EQ(ServersRunning(), 1u);
}

TEST_F(Escalation, ACensusBelowWhatTheListShowsVouchesForNothingTheListCannotShow) {
    StartServer(OnClose::Ignore);
    desktop.faults.process[server].imageUnreadable = true;
    desktop.faults.process[server].unopenable = true;
    desktop.faults.Fail("CreateToolhelp32Snapshot", 5);
    desktop.faults.Before("wmi.Count", 1, [&] { desktop.faults.wmi.countAnswer = rd::Variant(std::int32_t{0}); });
    // Someone starts the server again meanwhile: the list shows it, the census counts none.
    desktop.faults.Before("server.shutdown", 1, [&] { desktop.StartServer(); });
    RunProgram(rd::kExitOldServerRemains);
    EXPECT_TRUE(desktop.CallsNamed("StartProgram").empty());
    EXPECT_TRUE(desktop.IsRunning(server));
}

TEST_F(Escalation, AServerSeenToHaveTakenTheOldOnesIdStaysNewWhenItsStartCanNoLongerBeRead) {
    // Right before the escalation's search the old one ends and a new server takes its ID.
    UnreadServerPassesItsIdBefore("GetWindow", 1);
    // The search reads the new one's start, later than the look; no read of a start succeeds after it.
    desktop.faults.Fail("GetProcessTimes", 5, 2);
    RunProgram(rd::kExitServerRunningAgain);
    EXPECT_TRUE(ClosePosts().empty());
    EXPECT_EQ(Terminations(), 0);
    EXPECT_TRUE(desktop.IsRunning(server));
}

TEST_F(Escalation, AServerListedByTheLookThatStartedAfterItStaysNewWhenItsStartCanNoLongerBeRead) {
    // The old server stays without its window; someone starts another right before the look's
    // list, whose start the look cannot read: it is held as one noted.
    StartServer(OnClose::DestroyWindow);
    const auto serverWindow = desktop.world().ZOrder().front();
    rd::ProcessId other = 0;
    desktop.faults.Before("CreateToolhelp32Snapshot", 2, [&] { other = desktop.StartServer(); });
    desktop.faults.Fail("GetProcessTimes", rd::kErrorAccessDenied, 2, 3);
    // The escalation reads its start, later than the look; from the look before the start on,
    // no start can be read.
    desktop.faults.Before("CreateToolhelp32Snapshot", 3, [&] {
        desktop.faults.Fail("GetProcessTimes", rd::kErrorAccessDenied, desktop.Count("GetProcessTimes") + 1);
    });
    RunProgram(rd::kExitServerRunningAgain);
    ASSERT_NE(other, 0u);
    EXPECT_EQ(ClosePosts(), std::vector<std::string>{CloseTo(serverWindow)});
    EXPECT_EQ(Terminations(), 1);
    EXPECT_FALSE(desktop.IsRunning(server));
    EXPECT_TRUE(desktop.IsRunning(other));
    EXPECT_TRUE(desktop.CallsNamed("StartProgram").empty());
}

TEST_F(Escalation, AServerStartedAfterTheLookStaysNewWhenTheClockStepsBackAfterItsStart) {
    // At the second check the old one ends and a new server takes its ID; at 2.5 s the clock
    // is set back an hour, and the new one's start reads as ahead of it.
    UnreadServerPassesItsIdBefore("wmi.ExecQuery", 2);
    desktop.StepClock(2500, -36'000'000'000LL);
    RunProgram(rd::kExitServerRunningAgain);
    EXPECT_TRUE(ClosePosts().empty());
    EXPECT_EQ(Terminations(), 0);
    EXPECT_TRUE(desktop.IsRunning(server));
}

// A server without a window, and one started by others at 300 ms; the look before the start
// lists both, and from then on neither list answers.
struct ListFailsAfterTheLookBeforeTheStart : Escalation {
    rd::ProcessId other = 0;
    void SetUp() override {
        Escalation::SetUp();
        desktop.server.hasWindow = false;
        StartServer(OnClose::Ignore);
        desktop.At(300, [this] { other = desktop.StartServer(); });
        desktop.faults.Fail("EnumProcesses", 5);
        desktop.faults.Fail("CreateToolhelp32Snapshot", 5, 4);  // the first asks whether it is beyond reach
    }
    void Expect() {
        RunProgram(rd::kExitServerRunningAgain);
        EXPECT_EQ(Terminations(), 1);
        EXPECT_FALSE(desktop.IsRunning(server));
        EXPECT_TRUE(desktop.IsRunning(other));
        EXPECT_TRUE(desktop.CallsNamed("StartProgram").empty());
    }
};

// Every old instance is asked for by its ID: the one the census counts has started since.
TEST_F(ListFailsAfterTheLookBeforeTheStart, TheServerTheCensusCountsIsTheOneStartedByOthers) { Expect(); }

// The census counts none; the one started by others is asked for by its ID, and still runs.
TEST_F(ListFailsAfterTheLookBeforeTheStart, ACensusOfNoneDoesNotMakeTheServerStartedByOthersGone) {
    desktop.faults.Before("wmi.Count", 4, [this] { desktop.faults.wmi.countAnswer = rd::Variant(std::int32_t{0}); });
    Expect();
}

// No whole list after the end: the old server that the look before the start showed, and that
// the first look could not list, is asked for by itself; a census of none does not make it gone.
TEST_F(Escalation, ACensusOfNoneDoesNotMakeAnOldServerTheFirstLookCouldNotListGone) {
    StartServer(OnClose::Ignore);
    desktop.faults.process[server].unterminable = true;
    // The first look has neither list (the snapshot's first call asks whether it is beyond reach).
    desktop.faults.Fail("CreateToolhelp32Snapshot", rd::kErrorAccessDenied, 2, 4);
    desktop.faults.Fail("EnumProcesses", rd::kErrorAccessDenied, 1, 1);
    // Right before the look before the start terminates it in vain, every list fails from then
    // on and the census counts none.
    desktop.faults.Before("TerminateProcess", 2, [&] {
        desktop.faults.Fail("CreateToolhelp32Snapshot", rd::kErrorAccessDenied, desktop.Count("CreateToolhelp32Snapshot") + 1);
        desktop.faults.Fail("EnumProcesses", rd::kErrorAccessDenied, desktop.Count("EnumProcesses") + 1);
        desktop.faults.wmi.countAnswer = rd::Variant(std::int32_t{0});
    });
    RunProgram(rd::kExitOldServerRemains);
    EXPECT_EQ(Terminations(), 2);
    EXPECT_TRUE(desktop.CallsNamed("StartProgram").empty());
    EXPECT_TRUE(desktop.IsRunning(server));
}

// An old server that no look can read or open, beside every snapshot failing and no allowance:
// only the lists of IDs, with its ID unread, and the census tell what runs before the start.
struct UnreadOldServer : Escalation {
    void SetUp() override {
        Escalation::SetUp();
        desktop.commandLine = L"-1";
        StartServer(OnClose::Ignore);
        desktop.faults.process[server].imageUnreadable = true;
        desktop.faults.process[server].unopenable = true;
        desktop.faults.Fail("CreateToolhelp32Snapshot", rd::kErrorAccessDenied);
    }
};

// The census counts it, the list beside the count hides it, and the recount falls to none; a
// server someone starts right after the recount is shown by the lists that follow. While the
// old one stays hidden, the count that fell is false, and the count of one stands against its
// own list, which showed none: one may run unseen, and none is started.
TEST_F(UnreadOldServer, ACountThatFellLeavesTheLargerOneAgainstItsOwnList) {
    rd::ProcessId other = 0;
    desktop.faults.Before("wmi.Count", 2, [&] { desktop.faults.wmi.countAnswer = rd::Variant(std::int32_t{0}); });
    desktop.faults.Before("EnumProcesses", 5, [&] { other = desktop.StartServer(); });
    RunProgram(rd::kExitOldServerRemains);
    ASSERT_NE(other, 0);
    EXPECT_TRUE(desktop.IsRunning(server));
    EXPECT_TRUE(desktop.IsRunning(other));
    EXPECT_TRUE(desktop.CallsNamed("StartProgram").empty());
}

// Right before the recount's count the old one ends and someone starts a server: the count of
// one is of the new one, which the list after it shows whole, and it is left alone.
TEST_F(UnreadOldServer, ARecountIsSettledByTheListAfterIt) {
    rd::ProcessId other = 0;
    desktop.faults.Before("wmi.Count", 2, [&] {
        desktop.ExitProcess(server, 0);
        other = desktop.StartServer();
    });
    RunProgram(rd::kExitServerRunningAgain);
    ASSERT_NE(other, 0);
    EXPECT_TRUE(desktop.IsRunning(other));
    EXPECT_TRUE(desktop.CallsNamed("StartProgram").empty());
}

TEST_F(Escalation, AProcessWhoseImageCannotBeReadIsNeitherEndedNorStartedBeside) {
    StartServer(OnClose::Ignore);
    desktop.faults.process[server].imageUnreadable = true;
    RunProgram(rd::kExitOldServerRemains);
    EXPECT_EQ(Searches(), 1);
    EXPECT_TRUE(ClosePosts().empty());
    EXPECT_EQ(Terminations(), 0);
    EXPECT_EQ(KillOpens(), 0);
    EXPECT_TRUE(desktop.CallsNamed("StartProgram").empty());
    EXPECT_TRUE(desktop.IsRunning(server));
}

TEST_F(Escalation, ZeroAllowanceEscalatesAtOnce) {
    desktop.commandLine = L"-1";
    StartServer(OnClose::Ignore);
    RunProgram();
    EXPECT_EQ(Censuses(), 0);
    EXPECT_EQ(desktop.CallsNamed("PostMessageA").at(0).atMs, 0);
    EXPECT_EQ(Terminations(), 1);
}

}  // namespace
