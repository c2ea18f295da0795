// The simulated desktop's own fault machinery: each case shows that a fault happens where it
// is set, and how the program meets it.
#include <stdexcept>

#include "sim_fixture.h"
#include "census/WindowCount.h"

namespace {

using rd::sim::kNever;
using rd::sim::OnClose;
using rd::sim::ServerScript;
using simtest::Run;
using simtest::SimDesktop;

const std::string kRelaunch = "C:\\Program Files\\Domivane\\Domivane.exe|2|32";

TEST(SimFaults, NthCallFailureHitsExactlyTheCallsInItsRange) {
    struct Case { int first, last; std::vector<bool> failed; };
    const Case cases[] = {
        {2, 2, {false, true, false, false}},
        {3, rd::sim::kEveryCall, {false, false, true, true}},
        {2, 3, {false, true, true, false}},
    };
    for (const auto& c : cases) {
        SimDesktop d;
        d.faults.Fail("CreateEventA", 1450, c.first, c.last);
        for (std::size_t i = 0; i < c.failed.size(); ++i) {
            const rd::KernelHandle h = d.CreateEventA(true, false);
            EXPECT_EQ(h == 0, c.failed[i]) << c.first << ".." << c.last << " call " << i + 1;
            if (h == 0) {
                EXPECT_EQ(d.GetLastError(), 1450u);
            } else {
                d.CloseHandle(h);
            }
        }
    }
}

TEST(SimFaults, AFaultOnAnOperationWithNoFailureIsRefusedAtSetUp) {
    SimDesktop d;
    EXPECT_THROW(d.faults.Fail("GetTickCount64", 5), std::invalid_argument);
    EXPECT_THROW(d.faults.Fail("createeventa", 5), std::invalid_argument);
    // A member of the server or the service fails through its reply alone.
    EXPECT_THROW(d.faults.Fail("server.shutdown", 5), std::invalid_argument);
    EXPECT_THROW(d.faults.Fail("GetObject", 5), std::invalid_argument);
}

TEST(SimWorld, AnIdPassesToANewProcessOnlyOnceNoHandleHoldsTheOld) {
    SimDesktop d;
    const auto old = d.AddProcess(L"victim.exe");
    d.faults.process[old].unterminable = true;
    const rd::KernelHandle handle = d.OpenProcess(rd::kProcessAllAccess, false, old);
    d.ExitProcess(old, 7);
    // As on the system: while a handle is open, the ID stays with the ended process.
    EXPECT_THROW(d.ReuseProcessId(old, L"bystander.exe"), std::logic_error);
    std::uint32_t code = 0;
    ASSERT_TRUE(d.GetExitCodeProcess(handle, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(d.TerminateProcess(handle, 1), 0);  // it has ended
    d.CloseHandle(handle);
    EXPECT_EQ(d.ReuseProcessId(old, L"bystander.exe"), old);
    EXPECT_TRUE(d.IsRunning(old));
    EXPECT_FALSE(d.faults.Of(old).unterminable);  // the old process's fault does not pass on
    EXPECT_THROW(d.ReuseProcessId(old, L"again.exe"), std::logic_error);  // still in use
}

// A file's two reads: FileIdInfo's full ID, the older read's low halves alone, and no
// FileIdInfo on a file system without it. Two files may share the older read on ReFS.
TEST(SimWorld, TheOlderReadOfAFileTellsOnlyTheLowHalvesOfItsIdentity) {
    SimDesktop d;
    d.world().SetFile(L"C:\\a.exe", rd::sim::FileRecord{0x1122334455667788ULL, 42, 7});
    d.world().SetFile(L"D:\\b.exe", rd::sim::FileRecord{0x1122334455667788ULL, 42, 9});
    d.world().SetFile(L"E:\\c.exe", rd::sim::FileRecord{0x99, 5, 0, false});
    const auto read = [&](const wchar_t* path, bool ex, rd::FileIdentity* identity) {
        const rd::ScopedHandle file(d, d.CreateFileW(path, rd::kFileReadAttributes, rd::kFileShareRead, rd::kOpenExisting, 0));
        return file && (ex ? d.GetFileInformationByHandleEx(file.get(), identity)
                           : d.GetFileInformationByHandle(file.get(), identity));
    };
    rd::FileIdentity a, b, older, c;
    ASSERT_TRUE(read(L"c:/A.exe", true, &a));
    ASSERT_TRUE(read(L"D:\\b.exe", true, &b));
    EXPECT_EQ(a, (rd::FileIdentity{rd::FileIdentity::Source::FileIdInfo, 0x1122334455667788ULL, 42, 7}));
    EXPECT_NE(a, b);
    ASSERT_TRUE(read(L"C:\\a.exe", false, &older));
    EXPECT_EQ(older, (rd::FileIdentity{rd::FileIdentity::Source::ByHandleFileInformation, 0x55667788u, 42, 0}));
    ASSERT_TRUE(read(L"D:\\b.exe", false, &b));
    EXPECT_EQ(older, b);
    EXPECT_FALSE(read(L"E:\\c.exe", true, &c));
    EXPECT_EQ(d.GetLastError(), rd::kErrorInvalidParameter);
    EXPECT_TRUE(read(L"E:\\c.exe", false, &c));
    EXPECT_EQ(d.OpenFileHandles(), 0u);
}

// An elevated process opens for a query and a wait only; its token tells its user unless that
// is refused; the program's own token tells the desktop's user.
TEST(SimWorld, AnElevatedProcessOpensOnlyForAQueryAndItsTokenTellsItsUser) {
    SimDesktop d;
    rd::sim::ProcessPlan plan;
    plan.image = L"Domivane.exe";
    plan.user = L"S-1-5-21-9-1002";
    const rd::ProcessId other = d.AddProcess(plan);
    d.faults.process[other].elevated = true;
    EXPECT_EQ(d.OpenProcess(rd::kProcessTerminate, false, other), 0);
    EXPECT_EQ(d.GetLastError(), rd::kErrorAccessDenied);
    const rd::ScopedHandle query(d, d.OpenProcess(rd::kProcessQueryLimitedInformation | rd::kSynchronize, false, other));
    ASSERT_TRUE(query);
    const auto userOf = [&](rd::KernelHandle process, rd::TokenUser* user) {
        rd::KernelHandle token = 0;
        if (!d.OpenProcessToken(process, rd::kTokenQuery, &token)) return false;
        const rd::ScopedHandle held(d, token);
        return d.GetTokenInformation(held.get(), user);
    };
    rd::TokenUser own, its;
    ASSERT_TRUE(userOf(d.GetCurrentProcess(), &own));
    ASSERT_TRUE(userOf(query.get(), &its));
    EXPECT_NE(own, its);
    EXPECT_EQ(own.sid.size(), 8u + 5 * 4) << "the bytes of a SID of five sub-authorities";
    d.faults.process[other].userUnreadable = true;
    EXPECT_FALSE(userOf(query.get(), &its));
    EXPECT_EQ(d.GetLastError(), rd::kErrorAccessDenied);
    EXPECT_EQ(d.OpenTokens(), 0u);
}

TEST(SimWorld, TheOwnerOfAWindowThatHasGoneIsReadAsAnInvalidWindowHandle) {
    SimDesktop d;
    const auto pid = d.AddProcess(L"app.exe");
    const auto hwnd = d.AddWindow(pid, "title");
    rd::ProcessId owner = 0;
    EXPECT_NE(d.GetWindowThreadProcessId(hwnd, &owner), 0u);
    EXPECT_EQ(owner, pid);
    d.RemoveWindow(hwnd);
    owner = 0;
    d.SetLastError(0);
    EXPECT_EQ(d.GetWindowThreadProcessId(hwnd, &owner), 0u);
    EXPECT_EQ(owner, 0u);
    EXPECT_EQ(d.GetLastError(), rd::kErrorInvalidWindowHandle);
}

TEST(SimClock, TheTickCountNeverStepsBackWhenTheSystemClockDoes) {
    SimDesktop d;
    const std::int64_t system0 = d.GetSystemTimeAsFileTime();
    const std::uint64_t tick0 = d.GetTickCount64();
    d.StepClock(10, -36'000'000'000LL);  // an hour back
    d.Elapse(20);
    EXPECT_LT(d.GetSystemTimeAsFileTime(), system0);
    EXPECT_EQ(d.GetTickCount64(), tick0 + 20);
}

TEST(SimRecords, TheHarnessIsNotRecordedNorCounted) {
    SimDesktop d;
    d.faults.Fail("GetWindowTextA", 5, 1, 1);
    const auto pid = d.AddProcess(L"app.exe");
    const auto hwnd = d.AddWindow(pid, "title");
    d.RemoveWindow(d.AddWindow(pid, "other"));
    d.ExitProcess(d.AddProcess(L"gone.exe"), 0);
    EXPECT_TRUE(d.Calls().empty());
    char buffer[16];
    EXPECT_EQ(d.GetWindowTextA(hwnd, buffer, 16), 0);  // the program's first call fails
    EXPECT_EQ(d.GetWindowTextA(hwnd, buffer, 16), 5);
    EXPECT_EQ(d.Count("GetWindowTextA"), 2);
}

// The program against the faults.

TEST_F(Run, TheNthCensusFailingIsAnsweredByTheProcessList) {
    desktop.commandLine = L"0.05";
    desktop.server.exitAfterShutdownMs = 2500;
    const auto old = desktop.StartServer();
    desktop.faults.wmi.bind.Fail(static_cast<std::int32_t>(0x80041003u), 3, 3);
    RunProgram();
    // The third check came from the process list and still saw the server.
    EXPECT_EQ(desktop.Count("GetObject"), 3);
    EXPECT_EQ(Pauses(1000), 3);
    EXPECT_TRUE(Escalated());
    EXPECT_FALSE(desktop.IsRunning(old));
    EXPECT_EQ(desktop.RunningWithImage(L"Domivane.exe").size(), 1u);
}

TEST_F(Run, ServerThatExitsJustBeforeItIsOpenedIsNotTerminated) {
    desktop.commandLine = L"0.05";
    desktop.server.exitAfterShutdownMs.reset();
    desktop.server.onClose = OnClose::Ignore;
    const auto old = desktop.StartServer();
    // The first open asks whether it may be ended at all; the second is the look before shutdown.
    desktop.faults.Before("OpenProcess", 2, [&] { desktop.ExitProcess(old, 0); });
    RunProgram();
    EXPECT_EQ(desktop.Count("OpenProcess"), 2);
    EXPECT_EQ(desktop.Count("TerminateProcess"), 0);
    EXPECT_EQ(desktop.ExitCode(old), 0u);
    EXPECT_EQ(Starts(), std::vector<std::string>{kRelaunch});
}

TEST_F(Run, EachServerProcessFollowsItsOwnScript) {
    // The first answers and leaves after shutdown; a second, started from outside at 1.5 s,
    // ignores the close request and refuses to be ended.
    desktop.commandLine = L"0.05";
    const auto first = desktop.StartServer();
    ServerScript stubborn;
    stubborn.exitAfterShutdownMs.reset();
    stubborn.onClose = OnClose::Ignore;
    stubborn.terminable = false;
    rd::ProcessId second = 0;
    desktop.At(1500, [&] { second = desktop.StartServer(stubborn); });
    RunProgram(rd::kExitServerRunningAgain);
    EXPECT_EQ(desktop.Count("server.shutdown"), 1);  // asked of the first only
    EXPECT_FALSE(desktop.IsRunning(first));
    ASSERT_NE(second, 0);
    EXPECT_TRUE(desktop.IsRunning(second));
    EXPECT_EQ(Censuses(), 3);
    // The second was not there at shutdown: it is left alone, and no third one is started.
    EXPECT_EQ(desktop.Count("PostMessageA"), 0);
    EXPECT_EQ(desktop.Count("TerminateProcess"), 0);
    EXPECT_TRUE(Starts().empty());
}

TEST_F(Run, SlowManagementServiceDelaysEveryCheckByItsCost) {
    desktop.server.exitAfterShutdownMs = 2500;
    desktop.faults.wmi.query.costMs = 400;
    desktop.StartServer();
    RunProgram();
    std::vector<std::int64_t> at;
    for (const auto& c : desktop.CallsNamed("wmi.ExecQuery")) at.push_back(c.atMs);
    EXPECT_EQ(at, (std::vector<std::int64_t>{0, 1400, 2800}));
    EXPECT_EQ(Starts(), std::vector<std::string>{kRelaunch});
}

TEST(SimWmi, AServiceThatNeverAnswersHoldsTheCensusForever) {
    // The census sets no limit of its own: it would never return.
    const std::pair<const char*, std::function<void(rd::sim::WmiFaults&)>> cases[] = {
        {"wmi.bind", [](auto& f) { f.bind.costMs = kNever; }},
        {"wmi.ExecQuery", [](auto& f) { f.query.costMs = kNever; }},
        {"wmi.Count", [](auto& f) { f.count.costMs = kNever; }},
    };
    for (const auto& [call, hang] : cases) {
        SimDesktop d;
        hang(d.faults.wmi);
        d.StartServer();
        std::string stuck;
        try {
            rd::WindowCount::ProcessCount(d, L"domivane.exe");
        } catch (const rd::sim::WaitsForever& w) {
            stuck = w.call;
        }
        EXPECT_EQ(stuck, call);
    }
}

}  // namespace
