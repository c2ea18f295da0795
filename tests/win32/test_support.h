// What the Win32 tests share: child processes that are this test program itself, told by
// environment variables how to behave, and owners for the files and windows the tests make.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/handles.h"

namespace rdtest {

// Environment variables a child reads: its behaviour, and where it writes its report.
constexpr wchar_t kChildModeVariable[] = L"RD_TEST_CHILD";
constexpr wchar_t kChildOutputVariable[] = L"RD_TEST_OUT";
constexpr wchar_t kChildTitleVariable[] = L"RD_TEST_TITLE";
constexpr wchar_t kChildReadyVariable[] = L"RD_TEST_READY";  // an event the child sets once up

constexpr wchar_t kChildTargetVariable[] = L"RD_TEST_TARGET";  // what a start child starts
constexpr wchar_t kChildCreationFlagsVariable[] = L"RD_TEST_CREATION_FLAGS";

// Child behaviours:
//   report  appends one record (exe, show, flags, cwd, arg, injob) to RD_TEST_OUT and exits
//   start   starts RD_TEST_TARGET through the platform with RD_TEST_CREATION_FLAGS, appends
//           a record (exe, injob, limitsread, started, error) to RD_TEST_OUT and exits
//   idle    does nothing for a minute, then exits
//   window  shows a top-level window titled RD_TEST_TITLE and exits when it is closed
constexpr wchar_t kModeReport[] = L"report";
constexpr wchar_t kModeIdle[] = L"idle";
constexpr wchar_t kModeWindow[] = L"window";
constexpr wchar_t kModeStart[] = L"start";

// Runs the child behaviour named in the environment; false when this is no child.
bool RunAsChild(int* exitCode);

std::wstring SelfPath();
std::wstring FileName(const std::wstring& path);
bool SameText(const std::wstring& a, const std::wstring& b);  // letter case aside

// Sets an environment variable of this process (and so of the children it starts) for the
// owner's lifetime.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::wstring name, const std::wstring& value);
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment();

private:
    std::wstring name_;
    bool had_ = false;
    std::wstring old_;
};

// A fresh folder under the user's temporary folder, removed with all it holds.
class TempFolder {
public:
    TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();
    const std::wstring& path() const { return path_; }
    std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
};

void MakeFolder(const std::wstring& path);
// A copy of this test program under another path (and so another image name).
void CopySelfTo(const std::wstring& path);
std::wstring ReadWholeFile(const std::wstring& path);

// One record of a report child.
using Report = std::map<std::wstring, std::wstring>;
std::vector<Report> ReadReports(const std::wstring& path);

// A started process; terminated, if still running, when the owner goes.
class Child {
public:
    // Starts application with the given command line (the application's path, quoted, when
    // empty) and the given child behaviour; an idle or window child is waited for until it
    // is fully up.
    // In the job given, if any, before it runs a single instruction.
    static Child Start(const std::wstring& application, const std::wstring& mode,
                       const std::wstring& commandLine = {}, HANDLE job = nullptr);
    Child() = default;
    Child(Child&&) = default;
    Child& operator=(Child&&) = default;
    ~Child();

    DWORD pid() const { return pid_; }
    HANDLE handle() const { return process_.get(); }
    bool WaitForExit(DWORD milliseconds) const;
    DWORD ExitCode() const;

private:
    rd::win32::UniqueHandle process_;
    DWORD pid_ = 0;
};

// A child in the window behaviour, once its window exists.
struct WindowChild {
    Child child;
    HWND window = nullptr;
};
WindowChild StartWindowChild(const std::wstring& title);

// Polls until the condition holds or the time is up; the condition's last value.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A top-level window of this thread with its own class and message handler.
class TestWindow {
public:
    using Handler = std::function<void(UINT message, WPARAM, LPARAM)>;
    TestWindow(const std::wstring& className, const std::wstring& title, Handler handler = {});
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;
    ~TestWindow();
    HWND hwnd() const { return hwnd_; }
    void Show();
    void Destroy();

private:
    static LRESULT CALLBACK Procedure(HWND, UINT, WPARAM, LPARAM);
    HWND hwnd_ = nullptr;
    Handler handler_;
};

// The number of open handles of this process, counted by probing the handle values, since
// Wine's GetProcessHandleCount reports 0.
int OpenHandleCount();

rd::Hwnd AsHwnd(HWND hwnd);
HWND AsHWND(rd::Hwnd hwnd);

}  // namespace rdtest
