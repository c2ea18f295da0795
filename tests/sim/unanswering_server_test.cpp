// A server that does not answer its automation calls, and one that cannot be reached at all:
// the calls get one time limit, and the relaunch still finds the server's folder.
#include "sim_fixture.h"

namespace {

using rd::sim::kNever;
using rd::sim::OnClose;
using simtest::Run;
using simtest::SimDesktop;

const std::string kRelaunch = "C:\\Program Files\\Domivane\\Domivane.exe|2|32";

// A hung server: it answers neither its calls nor WM_CLOSE, and never exits on its own.
void Hang(SimDesktop& d) {
    d.commandLine = L"0.05";
    d.server.exitAfterShutdownMs.reset();
    d.server.onClose = OnClose::Ignore;
}

struct UnansweredCall {
    const char* what;
    std::int64_t createMs, getAppPathMs, shutdownMs;
    bool getAppPathMade, shutdownMade;
    const char* folderFrom;  // the relaunch's folder: "image" of the process, or "answer"
};

TEST_F(Run, HungServerIsGivenUpOnAfterThirtySecondsThenTerminatedAndStartedAgain) {
    const UnansweredCall cases[] = {
        {"creation never returns", kNever, 0, 0, false, false, "image"},
        {"GetAppPath never returns", 0, kNever, 0, true, false, "image"},
        {"shutdown never returns", 0, 0, kNever, true, true, "answer"},
        // The limit is shared: what the creation used is gone for the calls after it.
        {"slow creation, then GetAppPath never returns", 12000, kNever, 0, true, false, "image"},
        {"creation just within the limit, GetAppPath left no time", 30000, 0, 0, false, false, "image"},
    };
    for (const auto& c : cases) {
        SimDesktop d;
        Hang(d);
        d.server.create.costMs = c.createMs;
        d.server.getAppPath.costMs = c.getAppPathMs;
        d.server.shutdown.costMs = c.shutdownMs;
        // The answer names the image's folder in its own way, so that the relaunch shows
        // where its folder came from.
        d.server.folder = L"D:\\Answer";
        d.server.appPath = rd::Variant(L"d:\\answer\\");
        const auto old = d.StartServer();
        bool serviced = false;
        d.PostAt(5000, [&] { serviced = true; });
        rd::RunProgram(d);

        const auto checks = d.CallsNamed("wmi.ExecQuery");
        ASSERT_EQ(checks.size(), 3u) << c.what;
        EXPECT_EQ(checks.front().atMs, 30000) << c.what;
        EXPECT_TRUE(serviced) << c.what << ": the queue was not serviced while waiting";
        EXPECT_EQ(d.Count("server.GetAppPath"), c.getAppPathMade ? 1 : 0) << c.what;
        EXPECT_EQ(d.Count("server.shutdown"), c.shutdownMade ? 1 : 0) << c.what;
        // Escalated against the still-running server and terminated it.
        EXPECT_EQ(d.Count("TerminateProcess"), 1) << c.what;
        EXPECT_FALSE(d.IsRunning(old)) << c.what;
        EXPECT_EQ(d.ExitCode(old), rd::kStillActive) << c.what;
        const std::string expected =
            std::string(c.folderFrom) == "image" ? "D:\\Answer\\Domivane.exe|2|32" : "d:\\answer\\\\Domivane.exe|2|32";
        EXPECT_EQ(d.CallsNamed("StartProgram").size(), 1u) << c.what;
        EXPECT_EQ(d.CallsNamed("StartProgram").at(0).detail, expected) << c.what;
        EXPECT_EQ(d.Count("EnumProcesses"), std::string(c.folderFrom) == "image" ? 1 : 0) << c.what;
        EXPECT_EQ(d.LiveAutomationObjects(), 0) << c.what;
        EXPECT_EQ(simtest::LastCallOfTheForm(d), "DestroyWindow") << c.what;
    }
}

TEST_F(Run, SlowButHealthyServerThatOutlastsTheLimitStillExitsAndIsSeenToGo) {
    desktop.server.shutdown.costMs = 45000;  // works through shutdown for 45 s, then exits 2 s later
    const auto old = desktop.StartServer();
    RunProgram();
    EXPECT_EQ(desktop.CallsNamed("abandoned").at(0).atMs, 30000);
    EXPECT_EQ(desktop.CallsNamed("wmi.ExecQuery").front().atMs, 30000);
    EXPECT_FALSE(Escalated());
    EXPECT_FALSE(desktop.IsRunning(old));
    EXPECT_EQ(desktop.ExitCode(old), 0u);
    EXPECT_EQ(desktop.CallsNamed("StartProgram").at(0).atMs, 47000);
    EXPECT_EQ(Starts(), std::vector<std::string>{kRelaunch});
}

TEST_F(Run, AnsweringServerIsNotHeldToTheLimitNorLookedUp) {
    desktop.server.create.costMs = 9000;
    desktop.server.getAppPath.costMs = 9000;
    desktop.server.shutdown.costMs = 9000;
    desktop.StartServer();
    RunProgram();
    EXPECT_EQ(desktop.Count("abandoned"), 0);
    EXPECT_EQ(desktop.Count("server.shutdown"), 1);
    EXPECT_EQ(desktop.CallsNamed("wmi.ExecQuery").front().atMs, 27000);
    EXPECT_EQ(desktop.Count("EnumProcesses"), 0);
    EXPECT_EQ(Starts(), std::vector<std::string>{kRelaunch});
}

// Where the relaunch comes from when the server gave no folder.
TEST_F(Run, ServerThatGaveNoFolderIsStartedFromTheFolderOfItsRunningImage) {
    struct Case {
        const char* what;
        std::function<void(SimDesktop&)> arrange;
        std::string relaunch;
    };
    const Case cases[] = {
        {"class not registered, server running", [](SimDesktop& d) { d.StartServer(); }, kRelaunch},
        {"class not registered, nothing running", [](SimDesktop&) {}, "\\Domivane.exe|2|32"},
        {"two in one folder, any letter case",
         [](SimDesktop& d) {
             d.AddProcess(L"notepad.exe", L"C:\\Windows");
             rd::sim::ServerScript first;
             first.folder = L"C:\\PROGRAM FILES\\DOMIVANE";
             d.StartServer(first);
             d.StartServer();
         },
         "C:\\PROGRAM FILES\\DOMIVANE\\Domivane.exe|2|32"},
        {"one that cannot be read gives way to the next",
         [](SimDesktop& d) {
             const auto elevated = d.AddProcess(L"domivane.exe", L"E:\\Elevated");
             d.faults.process[elevated].imageUnreadable = true;
             // Gone before the start: one that might be the server would hold it back.
             d.At(1000, [&d, elevated] { d.ExitProcess(elevated, 0); });
             d.StartServer();
         },
         kRelaunch},
        {"the process list cannot be read",
         [](SimDesktop& d) {
             d.faults.Fail("EnumProcesses", 5);
             d.StartServer();
         },
         "\\Domivane.exe|2|32"},
    };
    for (const auto& c : cases) {
        SimDesktop d;
        d.faults.classNotRegistered = true;
        d.commandLine = L"0.05";
        c.arrange(d);
        rd::RunProgram(d);
        ASSERT_EQ(d.CallsNamed("StartProgram").size(), 1u) << c.what;
        EXPECT_EQ(d.CallsNamed("StartProgram").at(0).detail, c.relaunch) << c.what;
        // Read before the checks, while the server still runs.
        EXPECT_LT(d.CallsNamed("EnumProcesses").at(0).atMs, 1) << c.what;
    }
}

// A copy in another folder runs beside the server, listed first, and the server cannot tell
// its folder: which is the server cannot be told, so neither is touched.
struct TwoFoldersCase {
    const char* name;
    bool classRegistered;  // then GetAppPath fails, and the object had is let go
};

class TwoFolders : public ::testing::TestWithParam<TwoFoldersCase> {};

TEST_P(TwoFolders, NeitherIsAskedEndedNorStarted) {
    const TwoFoldersCase& c = GetParam();
    SimDesktop d;
    d.commandLine = L"0.05";
    d.faults.classNotRegistered = !c.classRegistered;
    d.server.getAppPath.raises = static_cast<std::int32_t>(0x80004005u);
    d.AddProcess(L"notepad.exe", L"C:\\Windows");
    rd::sim::ServerScript backup = d.server;
    backup.folder = L"E:\\Other";
    const auto copy = d.StartServer(backup);
    const auto server = d.StartServer();
    EXPECT_EQ(rd::RunProgram(d), rd::kExitOldServerRemains);
    EXPECT_EQ(d.Count("server.GetAppPath"), c.classRegistered ? 1 : 0);
    EXPECT_EQ(d.Count("server.shutdown"), 0);
    EXPECT_EQ(d.Count("PostMessageA"), 0);
    EXPECT_EQ(d.Count("TerminateProcess"), 0);
    EXPECT_EQ(d.Count("StartProgram"), 0);
    EXPECT_TRUE(d.IsRunning(copy));
    EXPECT_TRUE(d.IsRunning(server));
    EXPECT_EQ(d.LiveAutomationObjects(), 0);
    EXPECT_EQ(d.OpenProcessHandles(), 0u);
    EXPECT_EQ(simtest::LastCallOfTheForm(d), "DestroyWindow");
}

INSTANTIATE_TEST_SUITE_P(Run, TwoFolders,
                         ::testing::Values(TwoFoldersCase{"ClassNotRegistered", false},
                                           TwoFoldersCase{"GetAppPathFails", true}),
                         [](const ::testing::TestParamInfo<TwoFoldersCase>& info) { return std::string(info.param.name); });

}  // namespace
