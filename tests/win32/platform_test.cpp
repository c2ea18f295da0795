// The Win32 platform against the real system: command line, program start, windows, text,
// the message queue and events.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/win32/win32_platform.h"
#include "test_support.h"

namespace {

using rd::win32::Win32Platform;
using namespace rdtest;

// One command line and the argument expected from it: the program's path, quoted or not, followed
// directly by rest.
struct CommandLineCase {
    const wchar_t* program;  // "self" or "blank": this program, or a copy in a folder with a blank
    bool quoted;
    const wchar_t* rest;  // what follows the program name on the command line
    // The exact text the child must report, any blanks at its end included.
    const wchar_t* argument;
};

class CommandLine : public testing::TestWithParam<CommandLineCase> {};

// Each case starts this program as a child with the command line and reads back what the
// child's platform gives as the argument.
TEST_P(CommandLine, ArgumentIsWhatFollowsTheProgramNameAndItsBlanks) {
    const CommandLineCase& c = GetParam();
    TempFolder folder;
    std::wstring program = SelfPath();
    if (std::wstring(c.program) == L"blank") {
        MakeFolder(folder / L"with blank");
        program = folder / L"with blank\\child.exe";
        CopySelfTo(program);
    }
    // Without quotes the program name ends at the first blank, so a path holding one would move
    // the start of the argument and the case would test something else.
    ASSERT_TRUE(c.quoted || program.find(L' ') == std::wstring::npos) << "the case needs a path without blanks";
    const std::wstring report = folder / L"report.txt";
    // The child inherits the environment as it is when it starts, so the variable has to be set
    // before that and stay set until then.
    const ScopedEnvironment out(kChildOutputVariable, report);
    // Nothing is put between the program and rest, so each case brings its own blanks: a quoted
    // path with rest " 2.5" ends in a closing quote, a blank and 2.5.
    const std::wstring commandLine = (c.quoted ? L"\"" + program + L"\"" : program) + c.rest;

    Child child = Child::Start(program, kModeReport, commandLine);
    ASSERT_TRUE(child.WaitForExit(20000));
    // Read only after the child has exited, when its report is complete.
    const std::vector<Report> reports = ReadReports(report);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].at(L"arg"), c.argument);
}

// Blanks and tabs before the argument go, and everything after them stays: "   2 min  " gives "2
// min  " with both final blanks. An argument may follow the closing quote directly, as 5 does, and
// quotes inside the argument are kept as they are.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    testing::Values(CommandLineCase{L"self", true, L" 2.5", L"2.5"},
                    CommandLineCase{L"self", true, L"", L""},
                    CommandLineCase{L"self", true, L"   2 min  ", L"2 min  "},
                    CommandLineCase{L"self", true, L"5", L"5"},
                    CommandLineCase{L"self", true, L"\t\t7 ", L"7 "},
                    CommandLineCase{L"self", false, L" \t0.5", L"0.5"},
                    CommandLineCase{L"self", false, L" \"a b\" c", L"\"a b\" c"},
                    CommandLineCase{L"blank", true, L" 3", L"3"},
                    CommandLineCase{L"blank", true, L"  x  y", L"x  y"}));

// A target under "<folder>\Program Files\" and a decoy "<folder>\Program.exe" that a command
// line split at the first blank would run instead.
class StartProgram : public testing::Test {
protected:
    // StartProgram takes neither an environment nor a report path, so the child learns both its
    // mode and where to report from variables set in this process. The target is not created here,
    // because one test needs it to be missing.
    StartProgram() : out_(kChildOutputVariable, folder_ / L"report.txt"),
                     mode_(kChildModeVariable, kModeReport) {
        MakeFolder(folder_ / L"Program Files");
        CopySelfTo(decoy_);
    }
    // Comes first because the paths and the report variable below are built from it, and being
    // destroyed last it outlives them.
    TempFolder folder_;
    const std::wstring target_ = folder_ / L"Program Files\\x.exe";
    const std::wstring decoy_ = folder_ / L"Program.exe";
    ScopedEnvironment out_;
    ScopedEnvironment mode_;
    Win32Platform platform_;
};

