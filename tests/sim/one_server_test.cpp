// Courses that used to end with two servers, or none, and a run that said nothing: each ends
// with exactly one server, or an exit status that says why not. What was asked to close, what
// was terminated, and the start's priority are held against each course.
#include <cctype>
#include <map>
#include <set>

#include "sim_fixture.h"

namespace {

using rd::sim::kNever;
using rd::sim::OnClose;
using rd::sim::ServerScript;
using simtest::SimDesktop;

// What a course sets up, named so that the expectations can speak of it.
struct Scene {
    SimDesktop& d;
    std::map<std::string, rd::ProcessId> processes;
    rd::Hwnd WindowOf(rd::ProcessId pid) const {
        for (const rd::Hwnd hwnd : d.world().ZOrder())
            if (d.world().FindWindowRecord(hwnd)->owner == pid) return hwnd;
        return 0;
    }
};

// A server that ignores shutdown and keeps running through the three checks of "0.05".
ServerScript Stays(OnClose onClose) {
    ServerScript s;
    s.exitAfterShutdownMs.reset();
    s.onClose = onClose;
    return s;
}

// The server's file, and a copy of it, as their volume and ID tell them apart.
const rd::sim::FileRecord kServerFile{0x5EB1CE00, 42};
const rd::sim::FileRecord kCopyFile{0x5EB1CE00, 43};
// On ReFS: a copy whose 64-bit index is the server's, though its 128-bit ID is not.
const rd::sim::FileRecord kServerOnReFS{0x5EB1CE0000000A11ULL, 42, 7};
const rd::sim::FileRecord kCopyOnReFS{0x5EB1CE0000000A11ULL, 42, 9};
// Volumes that tell no IDs: 0, or all ones.
const rd::sim::FileRecord kNoIdFile{0x5EB1CE00, 0, 0};
const rd::sim::FileRecord kAllOnesFile{0x5EB1CE00, ~0ULL, ~0ULL};
// A volume whose file system knows no FileIdInfo: the 64-bit index alone tells.
const rd::sim::FileRecord kOldServerFile{0x5EB1CE00, 42, 0, false};
const rd::sim::FileRecord kOldCopyFile{0x5EB1CE00, 43, 0, false};

// A server that stays, installed in C:\Program Files\Domivane and telling its folder through
// drive R:, which maps C:\Program Files: one file under two paths. A start from that folder
// runs it through R: as well.
void ThroughSecondLetter(Scene& s, const rd::sim::FileRecord& file = kServerFile) {
    s.d.world().SetFile(L"C:\\Program Files\\Domivane\\Domivane.exe", file);
    s.d.world().SetFile(L"R:\\Domivane\\Domivane.exe", file);
    s.d.server.folder = L"R:\\Domivane";
    ServerScript script = Stays(OnClose::Ignore);
    script.appPath = rd::Variant(L"R:\\Domivane");
    s.processes["server"] = s.d.StartServer(script);
}

// A server that stays, run and told by the installation folder, whose file and the copy's
// both read as the record given: only the path text can tell them apart.
void PlainServerAndCopy(Scene& s, const rd::sim::FileRecord& server, const rd::sim::FileRecord& copy) {
    s.d.world().SetFile(L"C:\\Program Files\\Domivane\\Domivane.exe", server);
    s.d.world().SetFile(L"D:\\Backup\\Domivane\\Domivane.exe", copy);
    s.processes["server"] = s.d.StartServer(Stays(OnClose::Ignore));
}

// A copy of the server in another folder, its window above the server's.
void CopyAbove(Scene& s) {
    s.processes["copy"] = s.d.AddProcess(L"Domivane.exe", L"D:\\Backup\\Domivane");
    s.d.AddWindow(s.processes["copy"], "DOMIVANE backup", "DomivaneMain", OnClose::ExitProcess);
}

struct Course {
    const char* name;
    std::function<void(Scene&)> arrange;
    int status;
    std::set<std::string> askedToClose;  // whose windows received WM_CLOSE
    std::set<std::string> terminated;    // ended from outside, with the still-active code
    std::size_t serversAtEnd;            // of the installation folder's image
    std::string startedFrom = "C:\\Program Files\\Domivane\\Domivane.exe";
};

const Course kCourses[] = {
    {"another program's window above the server",
     [](Scene& s) {
         s.processes["server"] = s.d.StartServer(Stays(OnClose::ExitProcess));
         s.processes["editor"] = s.d.AddProcess(L"notepad.exe");
         s.d.AddWindow(s.processes["editor"], "Domivane notes.txt - Notepad", "Edit", OnClose::ExitProcess);
     },
     rd::kExitRestarted, {"server"}, {}, 1},
    {"a copy of the server from another folder above it",
     [](Scene& s) {
         s.processes["server"] = s.d.StartServer(Stays(OnClose::Ignore));
         s.processes["copy"] = s.d.AddProcess(L"Domivane.exe", L"D:\\Backup\\Domivane");
         s.d.AddWindow(s.processes["copy"], "DOMIVANE backup", "DomivaneMain", OnClose::ExitProcess);
     },
     rd::kExitRestarted, {"server"}, {"server"}, 1},
    {"a decoy alone: the server has no window",
     [](Scene& s) {
         ServerScript script = Stays(OnClose::Ignore);
         script.hasWindow = false;
         s.processes["server"] = s.d.StartServer(script);
         s.processes["browser"] = s.d.AddProcess(L"browser.exe");
         s.d.AddWindow(s.processes["browser"], "Domivane - web page", "Browser", OnClose::ExitProcess);
     },
     rd::kExitRestarted, {}, {"server"}, 1},
    {"a server that destroys its window on the close request and stays",
     [](Scene& s) { s.processes["server"] = s.d.StartServer(Stays(OnClose::DestroyWindow)); },
     rd::kExitRestarted, {"server"}, {"server"}, 1},
    {"termination refused and the exit code unreadable",
     [](Scene& s) {
         ServerScript script = Stays(OnClose::Ignore);
         script.terminable = false;
         script.exitCodeReadable = false;
         s.processes["server"] = s.d.StartServer(script);
     },
     rd::kExitOldServerRemains, {"server"}, {}, 1},
    {"the server runs in another session",
     [](Scene& s) {
         ServerScript script = Stays(OnClose::Ignore);
         script.hasWindow = false;  // its windows are on another desktop
         s.processes["server"] = s.d.StartServer(script);
         s.d.world().FindProcess(s.processes["server"])->session = 2;
     },
     rd::kExitOldServerRemains, {}, {}, 1},
    {"a server in another session leaves on its own while it is waited for",
     [](Scene& s) {
         ServerScript script;
         script.exitAfterShutdownMs = 4000;
         script.hasWindow = false;
         s.processes["server"] = s.d.StartServer(script);
         s.d.world().FindProcess(s.processes["server"])->session = 2;
     },
     rd::kExitRestarted, {}, {}, 1},
    {"only the list of IDs answers, and this run's own image cannot be read",
     [](Scene& s) {
         s.processes["server"] = s.d.StartServer(Stays(OnClose::Ignore));
         s.d.faults.Fail("CreateToolhelp32Snapshot", rd::kErrorAccessDenied);
         s.d.faults.process[s.d.SelfPid()].imageUnreadable = true;
         s.d.faults.wmi.bind.raises = static_cast<std::int32_t>(0x80041003u);  // no census either
     },
     rd::kExitRestarted, {"server"}, {"server"}, 1},
    {"the look before the start fails at first and the process list not at all",
     [](Scene& s) {
         s.processes["server"] = s.d.StartServer(Stays(OnClose::Ignore));
         s.d.faults.Fail("CreateToolhelp32Snapshot", 8, 2);  // every look after the first
         s.d.faults.Fail("EnumProcesses", 8, 2, 2);
     },
     rd::kExitRestarted, {"server"}, {"server"}, 1},
    {"the management service fails right after shutdown",
     [](Scene& s) {
         ServerScript script;
         script.exitAfterShutdownMs = 2500;
         s.processes["server"] = s.d.StartServer(script);
         s.d.faults.wmi.bind.Fail(static_cast<std::int32_t>(0x80041003u), 1, 1);
     },
     rd::kExitRestarted, {}, {}, 1},
    {"the management service never answers after shutdown",
     [](Scene& s) {
         ServerScript script;
         script.exitAfterShutdownMs = 2500;
         s.processes["server"] = s.d.StartServer(script);
         s.d.faults.wmi.query.costMs = kNever;
     },
     rd::kExitRestarted, {}, {}, 1},
    {"someone starts the server again just before the start",
     [](Scene& s) {
         s.processes["server"] = s.d.StartServer();
         // The third look at the process list is the one before the start (the first asks
         // whether a server runs beyond reach, the second notes the old ones).
         s.d.faults.Before("CreateToolhelp32Snapshot", 3, [&s] { s.processes["other"] = s.d.StartServer(); });
     },
     rd::kExitServerRunningAgain, {}, {}, 1},
    {"the start fails",
     [](Scene& s) {
         s.processes["server"] = s.d.StartServer();
         s.d.faults.Fail("StartProgram", rd::kErrorAccessDenied);
     },
     rd::kExitStartFailed, {}, {}, 0},
    {"the clock is set back an hour during a pause",
     [](Scene& s) {
         s.processes["server"] = s.d.StartServer();
         s.d.StepClock(500, -36'000'000'000LL);
     },
     rd::kExitRestarted, {}, {}, 1},
    {"the server's file reached through a second drive letter", [](Scene& s) { ThroughSecondLetter(s); }, rd::kExitRestarted,
     {"server"}, {"server"}, 1, "R:\\Domivane\\Domivane.exe"},
    {"a copy of the server's file in another folder, the server through a second drive letter",
     [](Scene& s) {
         ThroughSecondLetter(s);
         s.d.world().SetFile(L"D:\\Backup\\Domivane\\Domivane.exe", kCopyFile);
         CopyAbove(s);
     },
     rd::kExitRestarted, {"server"}, {"server"}, 1, "R:\\Domivane\\Domivane.exe"},
    {"a copy whose file cannot be opened is told by its folder, the server through a second drive letter",
     [](Scene& s) {
         ThroughSecondLetter(s);
         s.d.faults.fileUnopenable.insert(L"D:\\Backup\\Domivane\\Domivane.exe");
         CopyAbove(s);
     },
     rd::kExitRestarted, {"server"}, {"server"}, 1, "R:\\Domivane\\Domivane.exe"},
    {"the server's file cannot be opened: its folder tells it from a copy",
     [](Scene& s) {
         s.processes["server"] = s.d.StartServer(Stays(OnClose::Ignore));
         s.d.faults.fileUnopenable.insert(L"C:\\Program Files\\Domivane\\Domivane.exe");
         CopyAbove(s);
     },
     rd::kExitRestarted, {"server"}, {"server"}, 1},
    {"the server's file through a second drive letter on a file system without FileIdInfo: the 64-bit index tells",
     [](Scene& s) { ThroughSecondLetter(s, kOldServerFile); },
     rd::kExitRestarted, {"server"}, {"server"}, 1, "R:\\Domivane\\Domivane.exe"},
    {"a copy that shares the server's 64-bit index but not its 128-bit ID is left alone",
     [](Scene& s) {
         ThroughSecondLetter(s, kServerOnReFS);
         s.d.world().SetFile(L"D:\\Backup\\Domivane\\Domivane.exe", kCopyOnReFS);
         CopyAbove(s);
     },
     rd::kExitRestarted, {"server"}, {"server"}, 1, "R:\\Domivane\\Domivane.exe"},
    {"a copy on a file system without FileIdInfo is told by its 64-bit index",
     [](Scene& s) {
         ThroughSecondLetter(s, kOldServerFile);
         s.d.world().SetFile(L"D:\\Backup\\Domivane\\Domivane.exe", kOldCopyFile);
         CopyAbove(s);
     },
     rd::kExitRestarted, {"server"}, {"server"}, 1, "R:\\Domivane\\Domivane.exe"},
    {"FileIdInfo refused for another reason: the path text decides, not the 64-bit index",
     [](Scene& s) {
         PlainServerAndCopy(s, kServerOnReFS, kCopyOnReFS);
         s.d.faults.Fail("GetFileInformationByHandleEx", rd::kErrorAccessDenied);
         CopyAbove(s);
     },
     rd::kExitRestarted, {"server"}, {"server"}, 1},
    {"every file's ID reads 0: the path text tells the copy from the server",
     [](Scene& s) {
         PlainServerAndCopy(s, kNoIdFile, kNoIdFile);
         CopyAbove(s);
     },
     rd::kExitRestarted, {"server"}, {"server"}, 1},
    {"every file's ID reads all ones: the path text tells the copy from the server",
     [](Scene& s) {
         PlainServerAndCopy(s, kAllOnesFile, kAllOnesFile);
         CopyAbove(s);
     },
     rd::kExitRestarted, {"server"}, {"server"}, 1},
    {"what identifies the server's own file cannot be read: its folder tells it from a copy",
     [](Scene& s) {
         s.processes["server"] = s.d.StartServer(Stays(OnClose::Ignore));
         s.d.faults.Fail("GetFileInformationByHandleEx", rd::kErrorAccessDenied, 1, 1);  // the read of the server's own file
         CopyAbove(s);
     },
     rd::kExitRestarted, {"server"}, {"server"}, 1},
};

void PrintTo(const Course& c, std::ostream* os) { *os << c.name; }

// The course's words as a test name: "a copy of the server" gives "ACopyOfTheServer".
std::string TestName(const ::testing::TestParamInfo<Course>& info) {
    std::string out;
    bool start = true;
    for (const char* p = info.param.name; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (std::isalnum(c) == 0) {
            start = start || c == ' ';
            continue;
        }
        out += start ? static_cast<char>(std::toupper(c)) : static_cast<char>(c);
        start = false;
    }
    return out;
}

class OneServerCourse : public ::testing::TestWithParam<Course> {};

TEST_P(OneServerCourse, EndsWithOneServerOrSaysWhyNot) {
    const Course& c = GetParam();
    SimDesktop d;
    d.commandLine = L"0.05";
    Scene scene{d, {}};
    c.arrange(scene);
    std::map<rd::Hwnd, std::string> windows;
    for (const auto& [name, pid] : scene.processes)
        if (const rd::Hwnd w = scene.WindowOf(pid)) windows[w] = name;

    EXPECT_EQ(rd::RunProgram(d), c.status);

    std::set<std::string> asked, terminated;
    for (const auto& post : d.CallsNamed("PostMessageA")) {
        const auto it = windows.find(static_cast<rd::Hwnd>(std::stol(post.detail)));
        asked.insert(it == windows.end() ? "window " + post.detail : it->second);
    }
    for (const auto& [name, pid] : scene.processes) {
        const auto* p = d.world().FindProcess(pid);
        if (p != nullptr && !p->running && p->exitCode == rd::kStillActive) terminated.insert(name);
    }
    EXPECT_EQ(asked, c.askedToClose);
    EXPECT_EQ(terminated, c.terminated);
    EXPECT_EQ(d.RunningWithImage(L"Domivane.exe").size() - (scene.processes.count("copy") ? 1 : 0), c.serversAtEnd);
    // Started at most once, minimised, at normal priority, only when the status says so.
    const auto starts = d.CallsNamed("StartProgram");
    const bool startMade = c.status == rd::kExitRestarted || c.status == rd::kExitStartFailed;
    ASSERT_EQ(starts.size(), startMade ? 1u : 0u);
    if (startMade) {
        EXPECT_EQ(starts[0].detail, c.startedFrom + "|2|32");
    }
    EXPECT_EQ(d.LiveAutomationObjects(), 0);
    EXPECT_EQ(d.OpenProcessHandles(), 0u);
    EXPECT_EQ(d.OpenEvents(), 0u);
    EXPECT_EQ(d.OpenFileHandles(), 0u);
    EXPECT_EQ(d.OpenTokens(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Courses, OneServerCourse, ::testing::ValuesIn(kCourses), TestName);

TEST(OneServer, AnOrderlyServerIsNotCutShortWhenTheServiceStopsAnswering) {
    SimDesktop d;
    ServerScript script;
    script.exitAfterShutdownMs = 12500;
    const auto old = d.StartServer(script);
    d.faults.wmi.query.costMs = kNever;
    EXPECT_EQ(rd::RunProgram(d), rd::kExitRestarted);
    // The first census was given up on after 10 s; the process list answered that check and
    // the three after it, and the service was not asked again.
    EXPECT_EQ(d.Count("wmi.ExecQuery"), 1);
    EXPECT_EQ(d.ExitCode(old), 0u);
    EXPECT_EQ(d.Count("PostMessageA"), 0);
    EXPECT_EQ(d.CallsNamed("StartProgram").at(0).atMs, 13000);
}

TEST(OneServer, ACheckThatCannotBeTakenCountsAsStillRunning) {
    SimDesktop d;
    d.commandLine = L"0.05";
    const auto old = d.StartServer(Stays(OnClose::ExitProcess));
    d.faults.wmi.bind.raises = static_cast<std::int32_t>(0x80041003u);
    d.faults.Fail("CreateToolhelp32Snapshot", 8, 2, 4);  // the three checks' fallbacks
    EXPECT_EQ(rd::RunProgram(d), rd::kExitRestarted);
    EXPECT_EQ(d.Count("GetObject"), 3);
    EXPECT_EQ(d.Count("MsgWaitForMultipleObjects") >= 3, true);
    EXPECT_FALSE(d.IsRunning(old));  // the escalation asked it to close
    EXPECT_EQ(d.ExitCode(old), 0u);
}

TEST(OneServer, ASecondCopyTouchesNothingAndEndsAtOnce) {
    SimDesktop d;
    d.StartServer();
    d.world().mutexesHeldElsewhere.push_back(L"Global\\RestartDomivane.SingleRun");
    EXPECT_EQ(rd::RunProgram(d), rd::kExitAlreadyRunning);
    std::vector<std::string> calls;
    for (const auto& c : d.Calls()) calls.push_back(c.name);
    EXPECT_EQ(calls, (std::vector<std::string>{"CreateMutexW", "CloseHandle"}));
    EXPECT_EQ(d.NowMs(), 0);
}

TEST(OneServer, ARunThatHasEndedHoldsUpNoLaterOne) {
    SimDesktop d;
    d.StartServer();
    EXPECT_EQ(rd::RunProgram(d), rd::kExitRestarted);
    EXPECT_EQ(d.OpenMutexes(), 0u);
    EXPECT_EQ(rd::RunProgram(d), rd::kExitRestarted);
    EXPECT_EQ(d.CallsNamed("StartProgram").size(), 2u);
    EXPECT_EQ(d.RunningWithImage(L"Domivane.exe").size(), 1u);
}

}  // namespace
