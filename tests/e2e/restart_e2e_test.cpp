// RestartDomivane.exe against a real (test) server under the real system: the server runs from
// "C:\Program Files\Domivane Test", C:\Program.exe waits for a path split at its first blank,
// and each case checks the program's exit code and which server processes exist once it has
// ended by itself.
// Run one case per process: Wine keeps a killed local server's class registration for the rest
// of the wineserver's life.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/fixture_ids.h"
#include "lab/lab.h"
#include "promised_codes.h"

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
// Between the starts of two copies of the program.
constexpr DWORD kSecondRunDelayMs = 200;
// What a job's end is given to take a process in it with it.
constexpr DWORD kJobEndMs = 5000;

using namespace promised;

// Another program's window that looks like the server's, above or below it in z-order.
enum class Decoy {
    None,
    BelowServer,
    AboveServer,      // an editor's "Domivane notes.txt"
    BackupCopyAbove,  // a Domivane.exe of another folder, its window "DOMIVANE backup"
    BackupCopyFirst,  // the same copy, started before the server: the list of IDs shows it first
    LookalikeAbove,   // another program's window with the server's very title and class
};

// What else happens while the program runs.
enum class During {
    Nothing,
    SecondRun,   // a second copy of the program starts shortly after the first
    RenameFile,  // the server's program file is renamed once the server is told to shut down
    OtherStart,  // someone else starts the server once it is told to shut down
};

// What becomes of the server that ran before the restart.
enum class Fate {
    ExitsAfterShutdown,  // leaves on its own after shutdown, never asked to close
    ExitsOnClose,        // asked to close, then leaves on its own
    Terminated,          // ended from outside, with the still-active code as its exit code
    Gone,                // ended one way or the other
    Untouched,           // still runs, never told to shut down nor asked to close
};

// The job the program runs in, if any; the case closes its handle once the program has ended.
enum class InJob {
    None,
    AllowsBreakaway,   // a scheduler's: kill on close, breakaway allowed
    RefusesBreakaway,  // a terminal tab's: kill on close, nothing leaves it
};