TEST_F(StartProgram, StartsTheFileAtAPathWithBlanksMinimisedInItsFolder) {
    CopySelfTo(target_);
    ASSERT_TRUE(platform_.StartProgram(target_, rd::kSwShowMinimized, rd::kNormalPriorityClass));

    std::vector<Report> reports;
    // StartProgram gives back no process to wait for, so the test polls until the child's report
    // appears.
    ASSERT_TRUE(WaitUntil([&] { return !(reports = ReadReports(folder_ / L"report.txt")).empty(); }));
    ASSERT_EQ(reports.size(), 1u);
    const Report& started = reports[0];
    // The decoy would report its own path here, so this tells which of the two files really ran.
    EXPECT_TRUE(SameText(started.at(L"exe"), target_)) << "ran " << testing::PrintToString(started.at(L"exe"));
    // 2 is the value of SW_SHOWMINIMIZED, as the child finds it in its startup information.
    EXPECT_EQ(started.at(L"show"), L"2");
    // Without this flag the show value in the startup information is ignored, and the window would
    // not start minimised.
    EXPECT_NE(std::stoul(started.at(L"flags")) & STARTF_USESHOWWINDOW, 0u);
    // The child must not simply inherit this process's working directory.
    EXPECT_TRUE(SameText(started.at(L"cwd"), folder_ / L"Program Files")) << testing::PrintToString(started.at(L"cwd"));
    EXPECT_EQ(started.at(L"arg"), L"");
}

TEST_F(StartProgram, FailsForAMissingFileAndRunsNothingElse) {
    // The target is missing but the decoy exists, so a command line cut at the blank in "Program
    // Files" would find Program.exe and start it.
    EXPECT_FALSE(platform_.StartProgram(target_, rd::kSwShowMinimized, rd::kNormalPriorityClass));
    ::Sleep(500);
    // The pause before this gives a wrongly started decoy time to write its report; without it an
    // empty report would prove little.
    EXPECT_TRUE(ReadReports(folder_ / L"report.txt").empty());
}

// A start made by a child of this program that runs in a job (or in none): whether it starts,
// and whether what it started is in the job.
struct JobStartCase {
    const char* name;
    bool job;
    DWORD limits;  // of the job
    std::uint32_t creationFlags;
    bool started;
    bool targetInJob;
};

void PrintTo(const JobStartCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint32_t kBreakaway = rd::kNormalPriorityClass | rd::kCreateBreakawayFromJob;

const JobStartCase kJobStarts[] = {
    {"NoJobBreakawayDoesNothing", false, 0, kBreakaway, true, false},
    {"BreakawayLeavesAJobThatAllowsIt", true, JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK,
     kBreakaway, true, false},
    {"PlainStartStaysInAJobThatAllowsBreakaway", true,
     JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK, rd::kNormalPriorityClass, true, true},
    // What the program's start falls back from: refused, with access denied.
    {"BreakawayFromAJobThatRefusesItIsAccessDenied", true, JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, kBreakaway, false,
     false},
    {"PlainStartStaysInAJobThatRefusesBreakaway", true, JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE,
     rd::kNormalPriorityClass, true, true},
};

class StartInAJob : public StartProgram, public testing::WithParamInterface<JobStartCase> {};

TEST_P(StartInAJob, StartsAndLeavesTheJobAsTheFlagsAndTheJobSay) {
    const JobStartCase& c = GetParam();
    CopySelfTo(target_);
    const ScopedEnvironment target(kChildTargetVariable, target_);
    const ScopedEnvironment flags(kChildCreationFlagsVariable, std::to_wstring(c.creationFlags));
    rd::win32::UniqueHandle job;
    if (c.job) {
        job.reset(::CreateJobObjectW(nullptr, nullptr));
        ASSERT_TRUE(job);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = c.limits;
        ASSERT_TRUE(::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits));
    }
    Child starter = Child::Start(SelfPath(), kModeStart, {}, job.get());
    ASSERT_TRUE(starter.WaitForExit(20000));

    const std::size_t expected = c.started ? 2 : 1;
    std::vector<Report> reports;
    WaitUntil([&] { return (reports = ReadReports(folder_ / L"report.txt")).size() >= expected; });
    if (!c.started) ::Sleep(500);  // nothing else comes
    reports = ReadReports(folder_ / L"report.txt");
    ASSERT_EQ(reports.size(), expected);
    const auto byExe = [&](const std::wstring& exe) {
        return *std::find_if(reports.begin(), reports.end(), [&](const Report& r) { return SameText(r.at(L"exe"), exe); });
    };
    ASSERT_EQ(std::count_if(reports.begin(), reports.end(), [&](const Report& r) { return SameText(r.at(L"exe"), SelfPath()); }), 1);
    const Report starting = byExe(SelfPath());
    EXPECT_EQ(starting.at(L"injob"), c.job ? L"1" : L"0");
    // Wine reads no limits of any job: only that they are read at all.
    if (c.job) {
        EXPECT_EQ(starting.at(L"limitsread"), L"1");
    }
    EXPECT_EQ(starting.at(L"started"), c.started ? L"1" : L"0");
    EXPECT_EQ(starting.at(L"error"), c.started ? L"0" : std::to_wstring(rd::kErrorAccessDenied));
    if (c.started) {
        const Report started = byExe(target_);
        EXPECT_EQ(started.at(L"show"), L"2");
        EXPECT_EQ(started.at(L"injob"), c.targetInJob ? L"1" : L"0");
    }
}

