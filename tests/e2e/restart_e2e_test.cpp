// RestartDomivane.exe against a real (test) server under the real system: the server runs from
// "C:\Program Files\Domivane Test", C:\Program.exe waits for a path split at its first blank,
// and each case checks which server processes exist once the program has ended by itself.
// Run one case per process: Wine keeps a killed local server's class registration for the rest
// of the wineserver's life.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/fixture_ids.h"
#include "lab/lab.h"

namespace {

using e2e::Events;
using e2e::Lab;
using e2e::Process;

std::wstring g_restartExe;  // --restart=<path of RestartDomivane.exe>
std::wstring g_fixtures;    // the folder of this driver, which holds the fixtures as well

// Generous: the allowance in these cases is at most a few seconds, the escalation about ten,
// and a hung server's calls are given up on after 30.
constexpr DWORD kRunTimeoutMs = 90000;
constexpr DWORD kSettleTimeoutMs = 30000;

enum class Decoy { None, BelowServer, AboveServer };

// What becomes of the server that ran before the restart.
enum class Fate {
    ExitsAfterShutdown,  // leaves on its own after shutdown, never asked to close
    ExitsOnClose,        // asked to close, then leaves on its own
    Terminated,          // ended from outside, with the still-active code as its exit code
    Gone,                // ended one way or the other
    Untouched,           // still running and never asked to close
};

struct Scenario {
    const char* name;
    const char* behaviour;  // of the server running beforehand; nullptr: none runs
    bool registered;
    Decoy decoy;
    const wchar_t* argument;  // nullptr: no argument
    bool relaunched;          // exactly one new server, minimised, from its folder
    Fate before;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

const Scenario kScenarios[] = {
    {"OrderlyDefaultAllowance", "orderly", true, Decoy::None, nullptr, true, Fate::ExitsAfterShutdown},
    {"OrderlyShortAllowance", "orderly", true, Decoy::None, L"0.05", true, Fate::ExitsAfterShutdown},
    // COM starts the server for the program's request; that one is shut down and replaced.
    {"RegisteredNotRunning", nullptr, true, Decoy::None, L"0.05", true, Fate::Gone},
    {"NotRegisteredNotRunning", nullptr, false, Decoy::None, nullptr, false, Fate::Gone},
    // Unreachable: the folder is read from the running process, the window is asked to close.
    {"NotRegisteredButRunning", "orderly", false, Decoy::None, L"0.05", true, Fate::ExitsOnClose},
    // Hung: it answers neither calls nor window messages; given up on, then terminated.
    {"HungServer", "hang", true, Decoy::None, L"0.05", true, Fate::Terminated},
    {"HungServerNotRegistered", "hang", false, Decoy::None, L"0.05", true, Fate::Terminated},
    // Still hung at the end, its creation call never answered: the program ends all the same.
    {"HungServerBehindDecoy", "hang", true, Decoy::AboveServer, L"0.05", true, Fate::Untouched},
    {"IgnoresShutdownClosesOnRequest", "close", true, Decoy::None, L"0.05", true, Fate::ExitsOnClose},
    {"IgnoresShutdownAndClose", "stubborn", true, Decoy::None, L"0.05", true, Fate::Terminated},
    {"ExitsAfterTheAllowance", "late 8000", true, Decoy::None, L"0.05", true, Fate::Gone},
    {"DecoyBelowStubbornServer", "stubborn", true, Decoy::BelowServer, L"0.05", true, Fate::Terminated},
    // The decoy is the first match: it is asked to close, but it is not the server.
    {"DecoyAboveServer", "close", true, Decoy::AboveServer, L"0.05", true, Fate::Untouched},
};

// The process that owns the first top-level window, in z-order, whose title begins with
// "Domivane" in any letter case; 0 when there is none.
DWORD FirstDomivaneWindowOwner() {
    for (HWND w = ::GetWindow(::GetDesktopWindow(), GW_CHILD); w != nullptr; w = ::GetWindow(w, GW_HWNDNEXT)) {
        wchar_t title[256] = {};
        const int n = ::GetWindowTextW(w, title, 256);
        if (n >= 8 && ::CompareStringOrdinal(title, 8, L"Domivane", 8, TRUE) == CSTR_EQUAL) {
            DWORD pid = 0;
            ::GetWindowThreadProcessId(w, &pid);
            return pid;
        }
    }
    return 0;
}

// Everything a case starts, ended when the case is over, however it ends.
struct CaseProcesses {
    explicit CaseProcesses(const Lab& l) : lab(l) {}
    CaseProcesses(const CaseProcesses&) = delete;
    CaseProcesses& operator=(const CaseProcesses&) = delete;
    ~CaseProcesses() {
        restart.Terminate();
        decoy.Terminate();
        Lab::TerminateLeftovers();
        lab.RemoveProgramExe();
    }
    const Lab& lab;
    Process restart;
    Process before;
    Process decoy;
};


class Restart : public ::testing::TestWithParam<Scenario> {};

TEST_P(Restart, EndsByItselfWithTheExpectedServers) {
    const Scenario& s = GetParam();
    ASSERT_FALSE(g_restartExe.empty()) << "pass --restart=<path of RestartDomivane.exe>";
    Lab lab(g_fixtures);
    CaseProcesses run(lab);

    ASSERT_TRUE(lab.Install());
    ASSERT_TRUE(s.registered ? lab.Register() : lab.Unregister());
    ASSERT_TRUE(lab.SetBehaviour(s.behaviour != nullptr ? s.behaviour : "orderly"));
    ASSERT_TRUE(lab.PlantProgramExe());

    // Without a window manager the window shown last is on top.
    if (s.decoy == Decoy::BelowServer) run.decoy = lab.StartDecoy();
    if (s.behaviour != nullptr) {
        run.before = lab.StartServer(SW_SHOWNORMAL);
        ASSERT_TRUE(run.before);
        ASSERT_TRUE(lab.ServerEvents().Has("ready", run.before.pid()));
    }
    if (s.decoy == Decoy::AboveServer) run.decoy = lab.StartDecoy();
    if (s.decoy != Decoy::None) {
        ASSERT_TRUE(run.decoy);
        ASSERT_TRUE(lab.DecoyEvents().Has("ready", run.decoy.pid()));
        ASSERT_EQ(FirstDomivaneWindowOwner(),
                  s.decoy == Decoy::AboveServer ? run.decoy.pid() : run.before.pid());
    }

    const ULONGLONG started = ::GetTickCount64();
    run.restart = Process::Start(g_restartExe, s.argument != nullptr ? s.argument : L"", SW_SHOWNORMAL,
                                 L"C:\\windows");
    ASSERT_TRUE(run.restart) << "cannot start " << e2e::ToUtf8(g_restartExe);
    ASSERT_TRUE(run.restart.WaitExit(kRunTimeoutMs)) << "RestartDomivane.exe did not end by itself";
    std::printf("RestartDomivane.exe ended by itself after %llu ms\n", ::GetTickCount64() - started);

    // Whatever the program started exists by now; servers that COM started for it or that
    // were told to go may take a moment to leave.
    const std::vector<DWORD> running = e2e::ProcessesNamed(Lab::kServerImage);
    if (run.before && s.before != Fate::Untouched) {
        EXPECT_TRUE(run.before.WaitExit(kSettleTimeoutMs)) << "the server that ran before is still there";
    }
    const Events events = Lab::ServerEventsOnceStarted(running, kSettleTimeoutMs);

    std::vector<DWORD> fresh;  // servers started neither by this test nor by COM
    for (const e2e::ServerStart& start : events.starts) {
        if (start.pid == run.before.pid()) continue;
        if (start.StartedByCom()) {
            EXPECT_TRUE(events.Has("shutdown", start.pid)) << "COM started a server nobody shut down";
            EXPECT_TRUE(Process::Open(start.pid).WaitExit(kSettleTimeoutMs)) << "a COM-started server stayed";
            continue;
        }
        fresh.push_back(start.pid);
    }
    for (DWORD pid : running) {
        EXPECT_NE(events.StartOf(pid), nullptr) << "a server process " << pid << " that never logged its start";
    }

    if (s.relaunched) {
        EXPECT_EQ(fresh.size(), 1u) << "expected exactly one new server process";
        for (DWORD pid : fresh) {
            const e2e::ServerStart& start = *events.StartOf(pid);
            EXPECT_EQ(start.show, static_cast<unsigned>(SW_SHOWMINIMIZED));
            EXPECT_NE(start.flags & STARTF_USESHOWWINDOW, 0u);
            EXPECT_TRUE(e2e::SamePath(start.exe, Lab::ServerPath())) << e2e::ToUtf8(start.exe);
            EXPECT_TRUE(Process::Open(start.pid).Running());
        }
    } else {
        EXPECT_TRUE(fresh.empty()) << "a server was started from " << e2e::ToUtf8(events.StartOf(fresh.front())->exe);
    }

    if (run.before) {
        const DWORD pid = run.before.pid();
        const Events after = lab.ServerEvents();  // the exit line is written last
        switch (s.before) {
        case Fate::ExitsAfterShutdown:
            EXPECT_TRUE(after.Has("shutdown", pid));
            EXPECT_FALSE(after.Has("wmclose", pid));
            EXPECT_TRUE(after.Has("exit", pid));
            EXPECT_EQ(run.before.ExitCode(), 0u);
            break;
        case Fate::ExitsOnClose:
            EXPECT_TRUE(after.Has("wmclose", pid));
            EXPECT_TRUE(after.Has("exit", pid));
            EXPECT_EQ(run.before.ExitCode(), 0u);
            break;
        case Fate::Terminated:
            EXPECT_FALSE(after.Has("exit", pid));
            EXPECT_EQ(run.before.ExitCode(), static_cast<DWORD>(STILL_ACTIVE));
            break;
        case Fate::Gone: break;  // the wait above
        case Fate::Untouched:
            EXPECT_TRUE(run.before.Running());
            EXPECT_FALSE(after.Has("wmclose", pid));
            break;
        }
    }

    if (s.decoy != Decoy::None) {
        EXPECT_TRUE(run.decoy.Running()) << "the decoy was terminated";
        EXPECT_EQ(lab.DecoyEvents().Has("wmclose", run.decoy.pid()), s.decoy == Decoy::AboveServer);
    }
    EXPECT_FALSE(lab.ProgramExeRan()) << "C:\\Program.exe was run";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Restart, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// The fixtures themselves, so that a failing case above points at the program.
TEST(Fixture, AutomationReachesTheRunningServer) {
    Lab lab(g_fixtures);
    CaseProcesses run(lab);
    ASSERT_TRUE(lab.Install());
    ASSERT_TRUE(lab.Register());
    ASSERT_TRUE(lab.SetBehaviour("orderly"));
    run.before = lab.StartServer(SW_SHOWNORMAL);
    ASSERT_TRUE(lab.ServerEvents().Has("ready", run.before.pid()));

    e2e::ComApartment com;
    ASSERT_HRESULT_SUCCEEDED(com.result());
    CLSID clsid = {};
    ASSERT_HRESULT_SUCCEEDED(::CLSIDFromProgID(e2e::kProgId, &clsid));
    e2e::ComPtr<IDispatch> app;
    ASSERT_HRESULT_SUCCEEDED(::CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, app.put_void()));

    auto call = [&](const wchar_t* name, VARIANT* result) {
        DISPID id = DISPID_UNKNOWN;
        LPOLESTR n = const_cast<LPOLESTR>(name);
        HRESULT hr = app->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, &id);
        if (FAILED(hr)) return hr;
        DISPPARAMS none = {};
        return app->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &none, result,
                           nullptr, nullptr);
    };
    VARIANT path;
    ::VariantInit(&path);
    ASSERT_HRESULT_SUCCEEDED(call(L"GETAPPPATH", &path));
    e2e::UniqueBstr owned(path.vt == VT_BSTR ? path.bstrVal : nullptr);
    ASSERT_EQ(path.vt, VT_BSTR);
    EXPECT_STREQ(owned.get(), Lab::kFolder);
    ASSERT_HRESULT_SUCCEEDED(call(L"Shutdown", nullptr));
    app.reset();

