#include "sim_fixture.h"

namespace {

using simtest::Run;
using simtest::SimDesktop;

const std::string kRelaunch = "C:\\Program Files\\Domivane\\Domivane.exe|2|32";

TEST_F(Run, OrderlyServerIsAskedThenCheckedEverySecondThenStartedMinimised) {
    const auto old = desktop.StartServer();  // exits 2 s after shutdown
    RunProgram();

    // The single-run mutex, the window, then create, folder, shutdown, release, all before
    // the first check.
    EXPECT_EQ(IndexOf("CreateMutexW"), 0);
    EXPECT_EQ(IndexOf("CreateMainWindow"), 1);
    EXPECT_EQ(desktop.CallsNamed("CreateMainWindow")[0].detail, "Form1");
    const long create = IndexOf("CreateObject"), path = IndexOf("server.GetAppPath"),
               shutdown = IndexOf("server.shutdown"), release = IndexOf("release"),
               check = IndexOf("wmi.ExecQuery");
    EXPECT_LT(create, path);
    EXPECT_LT(path, shutdown);
    EXPECT_LT(shutdown, release);
    EXPECT_LT(release, check);
    EXPECT_EQ(desktop.CallsNamed("CreateObject")[0].detail, "domivane.application");

    EXPECT_EQ(Censuses(), 3);  // at 0, 1000 and 2000 ms: gone at the third
    EXPECT_EQ(Pauses(1000), 2);
    EXPECT_FALSE(Escalated());
    EXPECT_FALSE(desktop.IsRunning(old));
    EXPECT_EQ(Starts(), std::vector<std::string>{kRelaunch});
    EXPECT_EQ(desktop.RunningWithImage(L"domivane.exe").size(), 1u);
    EXPECT_FALSE(desktop.WindowExists(desktop.MainWindow()));
    EXPECT_EQ(LastCallOfTheForm(), "DestroyWindow");
    EXPECT_EQ(desktop.LiveAutomationObjects(), 0);
    EXPECT_EQ(desktop.OpenEvents(), 0u);
    EXPECT_EQ(desktop.OpenMutexes(), 0u);
    EXPECT_EQ(desktop.OpenProcessHandles(), 0u);
}

TEST_F(Run, DefaultAllowanceIsThreeHundredChecksAndPauses) {
    desktop.server.exitAfterShutdownMs.reset();
    desktop.StartServer();
    RunProgram();
    EXPECT_EQ(Censuses(), 300);
    EXPECT_EQ(Pauses(1000), 300);
    // The last pause is followed by the escalation, not by another check.
    const auto checks = desktop.CallsNamed("wmi.ExecQuery");
    EXPECT_TRUE(simtest::ReachedAfterItsCalls(checks.back().atMs, 299000));
    EXPECT_TRUE(simtest::ReachedAfterItsCalls(desktop.CallsNamed("GetDesktopWindow").at(0).atMs, 300000));
    EXPECT_EQ(Starts(), std::vector<std::string>{kRelaunch});
}

TEST_F(Run, ServerGoneAtTheFirstCheckGivesNoPause) {
    desktop.server.exitAfterShutdownMs = 0;
    desktop.StartServer();
    RunProgram();
    EXPECT_EQ(Censuses(), 1);
    EXPECT_EQ(desktop.Count("MsgWaitForMultipleObjects"), 0);
    EXPECT_FALSE(Escalated());
    EXPECT_EQ(Starts(), std::vector<std::string>{kRelaunch});
    EXPECT_EQ(desktop.NowMs(), 0);
}

TEST_F(Run, ArgumentTextSetsTheNumberOfChecks) {
    struct Case { const wchar_t* argument; const wchar_t* separator; int checks; };
    const Case cases[] = {{L"", L".", 300},   {L"2 minutes", L".", 300}, {L" 2 ", L".", 120},
                          {L"0.125", L".", 8}, {L"2,5", L",", 150},      {L"0,5", L",", 30},
                          {L"0.5", L",", 300},  {L"0", L".", 0},
                          {L"-1", L".", 0}};
    for (const auto& c : cases) {
        SimDesktop d;
        d.commandLine = c.argument;
        d.decimalSeparator = c.separator;
        d.server.exitAfterShutdownMs.reset();
        d.StartServer();
        rd::RunProgram(d);
        std::wstring label(c.argument);
        EXPECT_EQ(d.Count("wmi.ExecQuery"), c.checks) << std::string(label.begin(), label.end());
        EXPECT_GE(d.Count("GetDesktopWindow"), 1);  // outlived the checks: escalation
    }
}

TEST_F(Run, NoCheckAtAllStillCreatesAndReleasesTheWaiter) {
    desktop.commandLine = L"0";
    desktop.server.exitAfterShutdownMs.reset();
    desktop.StartServer();
    RunProgram();
    EXPECT_EQ(Censuses(), 0);
    EXPECT_EQ(Pauses(1000), 0);
    EXPECT_TRUE(Escalated());
}

TEST_F(Run, SaturatedAllowanceEndsAfter32767Checks) {
    desktop.commandLine = L"600";
    desktop.server.exitAfterShutdownMs.reset();
    desktop.StartServer();
    RunProgram();
    EXPECT_EQ(Censuses(), 32767);
    EXPECT_EQ(Pauses(1000), 32767);
    EXPECT_EQ(Starts(), std::vector<std::string>{kRelaunch});
}

// Each failing step of the sequence, and where the sequence goes on.
TEST_F(Run, ServerClassNotRegistered) {
    desktop.faults.classNotRegistered = true;
    desktop.server.exitAfterShutdownMs.reset();
    desktop.commandLine = L"0.05";
    const auto old = desktop.StartServer();
    RunProgram();
    EXPECT_EQ(desktop.Count("server.GetAppPath"), 0);
    EXPECT_EQ(desktop.Count("server.shutdown"), 0);
    EXPECT_EQ(Censuses(), 3);
    EXPECT_TRUE(Escalated());
    EXPECT_FALSE(desktop.IsRunning(old));  // it closed on WM_CLOSE
    // The folder comes from the process that ran, read before the checks.
    EXPECT_EQ(Starts(), std::vector<std::string>{kRelaunch});
}

TEST_F(Run, FolderThatCannotBeReadIsTakenFromTheServersImageAndShutdownIsStillMade) {
    const std::pair<const char*, std::function<void(rd::sim::ServerScript&)>> cases[] = {
        {"GetAppPath raises", [](auto& s) { s.getAppPath.raises = static_cast<std::int32_t>(0x80004005u); }},
        {"GetAppPath gives no text", [](auto& s) { s.appPath = rd::Variant(rd::Variant::Object()); }},
        {"GetAppPath gives the empty text", [](auto& s) { s.appPath = rd::Variant(L""); }},
    };
    for (const auto& [what, inject] : cases) {
        SimDesktop d;
        inject(d.server);
        // It is gone by the time shutdown returns: the folder must be read before.
        d.server.shutdown.costMs = 50;
        const auto pid = d.StartServer();
        d.At(10, [&d, pid] { d.ExitProcess(pid, 0); });
        rd::RunProgram(d);
        EXPECT_EQ(d.Count("server.shutdown"), 1) << what;
        EXPECT_EQ(d.CallsNamed("StartProgram").at(0).detail, kRelaunch) << what;
    }
}

TEST_F(Run, FolderIsUsedAsItComes) {
    desktop.server.folder = L"D:\\Domivane";
    desktop.server.appPath = rd::Variant(L"D:\\Domivane\\");
    desktop.StartServer();
    RunProgram();
    EXPECT_EQ(Starts(), std::vector<std::string>{"D:\\Domivane\\\\Domivane.exe|2|32"});
}

TEST_F(Run, ShutdownFailingLeavesTheChecksToRunOut) {
    desktop.server.shutdown.raises = static_cast<std::int32_t>(0x80010108u);
    desktop.commandLine = L"0.1";
    desktop.StartServer();
    RunProgram();
    EXPECT_EQ(Censuses(), 6);
    EXPECT_EQ(Pauses(1000), 6);
    EXPECT_TRUE(Escalated());
    EXPECT_EQ(Starts(), std::vector<std::string>{kRelaunch});
}

TEST_F(Run, EveryEventRefusedStillPausesEachSecondAndGivesTheGraceThenRestarts) {
    desktop.faults.Fail("CreateEventA", 8);
    desktop.server.exitAfterShutdownMs.reset();
    desktop.server.onClose = rd::sim::OnClose::Ignore;
    desktop.commandLine = L"0.1";
    const auto server = desktop.StartServer();
    RunProgram();
    const auto queries = desktop.CallsNamed("wmi.ExecQuery");
    ASSERT_EQ(queries.size(), 6u);
    for (std::size_t i = 1; i < queries.size(); ++i) EXPECT_EQ(queries[i].atMs - queries[i - 1].atMs, 1000) << i;
    EXPECT_EQ(Pauses(1000), 6);
    // Its window was asked to close, and the process ended only after its 5 s.
    const auto closes = desktop.CallsNamed("PostMessageA");
    const auto terminations = desktop.CallsNamed("TerminateProcess");
    ASSERT_EQ(closes.size(), 1u);
    ASSERT_EQ(terminations.size(), 1u);
    EXPECT_GE(terminations[0].atMs - closes[0].atMs, 5000);
    EXPECT_EQ(desktop.ExitCode(server), rd::kStillActive);
    EXPECT_EQ(Starts(), std::vector<std::string>{kRelaunch});
    // No pause had an event.
    for (const auto& c : desktop.CallsNamed("CreateEventA")) EXPECT_TRUE(c.failed);
    EXPECT_EQ(desktop.OpenEvents(), 0u);
}

TEST_F(Run, APauseWhoseEventIsRefusedTwiceStillLastsItsSecond) {
    desktop.faults.Fail("CreateEventA", 8, 1, 2);
    desktop.server.exitAfterShutdownMs = 2500;
    desktop.commandLine = L"0.1";
    desktop.StartServer();
    RunProgram();
    const auto queries = desktop.CallsNamed("wmi.ExecQuery");
    ASSERT_EQ(queries.size(), 4u);
    for (std::size_t i = 1; i < queries.size(); ++i) EXPECT_EQ(queries[i].atMs - queries[i - 1].atMs, 1000) << i;
    EXPECT_EQ(Starts(), std::vector<std::string>{kRelaunch});
}

TEST_F(Run, FailedRelaunchStillUnloads) {
    desktop.faults.Fail("StartProgram", 2);
    desktop.StartServer();
    RunProgram(rd::kExitStartFailed);
    EXPECT_EQ(Starts().size(), 1u);
    EXPECT_EQ(LastCallOfTheForm(), "DestroyWindow");
    EXPECT_FALSE(desktop.WindowExists(desktop.MainWindow()));
}

TEST_F(Run, MainWindowThatCouldNotBeCreatedStillRestarts) {
    desktop.faults.Fail("CreateMainWindow", 8);
    desktop.StartServer();
    RunProgram();
    EXPECT_EQ(Starts(), std::vector<std::string>{kRelaunch});
}

TEST_F(Run, MainWindowKeepsDefaultHandlingDuringPauses) {
    // A close request to the hidden window gets the default handling; the restart goes on.
    desktop.StartServer();
    desktop.PostAt(500, [this] { desktop.PostMessageA(desktop.MainWindow(), rd::kWmClose, 0, 0); });
    RunProgram();
    EXPECT_EQ(Censuses(), 3);
    EXPECT_EQ(Starts(), std::vector<std::string>{kRelaunch});
}

}  // namespace