INSTANTIATE_TEST_SUITE_P(Job, StartInAJob, testing::ValuesIn(kJobStarts),
                         [](const testing::TestParamInfo<JobStartCase>& info) { return std::string(info.param.name); });

TEST(SystemCalls, MainWindowIsAHiddenTopLevelWindowWithTheCaption) {
    Win32Platform platform;
    const rd::Hwnd hwnd = platform.CreateMainWindow(L"Form1");
    ASSERT_NE(hwnd, 0);
    EXPECT_FALSE(::IsWindowVisible(AsHWND(hwnd)));
    EXPECT_EQ(platform.GetParent(hwnd), 0);
    char title[255] = {};
    // The length returned leaves out the terminating zero: 5 for Form1.
    EXPECT_EQ(platform.GetWindowTextA(hwnd, title, 255), 5);
    EXPECT_STREQ(title, "Form1");

    // It is among the top-level windows that a walk from the desktop sees.
    bool seen = false;
    // Starts at the desktop's first child and goes from sibling to sibling, ending at the window
    // sought or when no sibling is left.
    for (rd::Hwnd w = platform.GetWindow(platform.GetDesktopWindow(), rd::kGwChild); w != 0 && !seen;
         w = platform.GetWindow(w, rd::kGwHwndNext))
        seen = w == hwnd;
    EXPECT_TRUE(seen);

    rd::ProcessId pid = 0;
    EXPECT_NE(platform.GetWindowThreadProcessId(hwnd, &pid), 0u);
    EXPECT_EQ(static_cast<DWORD>(pid), ::GetCurrentProcessId());

    EXPECT_TRUE(platform.DestroyWindow(hwnd));
    EXPECT_FALSE(platform.IsWindow(hwnd));
    // A value set beforehand shows that the call leaves the output alone when the window is gone,
    // so a caller must look at the returned 0 and not at the ID.
    rd::ProcessId untouched = 12345;
    EXPECT_EQ(platform.GetWindowThreadProcessId(hwnd, &untouched), 0u);
    EXPECT_EQ(untouched, 12345);
}

TEST(SystemCalls, TextConversionKeepsTheWholeBufferAndLowerCases) {
    Win32Platform platform;
    // The length 7 is given outright so that the two zeros after Form1 belong to the text; a
    // conversion that stopped at the first zero would return 5 characters.
    EXPECT_EQ(platform.MultiByteToWideChar(std::string("Form1\0\0", 7)), std::wstring(L"Form1\0\0", 7));
    EXPECT_EQ(platform.WideCharToMultiByte(L"Domivane Test Server"), "Domivane Test Server");
    EXPECT_EQ(platform.MultiByteToWideChar(""), L"");
    // The last letter lies outside ASCII, so lowering only A to Z would not pass.
    std::wstring text = L"DOMIVANE Test \u00C4";
    platform.CharLowerBuffW(text);
    EXPECT_EQ(text, L"domivane test \u00E4");
}