struct Scenario {
    const char* name;
    const char* behaviour;  // of the server running beforehand; nullptr: none runs
    bool registered;
    Decoy decoy;
    const wchar_t* argument;  // nullptr: no argument
    During during;
    bool relaunched;  // exactly one new server, minimised, from its folder
    Fate before;
    ExitCode exit;  // of the program; with a second run, of one copy while the other exits 3
    // A drive letter mapped onto the installation folder's parent, through which the server
    // names its folder while it runs from C:; 0 for none.
    wchar_t drive = 0;
    InJob job = InJob::None;
    const wchar_t* folder = nullptr;  // the installation folder; nullptr: Lab::kFolder
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

bool Windowless(const Scenario& s) {
    return s.behaviour != nullptr && std::string(s.behaviour).find("nowindow") != std::string::npos;
}

// No window of the server's has a title that begins with "Domivane".
bool NoTitledWindow(const Scenario& s) {
    return Windowless(s) || (s.behaviour != nullptr && std::string(s.behaviour).find("othertitle") != std::string::npos);
}

bool Busy(const Scenario& s) {
    return s.behaviour != nullptr && std::string(s.behaviour).find("busy") != std::string::npos;
}

// A folder whose server path, "\\Domivane.exe" included, is 259 characters: MAX_PATH less its
// terminating null, the longest that a start without the long-path prefix takes.
const std::wstring kLongestFolder = L"C:\\Long\\" + std::wstring(100, L'a') + L"\\" + std::wstring(137, L'b');

const Scenario kScenarios[] = {
    {"OrderlyDefaultAllowance", "orderly", true, Decoy::None, nullptr, During::Nothing, true,
     Fate::ExitsAfterShutdown, kRestarted},
    {"OrderlyShortAllowance", "orderly", true, Decoy::None, L"0.05", During::Nothing, true,
     Fate::ExitsAfterShutdown, kRestarted},
    // COM starts the server for the program's request; that one is shut down and replaced.
    {"RegisteredNotRunning", nullptr, true, Decoy::None, L"0.05", During::Nothing, true, Fate::Gone, kRestarted},
    // No folder from anywhere: the start of "\Domivane.exe" fails.
    {"NotRegisteredNotRunning", nullptr, false, Decoy::None, nullptr, During::Nothing, false, Fate::Gone,
     kStartFailed},
    // Unreachable: the folder is read from the running process, the window is asked to close.
    {"NotRegisteredButRunning", "orderly", false, Decoy::None, L"0.05", During::Nothing, true, Fate::ExitsOnClose,
     kRestarted},
    // Hung: it answers neither calls nor window messages; given up on, then terminated.
    {"HungServer", "hang", true, Decoy::None, L"0.05", During::Nothing, true, Fate::Terminated, kRestarted},
    {"HungServerNotRegistered", "hang", false, Decoy::None, L"0.05", During::Nothing, true, Fate::Terminated,
     kRestarted},
    // The decoy above is not the server's: the hung server's own window is found and it is ended.
    {"HungServerBehindDecoy", "hang", true, Decoy::AboveServer, L"0.05", During::Nothing, true, Fate::Terminated,
     kRestarted},
    {"IgnoresShutdownClosesOnRequest", "close", true, Decoy::None, L"0.05", During::Nothing, true,
     Fate::ExitsOnClose, kRestarted},
    {"IgnoresShutdownAndClose", "stubborn", true, Decoy::None, L"0.05", During::Nothing, true, Fate::Terminated,
     kRestarted},
    // Busy for its first 3 s: it turns the calls away until then, and they are made again.
    {"BusyServerIsWaitedForAndShutsDown", "busy 3000", true, Decoy::None, L"0.05", During::Nothing, true,
     Fate::ExitsAfterShutdown, kRestarted},
    {"ExitsAfterTheAllowance", "late 8000", true, Decoy::None, L"0.05", During::Nothing, true, Fate::Gone,
     kRestarted},
    {"DecoyBelowStubbornServer", "stubborn", true, Decoy::BelowServer, L"0.05", During::Nothing, true,
     Fate::Terminated, kRestarted},
    // The decoy is the first match by its title, but it is not the server: only the server is asked.
    {"DecoyAboveServer", "close", true, Decoy::AboveServer, L"0.05", During::Nothing, true, Fate::ExitsOnClose,
     kRestarted},
    // A copy of the server in another folder is not the server, whatever its window says.
    {"BackupCopyAboveStubbornServer", "stubborn", true, Decoy::BackupCopyAbove, L"0.05", During::Nothing, true,
     Fate::Terminated, kRestarted},
    // The class unregistered, the copy started first: which runs the server cannot be told,
    // and neither is touched.
    {"UnregisteredStubbornServerBesideABackupCopyStartedFirst", "stubborn", false, Decoy::BackupCopyFirst, L"0.05",
     During::Nothing, false, Fate::Untouched, kOldServerRemains},
    // No window to ask: the look before the start ends it.
    {"StubbornServerWithoutWindow", "stubborn nowindow", true, Decoy::None, L"0.05", During::Nothing, true,
     Fate::Terminated, kRestarted},
    {"SecondRunAgainstStubbornServer", "stubborn", true, Decoy::None, L"0.05", During::SecondRun, true,
     Fate::Terminated, kRestarted},
    {"SecondRunAgainstOrderlyServer", "orderly", true, Decoy::None, L"0.05", During::SecondRun, true,
     Fate::ExitsAfterShutdown, kRestarted},
    // The server leaves 5 s after shutdown, well within the allowance; its file is gone by then.
    // The old one leaves by itself while another runs already: that one is left alone.
    {"ServerStartedByOthersMeanwhile", "late 2000", true, Decoy::None, L"0.1", During::OtherStart, false,
     Fate::ExitsAfterShutdown, kRunningAgain},
    {"ServerFileRenamedBeforeTheStart", "late 5000", true, Decoy::None, L"0.5", During::RenameFile, false,
     Fate::ExitsAfterShutdown, kStartFailed},
    // It names its folder through drive R: while it runs from drive C. One file, so one server:
    // ended, and started once from the folder it named.
    {"StubbornServerNamesItsFolderThroughASecondDrive", "stubborn", true, Decoy::None, L"0.05", During::Nothing,
     true, Fate::Terminated, kRestarted, L'R'},
    // The new server leaves the program's job: closing the job ends the program's other
    // processes, never the server.
    {"OrderlyInAJobThatAllowsBreakaway", "orderly", true, Decoy::None, L"0.05", During::Nothing, true,
     Fate::ExitsAfterShutdown, kRestarted, 0, InJob::AllowsBreakaway},
    {"StubbornInAJobThatAllowsBreakaway", "stubborn", true, Decoy::None, L"0.05", During::Nothing, true,
     Fate::Terminated, kRestarted, 0, InJob::AllowsBreakaway},
    // The refused breakaway costs no start; the server stays in the job and ends with it.
    {"OrderlyInAJobThatRefusesBreakaway", "orderly", true, Decoy::None, L"0.05", During::Nothing, true,
     Fate::ExitsAfterShutdown, kRestarted, 0, InJob::RefusesBreakaway},
    // An allowance of 0 or below makes no check: the window is asked to close at once.
    {"ZeroAllowanceAsksTheWindowAtOnce", "close", true, Decoy::None, L"0", During::Nothing, true, Fate::ExitsOnClose,
     kRestarted},
    {"NegativeAllowanceAsksTheWindowAtOnce", "close", true, Decoy::None, L"-1", During::Nothing, true,
     Fate::ExitsOnClose, kRestarted},
    // Another program's window with the server's very title and class, above the server's.
    {"LookalikeWindowAboveStubbornServer", "stubborn", true, Decoy::LookalikeAbove, L"0.05", During::Nothing, true,
     Fate::Terminated, kRestarted},
    // The folder as the server names it: with a trailing backslash, or by its 8.3 short name.
    {"StubbornServerNamesItsFolderWithATrailingBackslash", "stubborn slash", true, Decoy::None, L"0.05",
     During::Nothing, true, Fate::Terminated, kRestarted},
    {"StubbornServerNamesItsFolderByItsShortName", "stubborn short", true, Decoy::None, L"0.05", During::Nothing,
     true, Fate::Terminated, kRestarted},
    // Its window's title does not begin with "Domivane": the look before the start asks it.
    {"CloseServerWhoseTitleLacksThePrefix", "close othertitle", true, Decoy::None, L"0.05", During::Nothing, true,
     Fate::ExitsOnClose, kRestarted},
    {"StubbornServerWhosePathIsAsLongAsAStartTakes", "stubborn", true, Decoy::None, L"0.05", During::Nothing, true,
     Fate::Terminated, kRestarted, 0, InJob::None, kLongestFolder.c_str()},
    // Folders whose names a command line or a script would split, expand or take apart.
    {"StubbornServerInAFolderWithShellCharacters", "stubborn", true, Decoy::None, L"0.05", During::Nothing, true,
     Fate::Terminated, kRestarted, 0, InJob::None, L"C:\\A&B %PATH% !x! ^ (y) ;,= O'Brien"},
    {"OrderlyServerInAFolderWithShellCharacters", "orderly", true, Decoy::None, L"0.05", During::Nothing, true,
     Fate::ExitsAfterShutdown, kRestarted, 0, InJob::None, L"C:\\A&B %PATH% !x! ^ (y) ;,= O'Brien"},
    // A last name that ends in a blank: a folder named without its trailing separator loses it.
    {"OrderlyServerInAFolderWhoseNameEndsInABlank", "orderly", true, Decoy::None, L"0.05", During::Nothing, true,
     Fate::ExitsAfterShutdown, kRestarted, 0, InJob::None, L"\\\\?\\C:\\Domivane "},
    {"StubbornServerInAFolderWhoseNameEndsInABlank", "stubborn", true, Decoy::None, L"0.05", During::Nothing, true,
     Fate::Terminated, kRestarted, 0, InJob::None, L"\\\\?\\C:\\Domivane "},
    // Letters of no single ANSI code page: only the Unicode calls keep the path whole.
    {"StubbornServerInAFolderOfGreekCyrillicAndCjkLetters", "stubborn", true, Decoy::None, L"0.05",
     During::Nothing, true, Fate::Terminated, kRestarted, 0, InJob::None,
     L"C:\\Programme\\Domivane T\u00EBst \u03A9\u03BC\u03AD\u03B3\u03B1 \u0416\u0443\u043A \u65E5\u672C"},
    {"UnregisteredStubbornServerInAFolderOfGreekCyrillicAndCjkLetters", "stubborn", false, Decoy::None, L"0.05",
     During::Nothing, true, Fate::Terminated, kRestarted, 0, InJob::None,
     L"C:\\Programme\\Domivane T\u00EBst \u03A9\u03BC\u03AD\u03B3\u03B1 \u0416\u0443\u043A \u65E5\u672C"},
};

DWORD JobLimits(InJob job) {
    switch (job) {
    case InJob::AllowsBreakaway: return JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    case InJob::RefusesBreakaway: return JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    case InJob::None: break;
    }
    return 0;
}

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
        job.reset();
        restart.Terminate();
        second.Terminate();
        other.Terminate();
        decoy.Terminate();
        Lab::TerminateLeftovers();
        lab.RemoveProgramExe();
        if (drive != 0) lab.UnmapDrive(drive);
    }
    const Lab& lab;
    wchar_t drive = 0;  // mapped by the case
    e2e::UniqueHandle job;  // the program's, closed first: it ends what is left in it
    Process restart;
    Process second;  // a second copy of the program
    Process other;   // a server started by someone else meanwhile
    Process before;
    Process decoy;
};