    EXPECT_TRUE(run.before.WaitExit(kSettleTimeoutMs));
    const Events events = lab.ServerEvents();
    EXPECT_TRUE(events.Has("getapppath", run.before.pid()));
    EXPECT_TRUE(events.Has("exit", run.before.pid()));
    EXPECT_EQ(events.starts.size(), 1u) << "COM started a second server instead of using the running one";
}

TEST(Fixture, DecoyIgnoresCloseRequests) {
    Lab lab(g_fixtures);
    CaseProcesses run(lab);
    run.decoy = lab.StartDecoy();
    ASSERT_TRUE(lab.DecoyEvents().Has("ready", run.decoy.pid()));
    HWND window = ::FindWindowW(nullptr, e2e::kDecoyTitle);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(::PostMessageW(window, WM_CLOSE, 0, 0));
    const DWORD pid = run.decoy.pid();
    e2e::WaitForFile(Lab::DecoyLogPath(), kSettleTimeoutMs,
                     [&](const std::string& t) { return e2e::ParseEvents(t).Has("wmclose", pid); });
    EXPECT_TRUE(lab.DecoyEvents().Has("wmclose", pid));
    EXPECT_TRUE(::IsWindow(window));
    EXPECT_TRUE(run.decoy.Running());
}

}  // namespace

int main(int argc, char** argv) {
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    ::testing::InitGoogleTest(&argc, argv);
    int wargc = 0;
    LPWSTR* wargv = ::CommandLineToArgvW(::GetCommandLineW(), &wargc);
    e2e::UniqueLocal owner(reinterpret_cast<HLOCAL>(wargv));
    const std::wstring key = L"--restart=";
    for (int i = 1; wargv != nullptr && i < wargc; ++i) {
        const std::wstring arg = wargv[i];
        if (arg.rfind(key, 0) == 0) g_restartExe = arg.substr(key.size());
    }
    g_fixtures = e2e::FolderOf(e2e::ModulePath());
    const int status = RUN_ALL_TESTS();
    // A filter that names no case is a mistake in the build, not a pass.
    if (::testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
        std::fprintf(stderr, "no test matches the filter\n");
        return 1;
    }
    return status;
}