TEST(SystemCalls, PeekLeavesTheMessageAndDispatchTakesAllOutButQuitIsIgnored) {
    Win32Platform platform;
    int seen = 0;
    TestWindow window(L"RdTestPeek", L"peek", [&](UINT message, WPARAM, LPARAM) {
        if (message == WM_APP) ++seen;
    });
    // Empties the queue of whatever creating the window or an earlier test left there, so the
    // peeks below answer only for the messages posted here.
    MSG drain;
    while (::PeekMessageW(&drain, nullptr, 0, 0, PM_REMOVE)) {}

    ::PostMessageW(window.hwnd(), WM_APP, 0, 0);
    ::PostMessageW(window.hwnd(), WM_APP, 0, 0);
    ::PostQuitMessage(0);
    // Asked twice, since a peek that removed messages could still answer true once.
    EXPECT_TRUE(platform.PeekMessageA(rd::kPmNoYield));
    EXPECT_TRUE(platform.PeekMessageA(rd::kPmNoYield));
    platform.DispatchPendingMessages();
    EXPECT_EQ(seen, 2);
    // False only if the quit message has been taken out as well; one left in the queue would still
    // be found.
    EXPECT_FALSE(platform.PeekMessageA(rd::kPmNoYield));
}

TEST(SystemCalls, EventsAndTheCombinedWait) {
    Win32Platform platform;
    // Manual reset and not yet signalled, so the first waits below must time out and a later wait
    // does not clear it.
    const rd::ScopedHandle event(platform, platform.CreateEventA(true, false));
    ASSERT_TRUE(event);
    MSG drain;
    // A message still in the queue would end the combined wait early and spoil the timeout
    // expected below.
    while (::PeekMessageW(&drain, nullptr, 0, 0, PM_REMOVE)) {}

    EXPECT_EQ(platform.WaitForSingleObject(event.get(), 0), rd::kWaitTimeout);
    EXPECT_EQ(platform.MsgWaitForMultipleObjects(event.get(), false, 0, rd::kQsAllInput), rd::kWaitTimeout);
    TestWindow window(L"RdTestWait", L"wait");
    ::PostMessageW(window.hwnd(), WM_APP, 0, 0);
    // With one handle waited for, 0 means the handle and 1, the number of handles, means that a
    // message has arrived.
    EXPECT_EQ(platform.MsgWaitForMultipleObjects(event.get(), false, 1000, rd::kQsAllInput), 1u);
    // Takes the message out, so that the next combined wait can be ended only by the event.
    platform.DispatchPendingMessages();
    EXPECT_TRUE(platform.SetEvent(event.get()));
    EXPECT_EQ(platform.MsgWaitForMultipleObjects(event.get(), false, 1000, rd::kQsAllInput), rd::kWaitObject0);
    // The wait before this one has already seen the event, and it is still signalled; an event
    // that reset itself would time out here.
    EXPECT_EQ(platform.WaitForSingleObject(event.get(), 0), rd::kWaitObject0);  // manual reset
    EXPECT_TRUE(platform.ResetEvent(event.get()));
    EXPECT_EQ(platform.WaitForSingleObject(event.get(), 0), rd::kWaitTimeout);
}

TEST(SystemCalls, TheWaitWithNoEventWaitsForTheQueueAlone) {
    Win32Platform platform;
    MSG drain;
    while (::PeekMessageW(&drain, nullptr, 0, 0, PM_REMOVE)) {}
    const ULONGLONG before = ::GetTickCount64();
    EXPECT_EQ(platform.MsgWaitForMultipleObjects(0, false, 200, rd::kQsAllInput), rd::kWaitTimeout);
    EXPECT_GE(::GetTickCount64() - before, 150u);
    // Input is told by the index after the last handle: with none, kWaitObject0 itself.
    TestWindow window(L"RdTestNoEventWait", L"wait");
    ::PostMessageW(window.hwnd(), WM_APP, 0, 0);
    EXPECT_EQ(platform.MsgWaitForMultipleObjects(0, false, 1000, rd::kQsAllInput), rd::kWaitObject0);
    platform.DispatchPendingMessages();
}