class Restart : public ::testing::TestWithParam<Scenario> {};

TEST_P(Restart, EndsByItselfWithTheExpectedServers) {
    const Scenario& s = GetParam();
    ASSERT_FALSE(g_restartExe.empty()) << "pass --restart=<path of RestartDomivane.exe>";
    Lab lab(g_fixtures, s.folder != nullptr ? s.folder : Lab::kFolder);
    CaseProcesses run(lab);

    ASSERT_TRUE(lab.Install());
    ASSERT_TRUE(s.registered ? lab.Register() : lab.Unregister());
    std::string behaviour = s.behaviour != nullptr ? s.behaviour : "orderly";
    if (s.drive != 0) {
        ASSERT_TRUE(lab.MapDrive(s.drive)) << "cannot map drive " << static_cast<char>(s.drive) << ":";
        run.drive = s.drive;
        behaviour += std::string(" drive ") + static_cast<char>(s.drive);
    }
    ASSERT_TRUE(lab.SetBehaviour(behaviour));
    ASSERT_TRUE(lab.PlantProgramExe());

    // Without a window manager the window shown last is on top.
    if (s.decoy == Decoy::BelowServer) run.decoy = lab.StartDecoy();
    if (s.decoy == Decoy::BackupCopyFirst) run.decoy = lab.StartBackupCopy();
    if (s.behaviour != nullptr) {
        run.before = lab.StartServer(SW_SHOWNORMAL);
        ASSERT_TRUE(run.before);
        ASSERT_TRUE(lab.ServerEvents().Has("ready", run.before.pid()));
    }
    if (s.decoy == Decoy::AboveServer) run.decoy = lab.StartDecoy();
    if (s.decoy == Decoy::BackupCopyAbove) run.decoy = lab.StartBackupCopy();
    if (s.decoy == Decoy::LookalikeAbove) run.decoy = lab.StartDecoy(e2e::kServerTitle, e2e::kServerClass);
    const bool backupCopy = s.decoy == Decoy::BackupCopyAbove || s.decoy == Decoy::BackupCopyFirst;
    const auto decoyEvents = [&] { return backupCopy ? lab.BackupEvents() : lab.DecoyEvents(); };
    if (s.decoy != Decoy::None) {
        ASSERT_TRUE(run.decoy);
        ASSERT_TRUE(decoyEvents().Has("ready", run.decoy.pid()));
        ASSERT_EQ(FirstDomivaneWindowOwner(),
                  s.decoy == Decoy::BelowServer || s.decoy == Decoy::BackupCopyFirst ? run.before.pid()
                                                                                       : run.decoy.pid());
    } else if (run.before) {
        ASSERT_EQ(FirstDomivaneWindowOwner(), NoTitledWindow(s) ? 0u : run.before.pid());
    }

    if (s.job != InJob::None) {
        run.job = e2e::CreateJob(JobLimits(s.job));
        ASSERT_TRUE(run.job) << "cannot make a job: error " << ::GetLastError();
    }
    const std::wstring args = s.argument != nullptr ? s.argument : L"";
    const ULONGLONG started = ::GetTickCount64();
    run.restart = Process::Start(g_restartExe, args, SW_SHOWNORMAL, L"C:\\windows", run.job.get());
    ASSERT_TRUE(run.restart) << "cannot start " << e2e::ToUtf8(g_restartExe);
    if (s.during == During::SecondRun) {
        ::Sleep(kSecondRunDelayMs);
        run.second = Process::Start(g_restartExe, args, SW_SHOWNORMAL, L"C:\\windows");
        ASSERT_TRUE(run.second) << "cannot start a second " << e2e::ToUtf8(g_restartExe);
    }
    if (s.during == During::RenameFile || s.during == During::OtherStart) {
        const DWORD pid = run.before.pid();
        e2e::WaitForFile(lab.EventsPath(), kRunTimeoutMs,
                         [&](const std::string& t) { return e2e::ParseEvents(t).Has("shutdown", pid); });
        ASSERT_TRUE(lab.ServerEvents().Has("shutdown", pid)) << "the server was never told to shut down";
        // Its exit is seconds away: whatever is done now is done while it still runs.
        ASSERT_TRUE(run.before.Running()) << "the server left too early";
        if (s.during == During::RenameFile) {
            ASSERT_TRUE(lab.RenameServerFile()) << "error " << ::GetLastError();
        } else {
            run.other = lab.StartServer(SW_SHOWNORMAL);
            ASSERT_TRUE(run.other);
        }
    }
    ASSERT_TRUE(run.restart.WaitExit(kRunTimeoutMs)) << "RestartDomivane.exe did not end by itself";
    std::printf("RestartDomivane.exe ended by itself after %llu ms\n", ::GetTickCount64() - started);
    if (run.second) {
        ASSERT_TRUE(run.second.WaitExit(kRunTimeoutMs)) << "the second RestartDomivane.exe did not end by itself";
        for (const Process* copy : {&run.restart, &run.second}) {
            const Process::Times times = copy->ProcessTimes();
            std::printf("copy pid %lu ran %llu ms, exit code %lu\n", static_cast<unsigned long>(copy->pid()),
                        times.exited - times.created, static_cast<unsigned long>(copy->ExitCode()));
        }
        // Either may be first to the computer-wide lock: the later one does nothing at all.
        std::vector<DWORD> codes = {run.restart.ExitCode(), run.second.ExitCode()};
        std::vector<DWORD> expected = {static_cast<DWORD>(s.exit), kAlreadyRunning};
        std::sort(codes.begin(), codes.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(codes, expected) << "exit codes of the two copies";
    } else {
        EXPECT_EQ(run.restart.ExitCode(), static_cast<DWORD>(s.exit)) << "exit code of RestartDomivane.exe";
    }

    // Whatever the program started exists by now; servers that COM started for it or that
    // were told to go may take a moment to leave.
    std::vector<DWORD> running = e2e::ProcessesNamed(Lab::kServerImage);
    if (backupCopy) std::erase(running, run.decoy.pid());  // it logs elsewhere
    if (run.before && s.before != Fate::Untouched) {
        EXPECT_TRUE(run.before.WaitExit(kSettleTimeoutMs)) << "the server that ran before is still there";
    }
    const Events events = lab.ServerEventsOnceStarted(running, kSettleTimeoutMs);

    std::vector<DWORD> fresh;  // servers started neither by this test nor by COM
    for (const e2e::ServerStart& start : events.starts) {
        if (start.pid == run.before.pid() || start.pid == run.other.pid()) continue;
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
            const std::wstring expected = s.drive != 0 ? lab.ServerPathThrough(s.drive) : lab.ServerPath();
            EXPECT_TRUE(e2e::SamePath(start.exe, expected)) << e2e::ToUtf8(start.exe);
            EXPECT_TRUE(Process::Open(start.pid).Running());
        }
    } else {
        EXPECT_TRUE(fresh.empty()) << "a server was started from " << e2e::ToUtf8(events.StartOf(fresh.front())->exe);
    }

    // The scheduler ends the task, the terminal tab closes: the job's last handle goes.
    if (s.job != InJob::None) {
        std::vector<Process> started;
        for (DWORD pid : fresh) started.push_back(Process::Open(pid));
        run.job.reset();
        for (const Process& server : started) {
            ASSERT_TRUE(server) << "the new server " << server.pid() << " cannot be opened";
            if (s.job == InJob::RefusesBreakaway) {
                EXPECT_TRUE(server.WaitExit(kSettleTimeoutMs)) << "the job's end left the server in it running";
            } else {
                EXPECT_FALSE(server.WaitExit(kJobEndMs)) << "the new server ended with the program's job";
            }
        }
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
            EXPECT_TRUE(run.before.Running()) << "the server was ended";
            EXPECT_FALSE(after.Has("shutdown", pid));
            EXPECT_FALSE(after.Has("wmclose", pid));
            break;
        }
        // Otherwise the case would not show that the calls were made again.
        if (Busy(s)) {
            EXPECT_TRUE(after.Has("rejected", pid)) << "the busy server turned no call away";
        }
    }

    // Each call is made once, by one copy of the program; a second copy makes none.
    EXPECT_LE(events.Count("getapppath"), 1u);
    EXPECT_LE(events.Count("shutdown"), 1u);
    if (s.during == During::SecondRun) {
        EXPECT_EQ(events.Count("getapppath"), 1u);
        EXPECT_EQ(events.Count("shutdown"), 1u);
    }

    if (run.other) {
        EXPECT_TRUE(run.other.Running()) << "the server someone else started was ended";
        EXPECT_FALSE(lab.ServerEvents().Has("wmclose", run.other.pid())) << "it was asked to close";
    }
    if (s.decoy != Decoy::None) {
        EXPECT_TRUE(run.decoy.Running()) << "the decoy was terminated";
        EXPECT_FALSE(decoyEvents().Has("wmclose", run.decoy.pid())) << "the decoy was asked to close";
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
    EXPECT_STREQ(owned.get(), lab.Folder().c_str());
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
