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
    std::size_t ServersRunning() const { return desktop.RunningWithImage(L"Domivane.exe").size(); }
    std::vector<std::string> ClosePosts() const {
        std::vector<std::string> out;
        for (const auto& c : desktop.CallsNamed("PostMessageA")) out.push_back(c.detail);
        return out;
    }
    std::string CloseTo(rd::Hwnd hwnd) const { return std::to_string(hwnd) + " 16 0 0"; }
};

TEST_F(Escalation, NoWindowWithThePrefixRelaunchesAtOnce) {
    desktop.server.hasWindow = false;
    StartServer(OnClose::Ignore);
    desktop.AddWindow(desktop.AddProcess(L"x.exe"), "My Domivane notes");
    RunProgram();
    EXPECT_EQ(desktop.Count("GetDesktopWindow"), 1);
    EXPECT_TRUE(ClosePosts().empty());
    EXPECT_EQ(Terminations(), 0);
    EXPECT_EQ(Pauses(100), 0);
    EXPECT_EQ(desktop.CallsNamed("StartProgram").at(0).atMs, 3000);
}

TEST_F(Escalation, WindowThatClosesOnRequestEndsTheBranch) {
    StartServer(OnClose::ExitProcess, 250);
    RunProgram();
    EXPECT_EQ(ClosePosts().size(), 1u);
    EXPECT_EQ(Searches(), 4);
    EXPECT_EQ(Pauses(100), 3);
    EXPECT_EQ(Terminations(), 0);
    EXPECT_EQ(desktop.Count("OpenProcess"), 0);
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
    EXPECT_EQ(desktop.Calls().back().name, "DestroyWindow");
}

TEST_F(Escalation, ServerThatLeavesItsWindowUnansweredIsTerminatedEvenIfKillFails) {
    StartServer(OnClose::Ignore);
    desktop.faults.process[server].unterminable = true;
    RunProgram();
    EXPECT_EQ(Terminations(), 1);
    EXPECT_EQ(Searches(), 101);
    EXPECT_EQ(Pauses(100), 100);
    EXPECT_EQ(desktop.CallsNamed("StartProgram").size(), 1u);
}

TEST_F(Escalation, RemainingWindowOfAnotherProcessIsNoReasonToTerminate) {
    // The server destroys its window but keeps running; another program's window remains.
    const auto other = desktop.AddProcess(L"domivane.exe");  // even of the same image name
    desktop.AddWindow(other, "Domivane Monitor");
    StartServer(OnClose::DestroyWindow);
    RunProgram();
    EXPECT_EQ(Searches(), 51);
    EXPECT_EQ(desktop.Count("FindWindowA"), 1);
    EXPECT_EQ(Terminations(), 0);
    EXPECT_TRUE(desktop.IsRunning(other));
}

TEST_F(Escalation, TheWindowNearestTheTopIsAskedAndBothMustGo) {
    StartServer(OnClose::Ignore);
    const auto second = desktop.AddProcess(L"Domivane.exe");
    const auto top = desktop.AddWindow(second, "domivane second", "C", OnClose::ExitProcess);
    RunProgram();
    EXPECT_EQ(ClosePosts(), std::vector<std::string>{CloseTo(top)});
    EXPECT_FALSE(desktop.IsRunning(second));
    // The first server's window stayed: the wait failed, but the noted process owns no window.
    EXPECT_EQ(Searches(), 51);
    EXPECT_EQ(Pauses(100), 50);
    EXPECT_EQ(Terminations(), 0);
    EXPECT_TRUE(desktop.IsRunning(server));
}

TEST_F(Escalation, FailedVanishWaitLeadsOnToTheLookup) {
    desktop.commandLine = L"0";  // no checks: the first event belongs to the vanish wait
    desktop.faults.Fail("CreateEventA", 8, 1, 1);
    StartServer(OnClose::Ignore);
    RunProgram();
    EXPECT_EQ(desktop.Count("FindWindowA"), 1);
    EXPECT_EQ(Terminations(), 1);
    EXPECT_FALSE(desktop.IsRunning(server));
    EXPECT_EQ(Searches(), 2);  // the second wait, with its own waiter, found the window gone
}

TEST_F(Escalation, ADecoyOfAnotherProgramIsAskedToCloseButNeverTerminated) {
    StartServer(OnClose::ExitProcess);
    const auto editor = desktop.AddProcess(L"notepad.exe");
    const auto decoy = desktop.AddWindow(editor, "Domivane notes.txt - Editor");
    RunProgram();
    EXPECT_EQ(ClosePosts(), std::vector<std::string>{CloseTo(decoy)});
    EXPECT_EQ(Terminations(), 0);
    EXPECT_TRUE(desktop.IsRunning(editor));
    EXPECT_TRUE(desktop.WindowExists(decoy));
    EXPECT_EQ(desktop.CallsNamed("QueryFullProcessImageName").at(0).detail, std::to_string(editor));
    EXPECT_EQ(desktop.CallsNamed("StartProgram").size(), 1u);
}

TEST_F(Escalation, AProcessWhoseImageCannotBeReadIsNotTerminated) {
    StartServer(OnClose::Ignore);
    desktop.faults.process[server].imageUnreadable = true;
    RunProgram();
    EXPECT_EQ(Terminations(), 0);
    EXPECT_EQ(desktop.Count("OpenProcess"), 0);
    EXPECT_EQ(Searches(), 51);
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