TEST(SystemCalls, AWalkOfTheWindowsEndsWithNoErrorTold) {
    // The walks tell their end from a failure by the error: the end must tell none.
    Win32Platform platform;
    TestWindow window(L"RdTestWalkEnd", L"walk");
    platform.SetLastError(0);
    rd::Hwnd hwnd = platform.FindWindowA(nullptr, nullptr);
    ASSERT_NE(hwnd, 0);
    EXPECT_EQ(platform.GetLastError(), 0u);
    int windows = 0;
    for (rd::Hwnd next = hwnd; next != 0 && windows < 100000; ++windows) {
        hwnd = next;
        platform.SetLastError(0);
        next = platform.GetWindow(hwnd, rd::kGwHwndNext);
    }
    EXPECT_GE(windows, 1);
    EXPECT_EQ(platform.GetLastError(), 0u);
    EXPECT_TRUE(platform.IsWindow(hwnd));
    // A window that has gone is a failure the error tells.
    platform.SetLastError(0);
    EXPECT_EQ(platform.GetWindow(0x7FFFFFF0, rd::kGwHwndNext), 0);
    EXPECT_NE(platform.GetLastError(), 0u);
}

TEST(SystemCalls, TheThreadListAndEachThreadsWindowsShowAnotherProcesssWindow) {
    // The route to the windows where the walk fails: another process's window is found by
    // the threads that process runs, without a call of the walk.
    Win32Platform platform;
    WindowChild child = StartWindowChild(L"Threads route window");
    std::vector<rd::ThreadEntry> threads;
    ASSERT_TRUE(platform.CreateToolhelp32ThreadSnapshot(&threads));
    EXPECT_TRUE(std::any_of(threads.begin(), threads.end(), [](const rd::ThreadEntry& t) {
        return t.threadId == GetCurrentThreadId() && t.ownerPid == static_cast<rd::ProcessId>(GetCurrentProcessId());
    }));
    std::vector<rd::Hwnd> windows;
    for (const rd::ThreadEntry& t : threads)
        if (t.ownerPid == static_cast<rd::ProcessId>(child.child.pid()))
            for (const rd::Hwnd hwnd : platform.EnumThreadWindows(t.threadId)) windows.push_back(hwnd);
    const rd::Hwnd expected = static_cast<rd::Hwnd>(reinterpret_cast<std::intptr_t>(child.window));
    EXPECT_NE(std::find(windows.begin(), windows.end(), expected), windows.end());
    // A thread without windows gives none.
    EXPECT_TRUE(platform.EnumThreadWindows(0x7FFFFFF0).empty());
}

TEST(SystemCalls, RunningProcessesAndTheirImagePaths) {
    Win32Platform platform;
    const auto self = static_cast<rd::ProcessId>(::GetCurrentProcessId());
    std::vector<rd::ProcessId> pids;
    ASSERT_TRUE(platform.EnumProcesses(&pids));
    EXPECT_NE(std::find(pids.begin(), pids.end(), self), pids.end());
    std::wstring path;
    ASSERT_TRUE(platform.QueryFullProcessImageName(self, &path));
    EXPECT_TRUE(SameText(path, SelfPath())) << testing::PrintToString(path);
    // The test relies on no process having this ID; the call must then report failure.
    EXPECT_FALSE(platform.QueryFullProcessImageName(0x7FFFFFF0, &path));
}

