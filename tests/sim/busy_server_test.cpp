// A server busy in a long operation turns the program's calls away for a while: each such call
// is made again after a pause, within the calls' one time limit, and the restart stays orderly.
#include "sim_fixture.h"

namespace {

using rd::sim::Rejection;
using rd::sim::ServerScript;
using simtest::SimDesktop;

const std::string kRelaunch = "C:\\Program Files\\Domivane\\Domivane.exe|2|32";

enum class Member { Create, GetAppPath, Shutdown };

rd::sim::Reply& ReplyOf(ServerScript& s, Member m) {
    switch (m) {
    case Member::Create: return s.create;
    case Member::GetAppPath: return s.getAppPath;
    default: return s.shutdown;
    }
}

const char* RecordOf(Member m) {
    switch (m) {
    case Member::Create: return "server.create";
    case Member::GetAppPath: return "server.GetAppPath";
    default: return "server.shutdown";
    }
}

struct Busy {
    const char* name;
    Member member;
    std::int32_t code;
};

void PrintTo(const Busy& b, std::ostream* os) { *os << b.name; }

std::string Named(const ::testing::TestParamInfo<Busy>& info) { return info.param.name; }

// Whether the run escalated in any way: a close request or a termination.
bool Forced(const SimDesktop& d) { return d.Count("PostMessageA") > 0 || d.Count("TerminateProcess") > 0; }

const Busy kBusy[] = {
    {"CreationRetryLater", Member::Create, rd::kServerBusy},
    {"CreationRejected", Member::Create, rd::kCallRejected},
    // How Wine's component runtime reports a creation that the server turned away.
    {"CreationClassNotRegistered", Member::Create, rd::kClassNotRegistered},
    {"GetAppPathRetryLater", Member::GetAppPath, rd::kServerBusy},
    {"GetAppPathRejected", Member::GetAppPath, rd::kCallRejected},
    {"ShutdownRetryLater", Member::Shutdown, rd::kServerBusy},
    {"ShutdownRejected", Member::Shutdown, rd::kCallRejected},
};

class BusyForAFewSeconds : public ::testing::TestWithParam<Busy> {};

TEST_P(BusyForAFewSeconds, IsWaitedForAndShutsDownWithoutCloseRequestOrTermination) {
    const Busy& b = GetParam();
    SimDesktop d;
    d.commandLine = L"0.1";
    constexpr std::int64_t kBusyUntilMs = 3000;
    ReplyOf(d.server, b.member).rejects = Rejection{b.code, kBusyUntilMs};
    const auto old = d.StartServer();
    std::int64_t servicedAtMs = -1;
    d.PostAt(1500, [&] { servicedAtMs = d.NowMs(); });
    EXPECT_EQ(rd::RunProgram(d), rd::kExitRestarted);

    // Made again and again while busy, with growing pauses, never more than a second apart.
    const auto calls = d.CallsNamed(RecordOf(b.member));
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls.front().atMs, 0);
    for (std::size_t i = 1; i < calls.size(); ++i) {
        const std::int64_t gap = calls[i].atMs - calls[i - 1].atMs;
        EXPECT_GE(gap, 100) << "call " << i;
        EXPECT_LE(gap, 1000) << "call " << i;
        if (i >= 2) {
            EXPECT_GE(gap, calls[i - 1].atMs - calls[i - 2].atMs) << "call " << i;
        }
    }
    EXPECT_LT(calls[calls.size() - 2].atMs, kBusyUntilMs);
    EXPECT_GE(calls.back().atMs, kBusyUntilMs);
    EXPECT_LE(calls.back().atMs, kBusyUntilMs + 1000);
    // The queue was serviced during the pauses, not after them.
    EXPECT_EQ(servicedAtMs, 1500);

