// The platform on a real Windows system: each operation is the system call it is named after.
// The thread that uses it must have entered a single-threaded COM apartment.
#pragma once

#include <memory>

#include "platform/platform.h"
#include "platform/win32/automation_thread.h"

namespace rd::win32 {

class Win32Platform : public Platform {
public:
    Hwnd GetDesktopWindow() override;
    Hwnd GetWindow(Hwnd hwnd, std::uint32_t cmd) override;
    Hwnd FindWindowA(const char* className, const char* windowName) override;
    Hwnd GetParent(Hwnd hwnd) override;
    std::uint32_t GetWindowThreadProcessId(Hwnd hwnd, ProcessId* processId) override;
    int GetWindowTextA(Hwnd hwnd, char* buffer, int maxCount) override;
    int GetClassNameA(Hwnd hwnd, char* buffer, int maxCount) override;
    bool IsWindow(Hwnd hwnd) override;
    std::vector<Hwnd> EnumThreadWindows(std::uint32_t threadId) override;
    bool PostMessageA(Hwnd hwnd, std::uint32_t msg, std::uintptr_t wParam,
                      std::intptr_t lParam) override;

    std::wstring MultiByteToWideChar(std::string_view ansi) override;
    std::string WideCharToMultiByte(std::wstring_view text) override;
    void CharLowerBuffW(std::wstring& text) override;

    bool PeekMessageA(std::uint32_t removeFlags) override;
    void DispatchPendingMessages() override;

    KernelHandle OpenProcess(std::uint32_t access, bool inheritHandle, ProcessId pid) override;
    bool GetExitCodeProcess(KernelHandle process, std::uint32_t* exitCode) override;
    int TerminateProcess(KernelHandle process, std::uint32_t exitCode) override;
    bool CloseHandle(KernelHandle handle) override;
    bool EnumProcesses(std::vector<ProcessId>* pids) override;
    bool QueryFullProcessImageName(ProcessId pid, std::wstring* path) override;
    bool CreateToolhelp32Snapshot(std::vector<ProcessEntry>* processes) override;
    bool CreateToolhelp32ThreadSnapshot(std::vector<ThreadEntry>* threads) override;
    bool GetProcessTimes(KernelHandle process, std::int64_t* creationTime) override;
    bool ProcessIdToSessionId(ProcessId pid, std::uint32_t* sessionId) override;
    ProcessId GetCurrentProcessId() override;
    KernelHandle GetCurrentProcess() override;
    bool OpenProcessToken(KernelHandle process, std::uint32_t access, KernelHandle* token) override;
    bool GetTokenInformation(KernelHandle token, TokenUser* user) override;
    bool GetTokenInformation(KernelHandle token, TokenElevation* elevation) override;
    bool WTSEnumerateProcessesW(std::vector<SessionProcess>* processes) override;
    bool IsProcessInJob(bool* inJob) override;
    bool QueryInformationJobObject(std::uint32_t* limitFlags) override;
    std::wstring GetLongPathNameW(std::wstring_view path) override;
    KernelHandle CreateFileW(std::wstring_view path, std::uint32_t access, std::uint32_t share,
                             std::uint32_t disposition, std::uint32_t flagsAndAttributes) override;
    bool GetFileInformationByHandleEx(KernelHandle file, FileIdentity* identity) override;
    bool GetFileInformationByHandle(KernelHandle file, FileIdentity* identity) override;

    KernelHandle CreateEventA(bool manualReset, bool initialState) override;
    std::uint32_t GetLastError() override;
    void SetLastError(std::uint32_t code) override;
    bool SetEvent(KernelHandle event) override;
    bool ResetEvent(KernelHandle event) override;
    std::uint32_t MsgWaitForMultipleObjects(KernelHandle event, bool waitAll,
                                            std::uint32_t milliseconds,
                                            std::uint32_t wakeMask) override;
    std::uint32_t WaitForSingleObject(KernelHandle handle, std::uint32_t milliseconds) override;
    std::int64_t GetSystemTimeAsFileTime() override;
    std::int64_t QueryUnbiasedInterruptTime() override;
    std::uint64_t GetTickCount64() override;
    KernelHandle CreateMutexW(bool initialOwner, std::wstring_view name) override;

    std::wstring CommandLineArgument() override;
    std::wstring LocaleDecimalSeparator() override;
    Hwnd CreateMainWindow(std::wstring_view caption) override;
    bool DestroyWindow(Hwnd hwnd) override;
    bool StartProgram(std::wstring_view path, int showCode, std::uint32_t creationFlags) override;

    std::unique_ptr<AutomationObject> CreateObject(std::wstring_view progId, std::uint32_t timeoutMs) override;
    using Platform::GetObject;
    std::unique_ptr<AutomationObject> GetObject(std::wstring_view moniker, std::uint32_t timeoutMs) override;

private:
    // The census binds once a second: one thread serves every bind.
    std::unique_ptr<AutomationThread> binder_;
};

// The argument part of a command line: what follows the program's name (quoted: up to the
// closing quote; unquoted: up to the first blank or tab) and the blanks and tabs after it.
std::wstring ArgumentOfCommandLine(std::wstring_view commandLine);

// The folder a program at path is started in: the path up to its last separator, that kept, or
// empty.
std::wstring StartFolderOf(std::wstring_view path);

}  // namespace rd::win32