TEST(SystemCalls, ProcessListCreationTimeAndSession) {
    Win32Platform platform;
    TempFolder folder;
    const std::wstring path = folder / L"rdlisted.exe";
    CopySelfTo(path);
    // The clock is read on both sides of the start, so the child's creation time has to lie
    // between the two readings.
    const std::int64_t before = platform.GetSystemTimeAsFileTime();
    Child child = Child::Start(path, kModeIdle);
    const std::int64_t after = platform.GetSystemTimeAsFileTime();

    std::vector<rd::ProcessEntry> processes;
    ASSERT_TRUE(platform.CreateToolhelp32Snapshot(&processes));
    // Looked up by process ID and not by name, so another process with the same image name cannot
    // be taken for the child.
    const auto listed = std::find_if(processes.begin(), processes.end(), [&](const rd::ProcessEntry& e) {
        return e.pid == static_cast<rd::ProcessId>(child.pid());
    });
    ASSERT_NE(listed, processes.end());
    EXPECT_TRUE(SameText(listed->exeFile, L"rdlisted.exe")) << testing::PrintToString(listed->exeFile);
    EXPECT_EQ(listed->parentPid, platform.GetCurrentProcessId());

    // The limited query right is enough to read a process's times, and it is granted more widely
    // than full query access.
    const rd::ScopedHandle handle(platform, platform.OpenProcess(rd::kProcessQueryLimitedInformation, false,
                                                                 static_cast<rd::ProcessId>(child.pid())));
    ASSERT_TRUE(handle);
    std::int64_t created = 0;
    ASSERT_TRUE(platform.GetProcessTimes(handle.get(), &created));
    // The system time has a coarse step; a second either way is plenty.
    EXPECT_GE(created, before - 10'000'000);
    // File times count in steps of 100 nanoseconds, so 10,000,000 of them make the one second
    // allowed.
    EXPECT_LE(created, after + 10'000'000);

    std::uint32_t own = 0, its = 0;
    ASSERT_TRUE(platform.ProcessIdToSessionId(platform.GetCurrentProcessId(), &own));
    ASSERT_TRUE(platform.ProcessIdToSessionId(static_cast<rd::ProcessId>(child.pid()), &its));
    // A child runs in its parent's session unless it is started otherwise, so the two numbers must
    // agree.
    EXPECT_EQ(own, its);
    EXPECT_TRUE(SameText(platform.GetLongPathNameW(path), path));
    // An empty result is how a caller learns that the path could not be resolved.
    EXPECT_TRUE(platform.GetLongPathNameW(folder / L"no such file.exe").empty());
}

// A file opened for its attributes alone while it runs: its identity is the file's, whichever
// of its names reaches it and however often it is read, and a copy's is another; by either read.
struct IdentityRead {
    const char* name;
    bool (rd::Platform::*read)(rd::KernelHandle, rd::FileIdentity*);
    rd::FileIdentity::Source source;
};

class FileIdentityRead : public ::testing::TestWithParam<IdentityRead> {};

TEST_P(FileIdentityRead, TellsAFileByAnyOfItsNamesFromACopy) {
    const IdentityRead& c = GetParam();
    Win32Platform platform;
    TempFolder folder;
    const std::wstring file = folder / L"rdfile.exe";
    CopySelfTo(file);
    CopySelfTo(folder / L"rdcopy.exe");
    MakeFolder(folder / L"other");
    const std::wstring link = folder / L"other\\rdlinked.exe";
    ASSERT_TRUE(::CreateHardLinkW(link.c_str(), file.c_str(), nullptr)) << ::GetLastError();
    const Child running = Child::Start(link, kModeIdle);
    const auto identity = [&](const std::wstring& path, rd::FileIdentity* read) {
        const rd::ScopedHandle opened(
            platform, platform.CreateFileW(path, rd::kFileReadAttributes,
                                           rd::kFileShareRead | rd::kFileShareWrite | rd::kFileShareDelete,
                                           rd::kOpenExisting, 0));
        return opened && (platform.*c.read)(opened.get(), read);
    };
    rd::FileIdentity byName, again, byLink, ofCopy;
    ASSERT_TRUE(identity(file, &byName)) << platform.GetLastError();
    ASSERT_TRUE(identity(file, &again));
    ASSERT_TRUE(identity(link, &byLink));
    ASSERT_TRUE(identity(folder / L"rdcopy.exe", &ofCopy));
    EXPECT_EQ(byName.source, c.source);
    EXPECT_TRUE(byName.IdKnown()) << byName.idHigh << ":" << byName.idLow;
    EXPECT_NE(byName.volumeSerial, 0u);
    EXPECT_EQ(byName, again);
    EXPECT_EQ(byName, byLink);
    EXPECT_NE(byName, ofCopy);
    EXPECT_EQ(byName.volumeSerial, ofCopy.volumeSerial);
    EXPECT_EQ(platform.CreateFileW(folder / L"no such file.exe", rd::kFileReadAttributes, rd::kFileShareRead,
                                   rd::kOpenExisting, 0),
              0);
    EXPECT_EQ(platform.GetLastError(), rd::kErrorFileNotFound);
}

