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

TEST_F(Escalation, AVanishWaitThatCannotPauseTerminatesNothing) {
    desktop.commandLine = L"0";
    desktop.faults.Fail("CreateEventA", 8);
    StartServer(OnClose::Ignore);
    RunProgram(rd::kExitOldServerRemains);
    EXPECT_EQ(Terminations(), 0);
    EXPECT_TRUE(desktop.IsRunning(server));
}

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
    desktop.faults.Fail("CreateToolhelp32Snapshot", 5, 2);  // the lists after the first are of IDs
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