    // Each call answered once, then the orderly course.
    EXPECT_EQ(d.appPathAnswers.size(), 1u);
    EXPECT_EQ(d.Count("abandoned"), 0);
    EXPECT_FALSE(Forced(d));
    EXPECT_FALSE(d.IsRunning(old));
    EXPECT_EQ(d.ExitCode(old), 0u);
    const auto checks = d.CallsNamed("wmi.ExecQuery");
    ASSERT_FALSE(checks.empty());
    EXPECT_GE(checks.front().atMs, kBusyUntilMs);
    EXPECT_EQ(checks.size(), 3u);  // gone 2 s after shutdown
    EXPECT_EQ(d.CallsNamed("StartProgram").size(), 1u);
    EXPECT_EQ(d.CallsNamed("StartProgram").at(0).detail, kRelaunch);
    EXPECT_EQ(d.RunningWithImage(L"domivane.exe").size(), 1u);
    EXPECT_EQ(d.LiveAutomationObjects(), 0);
    EXPECT_EQ(d.OpenEvents(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Run, BusyForAFewSeconds, ::testing::ValuesIn(kBusy), Named);

class BusyForGood : public ::testing::TestWithParam<Busy> {};

// One that stays busy is given up on at the limit, as a hung server is, and then closed.
TEST_P(BusyForGood, IsGivenUpOnAtTheLimitThenAskedToClose) {
    const Busy& b = GetParam();
    SimDesktop d;
    d.commandLine = L"0.05";
    ReplyOf(d.server, b.member).rejects = Rejection{b.code, 3600000};
    const auto old = d.StartServer();
    EXPECT_EQ(rd::RunProgram(d), rd::kExitRestarted);

    const auto calls = d.CallsNamed(RecordOf(b.member));
    // A pause between the calls, not a spin; none after the limit.
    EXPECT_GE(calls.size(), 20u);
    EXPECT_LE(calls.size(), 40u);
    EXPECT_LT(calls.back().atMs, 30000);
    const auto checks = d.CallsNamed("wmi.ExecQuery");
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_TRUE(simtest::ReachedAfterItsCalls(checks.front().atMs, 30000));
    // What comes after the refused call is not made at all.
    if (b.member != Member::Shutdown) {
        EXPECT_EQ(d.Count("server.shutdown"), 0);
    }
    EXPECT_EQ(d.Count("PostMessageA"), 1);  // it closes on the request
    EXPECT_FALSE(d.IsRunning(old));
    EXPECT_EQ(d.CallsNamed("StartProgram").size(), 1u);
    EXPECT_EQ(d.CallsNamed("StartProgram").at(0).detail, kRelaunch);
    EXPECT_EQ(d.LiveAutomationObjects(), 0);
}

INSTANTIATE_TEST_SUITE_P(Run, BusyForGood, ::testing::ValuesIn(kBusy), Named);

// Failures that say nothing of a busy server are not waited out: the call is made once.
struct NotBusy {
    const char* name;
    std::function<void(SimDesktop&)> arrange;
    const char* record;  // the call made once
};

void PrintTo(const NotBusy& n, std::ostream* os) { *os << n.name; }

const NotBusy kNotBusy[] = {
    {"CreationFailsToStartTheServer",
     [](SimDesktop& d) {
         d.server.create.rejects = Rejection{static_cast<std::int32_t>(0x80080005u), 3000};  // CO_E_SERVER_EXEC_FAILURE
         d.StartServer();
     },
     "server.create"},
    {"GetAppPathFails",
     [](SimDesktop& d) {
         d.server.getAppPath.rejects = Rejection{static_cast<std::int32_t>(0x80004005u), 3000};  // E_FAIL
         d.StartServer();
     },
     "server.GetAppPath"},
    {"ShutdownDisconnected",
     [](SimDesktop& d) {
         d.server.shutdown.rejects = Rejection{rd::kDisconnected, 3000};
         d.StartServer();
     },
     "server.shutdown"},
    // A class that is not registered, with no server to wait for, goes straight on.
    {"ClassNotRegisteredNoServerRunning",
     [](SimDesktop& d) { d.faults.Fail("CreateObject", static_cast<std::uint32_t>(rd::kClassNotRegistered)); },
     "CreateObject"},
    // A server of another session is not the one this run's component runtime would reach.
    {"ClassNotRegisteredServerInAnotherSession",
     [](SimDesktop& d) {
         d.server.create.rejects = Rejection{rd::kClassNotRegistered, 3000};
         const auto pid = d.StartServer();
         d.world().FindProcess(pid)->session = 2;
     },
     "server.create"},
    // Nor is a server waited for that cannot be looked for.
    {"ClassNotRegisteredProcessListUnreadable",
     [](SimDesktop& d) {
         d.server.create.rejects = Rejection{rd::kClassNotRegistered, 3000};
         d.faults.Fail("CreateToolhelp32Snapshot", 5);
         d.StartServer();
     },
     "server.create"},
};

class NotBusyServer : public ::testing::TestWithParam<NotBusy> {};

TEST_P(NotBusyServer, FailedCallIsMadeOnceAndTheChecksBeginAtOnce) {
    SimDesktop d;
    d.commandLine = L"0.05";
    GetParam().arrange(d);
    rd::RunProgram(d);
    EXPECT_EQ(d.Count(GetParam().record), 1);
    const auto checks = d.CallsNamed("wmi.ExecQuery");
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ(checks.front().atMs, 0);
}

INSTANTIATE_TEST_SUITE_P(Run, NotBusyServer, ::testing::ValuesIn(kNotBusy),
                         [](const ::testing::TestParamInfo<NotBusy>& info) { return std::string(info.param.name); });

}  // namespace