INSTANTIATE_TEST_SUITE_P(
    SystemCalls, FileIdentityRead,
    ::testing::Values(IdentityRead{"FileIdInfo", &rd::Platform::GetFileInformationByHandleEx,
                                   rd::FileIdentity::Source::FileIdInfo},
                      IdentityRead{"ByHandleFileInformation", &rd::Platform::GetFileInformationByHandle,
                                   rd::FileIdentity::Source::ByHandleFileInformation}),
    [](const ::testing::TestParamInfo<IdentityRead>& info) { return std::string(info.param.name); });

// The user of this process's token, and of a child it started: the same, and a real SID.
TEST(SystemCalls, TokenUserOfAProcessIsItsStartersUser) {
    Win32Platform platform;
    TempFolder folder;
    const std::wstring path = folder / L"rduser.exe";
    CopySelfTo(path);
    const Child child = Child::Start(path, kModeIdle);
    const auto userOf = [&](rd::KernelHandle process, rd::TokenUser* user) {
        rd::KernelHandle token = 0;
        if (!platform.OpenProcessToken(process, rd::kTokenQuery, &token)) return false;
        const rd::ScopedHandle held(platform, token);
        return platform.GetTokenInformation(held.get(), user);
    };
    rd::TokenUser own, ofChild;
    ASSERT_TRUE(userOf(platform.GetCurrentProcess(), &own)) << platform.GetLastError();
    const rd::ScopedHandle handle(platform, platform.OpenProcess(rd::kProcessQueryLimitedInformation, false,
                                                                 static_cast<rd::ProcessId>(child.pid())));
    ASSERT_TRUE(handle);
    ASSERT_TRUE(userOf(handle.get(), &ofChild)) << platform.GetLastError();
    ASSERT_GE(own.sid.size(), 8u);
    EXPECT_EQ(own.sid[0], 1);  // a SID's revision
    EXPECT_TRUE(::IsValidSid(own.sid.data()));
    EXPECT_EQ(own, ofChild);
    rd::KernelHandle none = 0;
    EXPECT_FALSE(platform.OpenProcessToken(0, rd::kTokenQuery, &none));
}

// The sessions' list names a process and the user of its token without opening it, the way
// another user's process, which refuses every open, can still be told.
TEST(SystemCalls, TheSessionsListNamesAProcessWithItsSessionAndUser) {
    Win32Platform platform;
    std::vector<rd::SessionProcess> listed;
    ASSERT_TRUE(platform.WTSEnumerateProcessesW(&listed)) << platform.GetLastError();
    rd::KernelHandle token = 0;
    ASSERT_TRUE(platform.OpenProcessToken(platform.GetCurrentProcess(), rd::kTokenQuery, &token));
    const rd::ScopedHandle held(platform, token);
    rd::TokenUser own;
    ASSERT_TRUE(platform.GetTokenInformation(held.get(), &own));
    rd::TokenElevation elevation;
    EXPECT_TRUE(platform.GetTokenInformation(held.get(), &elevation));
    std::uint32_t session = 0;
    ASSERT_TRUE(platform.ProcessIdToSessionId(platform.GetCurrentProcessId(), &session));
    bool found = false;
    for (const rd::SessionProcess& p : listed) {
        if (p.pid != platform.GetCurrentProcessId()) continue;
        found = true;
        EXPECT_EQ(p.session, session);
        EXPECT_EQ(p.user, own);
    }
    EXPECT_TRUE(found) << "this process is not in the list of " << listed.size();
}

TEST(SystemCalls, NamedMutexTellsALaterCreatorThatItExists) {
    Win32Platform platform;
    // The program's own name lives in the global namespace; so does this one.
    const std::wstring name = L"Global\\RestartDomivaneTest." + std::to_wstring(::GetCurrentProcessId());
    // The process ID in the name keeps two runs of the tests at the same time from meeting each
    // other's mutex.
    rd::ScopedHandle first(platform, platform.CreateMutexW(false, name));
    ASSERT_TRUE(first);
    EXPECT_EQ(platform.GetLastError(), 0u);
    {
        // The second creation succeeds and gives a usable handle; only the last error tells that
        // the mutex was there already, so it must be read before another call can change it.
        const rd::ScopedHandle second(platform, platform.CreateMutexW(false, name));
        ASSERT_TRUE(second);
        EXPECT_EQ(platform.GetLastError(), rd::kErrorAlreadyExists);
    }
    // The second handle closed at the end of its block and this closes the first. A named mutex is
    // gone with its last handle, so the third creation makes a new one.
    first.reset();
    const rd::ScopedHandle third(platform, platform.CreateMutexW(false, name));
    ASSERT_TRUE(third);
    EXPECT_EQ(platform.GetLastError(), 0u);
}

TEST(SystemCalls, InterruptTimeMovesOnInHundredNanosecondUnits) {
    Win32Platform platform;
    const std::int64_t first = platform.QueryUnbiasedInterruptTime();
    const std::uint64_t ticks = platform.GetTickCount64();
    ::Sleep(200);
    const std::int64_t elapsed = platform.QueryUnbiasedInterruptTime() - first;
    const auto elapsedTicks = static_cast<std::int64_t>(platform.GetTickCount64() - ticks);
    // 150 ms at 10,000 units each is 1,500,000 units, less than the 200 ms slept, which leaves
    // room for a coarse clock.
    EXPECT_GE(elapsed, 150 * 10'000);
    // Within the tick count's own coarse step of it.
    EXPECT_NEAR(static_cast<double>(elapsed) / 10'000, static_cast<double>(elapsedTicks), 100.0);
}

// A kind whose close counts itself and, as a failing close would, sets the last error.
struct CountedCloseTraits {
    using Type = int*;
    // The handle in this kind is a pointer to a counter, so null can stand for no handle.
    static constexpr int* kNone = nullptr;
    static bool IsValid(int* closes) { return closes != nullptr; }
    // Adds to the very counter that the handle points to, so a test can read from each counter how
    // often that handle was closed.
    static void Close(int* closes) {
        ++*closes;
        ::SetLastError(ERROR_INVALID_HANDLE);
    }
};
using CountedOwner = rd::win32::UniqueAny<CountedCloseTraits>;

TEST(SystemCalls, HandleOwnersCloseOnceAndKeepTheLastError) {
    int first = 0;
    int second = 0;
    ::SetLastError(1234);
    {
        CountedOwner owner(&first);
        CountedOwner moved(std::move(owner));
        // The move leaves the source empty, so the counter is still 0 and only the new owner will
        // close the value.
        EXPECT_FALSE(owner);
        EXPECT_EQ(first, 0);
        moved.reset(&second);  // the old value closes once, at once
        EXPECT_EQ(first, 1);
        CountedOwner other;
        // The target holds nothing before the assignment and the value only changes owner, so
        // nothing is closed.
        other = std::move(moved);
        EXPECT_EQ(second, 0);
        EXPECT_EQ(other.release(), &second);  // released: never closed
    }
    {
        const CountedOwner owner(&first);
    }
    // One close came from the reset and one from the owner in the last block, which makes 2;
    // second was released and stays at 0.
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 0);
    // Each close above set ERROR_INVALID_HANDLE, so 1234 is still here only because the owner puts
    // the last error back after closing.
    EXPECT_EQ(::GetLastError(), 1234u);

    // A real kernel handle: closed when its owner goes, the last error untouched.
    const int before = OpenHandleCount();
    {
        const rd::win32::UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ASSERT_TRUE(event);
        // The process's handle count shows that the owner holds one real handle and, after the
        // block, that it was given back.
        EXPECT_EQ(OpenHandleCount(), before + 1);
        ::SetLastError(4321);
    }
    EXPECT_EQ(::GetLastError(), 4321u);
    EXPECT_EQ(OpenHandleCount(), before);
    // Some Win32 calls return this value on failure where others return null, so the owner has to
    // treat it as empty too.
    EXPECT_FALSE(rd::win32::UniqueHandle(INVALID_HANDLE_VALUE));
}

}  // namespace
