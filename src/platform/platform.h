// The one narrow interface through which the program reaches the system. Each operation is
// named after the Win32 call it stands for and behaves as that call does for the arguments
// the program passes; failures show only in results, never as exceptions, except for the
// automation calls, which raise Error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/variant.h"

namespace rd {

// A window handle as the program holds it: 32 bits, 0 for none.
using Hwnd = std::int32_t;
// A process ID: 32 bits, only compared for equality.
using ProcessId = std::int32_t;
// A kernel handle (event, process, file): 0 for none.
using KernelHandle = std::intptr_t;

constexpr std::uint32_t kGwHwndNext = 2;
constexpr std::uint32_t kGwChild = 5;
constexpr std::uint32_t kWmClose = 0x10;
constexpr std::uint32_t kPmNoYield = 2;
constexpr std::uint32_t kQsAllInput = 0xFF;
constexpr std::uint32_t kWaitObject0 = 0;
constexpr std::uint32_t kWaitTimeout = 0x102;
constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;
constexpr std::uint32_t kStillActive = 259;
constexpr std::uint32_t kProcessAllAccess = 0x1F0FFF;
constexpr std::uint32_t kProcessTerminate = 0x0001;
constexpr int kSwShowMinimized = 2;
constexpr std::uint32_t kInfinite = 0xFFFFFFFF;
constexpr std::uint32_t kProcessQueryLimitedInformation = 0x1000;
constexpr std::uint32_t kTokenQuery = 0x0008;
constexpr std::uint32_t kSynchronize = 0x00100000;  // a process handle that can be waited on
constexpr std::uint32_t kNormalPriorityClass = 0x20;
// A creation flag: the new process is associated with none of the jobs of its creator.
constexpr std::uint32_t kCreateBreakawayFromJob = 0x01000000;
// A job's limit flags (JOBOBJECT_BASIC_LIMIT_INFORMATION.LimitFlags).
constexpr std::uint32_t kJobObjectLimitBreakawayOk = 0x00000800;
constexpr std::uint32_t kJobObjectLimitSilentBreakawayOk = 0x00001000;
constexpr std::uint32_t kJobObjectLimitKillOnJobClose = 0x00002000;
// Opening a file only to read what identifies it, while others may use it in every way.
constexpr std::uint32_t kFileReadAttributes = 0x80;
constexpr std::uint32_t kFileShareRead = 0x1;
constexpr std::uint32_t kFileShareWrite = 0x2;
constexpr std::uint32_t kFileShareDelete = 0x4;
constexpr std::uint32_t kOpenExisting = 3;
// System error codes that the program, or a stand-in for the system, tells apart.
constexpr std::uint32_t kErrorInvalidFunction = 1;
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorNotSupported = 50;
constexpr std::uint32_t kErrorInvalidParameter = 87;  // OpenProcess: no such process
constexpr std::uint32_t kErrorAlreadyExists = 183;
constexpr std::uint32_t kErrorInvalidWindowHandle = 1400;  // the window has gone

// One process of the system's process list.
struct ProcessEntry {
    ProcessId pid = 0;
    ProcessId parentPid = 0;
    std::wstring exeFile;  // the image's file name, without its folder
};

// One thread of the system's thread list, with the process it runs in.
struct ThreadEntry {
    std::uint32_t threadId = 0;
    ProcessId ownerPid = 0;
};

// What tells one file from another, and which call read it: GetFileInformationByHandleEx's
// FILE_ID_INFO (a 64-bit volume serial number and a 128-bit file ID, idHigh:idLow), or, where
// the system or the file system has no such read, BY_HANDLE_FILE_INFORMATION (a 32-bit serial
// and a 64-bit index in idLow, which ReFS does not keep unique). A file reached by two paths (a
// second drive letter, a SUBST drive, a junction) has the same.
struct FileIdentity {
    enum class Source { FileIdInfo, ByHandleFileInformation };
    Source source = Source::FileIdInfo;
    std::uint64_t volumeSerial = 0;
    std::uint64_t idLow = 0;
    std::uint64_t idHigh = 0;
    // An ID of 0 or all ones in the width its source gives is none: a file system without IDs.
    bool IdKnown() const {
        if (source == Source::ByHandleFileInformation) return idLow != 0 && idLow != ~std::uint64_t{0};
        return (idLow | idHigh) != 0 && (idLow & idHigh) != ~std::uint64_t{0};
    }
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The user of a token (TOKEN_USER): the bytes of its security identifier.
struct TokenUser {
    std::vector<std::uint8_t> sid;
    friend bool operator==(const TokenUser&, const TokenUser&) = default;
};

// One process as the sessions' list tells it (WTS_PROCESS_INFO), with the user of its token.
struct SessionProcess {
    ProcessId pid = 0;
    std::uint32_t session = 0;
    TokenUser user;  // empty when the list names none
};

// Whether a token is elevated (TOKEN_ELEVATION).
struct TokenElevation {
    bool elevated = false;
};

// A late-bound automation object. Destroying the holder releases the reference.
class AutomationObject {
public:
    virtual ~AutomationObject() = default;
    // Calls a member by name (method or property get) with arguments by value. A failed
    // call raises Error with the failure number and, where the object gives them, its
    // source and description. A call on an object with a time limit (see CreateObject) that
    // has not returned after timeoutMs is abandoned on this side and raises kCallTimedOut;
    // so does every call after it, at once.
    virtual Variant Call(std::wstring_view name, const std::vector<Variant>& args,
                         std::uint32_t timeoutMs) = 0;
    Variant Call(std::wstring_view name, const std::vector<Variant>& args) {
        return Call(name, args, kInfinite);
    }
    // Gives up the reference, waiting at most timeoutMs for that to be done. Destroying the
    // holder gives it up without waiting.
    virtual void Release(std::uint32_t timeoutMs) = 0;
};

class Platform {
public:
    virtual ~Platform() = default;

    // Windows.
    virtual Hwnd GetDesktopWindow() = 0;
    virtual Hwnd GetWindow(Hwnd hwnd, std::uint32_t cmd) = 0;
    virtual Hwnd FindWindowA(const char* className, const char* windowName) = 0;
    virtual Hwnd GetParent(Hwnd hwnd) = 0;
    // Writes the owner's process ID only when the window exists; returns its thread ID or 0
    // (GetLastError: kErrorInvalidWindowHandle when the window has gone).
    virtual std::uint32_t GetWindowThreadProcessId(Hwnd hwnd, ProcessId* processId) = 0;
    // Copy at most maxCount - 1 bytes and a terminating zero; return the bytes copied.
    virtual int GetWindowTextA(Hwnd hwnd, char* buffer, int maxCount) = 0;
    virtual int GetClassNameA(Hwnd hwnd, char* buffer, int maxCount) = 0;
    virtual bool IsWindow(Hwnd hwnd) = 0;
    // The top-level windows of one thread (EnumThreadWindows). The call tells no failure from
    // a thread without windows: either gives none.
    virtual std::vector<Hwnd> EnumThreadWindows(std::uint32_t threadId) = 0;
    virtual bool PostMessageA(Hwnd hwnd, std::uint32_t msg, std::uintptr_t wParam,
                              std::intptr_t lParam) = 0;

    // Text conversion through the ANSI code page, and the one lower-case mapping.
    virtual std::wstring MultiByteToWideChar(std::string_view ansi) = 0;
    virtual std::string WideCharToMultiByte(std::wstring_view text) = 0;
    virtual void CharLowerBuffW(std::wstring& text) = 0;

    // The thread's message queue.
    virtual bool PeekMessageA(std::uint32_t removeFlags) = 0;  // no window, all messages
    virtual void DispatchPendingMessages() = 0;

    // Processes.
    virtual KernelHandle OpenProcess(std::uint32_t access, bool inheritHandle, ProcessId pid) = 0;
    virtual bool GetExitCodeProcess(KernelHandle process, std::uint32_t* exitCode) = 0;
    virtual int TerminateProcess(KernelHandle process, std::uint32_t exitCode) = 0;
    virtual bool CloseHandle(KernelHandle handle) = 0;
    // The IDs of the processes that run now, in the system's order; false on failure.
    virtual bool EnumProcesses(std::vector<ProcessId>* pids) = 0;
    // The full path of the process's image file; false when it cannot be read.
    virtual bool QueryFullProcessImageName(ProcessId pid, std::wstring* path) = 0;
    // Every process that runs now, with its image's file name, from a snapshot of the
    // system's process list (Process32First/Next); false on failure.
    virtual bool CreateToolhelp32Snapshot(std::vector<ProcessEntry>* processes) = 0;
    // Every thread that runs now, from a snapshot of the system's thread list
    // (TH32CS_SNAPTHREAD, Thread32First/Next); false on failure.
    virtual bool CreateToolhelp32ThreadSnapshot(std::vector<ThreadEntry>* threads) = 0;
    // The creation time of an opened process, in 100-ns units; false on failure.
    virtual bool GetProcessTimes(KernelHandle process, std::int64_t* creationTime) = 0;
    virtual bool ProcessIdToSessionId(ProcessId pid, std::uint32_t* sessionId) = 0;
    virtual ProcessId GetCurrentProcessId() = 0;
    // This process's pseudo handle: it needs no closing.
    virtual KernelHandle GetCurrentProcess() = 0;
    // The access token of an opened process (one opened for kProcessQueryLimitedInformation
    // will do), closed through CloseHandle; false when it cannot be opened.
    virtual bool OpenProcessToken(KernelHandle process, std::uint32_t access, KernelHandle* token) = 0;
    // The token's user (the TokenUser class); false when it cannot be read.
    virtual bool GetTokenInformation(KernelHandle token, TokenUser* user) = 0;
    // The processes that run now, each with its session and the user of its token, read
    // without opening any: another user's process may refuse every open (WTSEnumerateProcessesW);
    // false on failure.
    virtual bool WTSEnumerateProcessesW(std::vector<SessionProcess>* processes) = 0;
    // Whether the token is elevated (the TokenElevation class); false when it cannot be read.
    virtual bool GetTokenInformation(KernelHandle token, TokenElevation* elevation) = 0;
    // Whether this process is associated with a job, any job (IsProcessInJob of the current
    // process, no job handle); false when the system cannot tell.
    virtual bool IsProcessInJob(bool* inJob) = 0;
    // The limit flags of the job this process is associated with, its own in a nest of jobs
    // (QueryInformationJobObject with no job handle, JobObjectExtendedLimitInformation);
    // false on failure.
    virtual bool QueryInformationJobObject(std::uint32_t* limitFlags) = 0;
    // The long form of a path to an existing file or folder; empty when it cannot be had.
    virtual std::wstring GetLongPathNameW(std::wstring_view path) = 0;

    // Files. An opened file, 0 (never INVALID_HANDLE_VALUE) when it cannot be opened; closed
    // through CloseHandle.
    virtual KernelHandle CreateFileW(std::wstring_view path, std::uint32_t access, std::uint32_t share,
                                     std::uint32_t disposition, std::uint32_t flagsAndAttributes) = 0;
    // What identifies an opened file, by the FileIdInfo class; false when it cannot be read,
    // GetLastError telling why (kErrorInvalidParameter where the system or the file system
    // knows no such class).
    virtual bool GetFileInformationByHandleEx(KernelHandle file, FileIdentity* identity) = 0;
    // The same by the older read, with its 32-bit serial and 64-bit index; false when it cannot be read.
    virtual bool GetFileInformationByHandle(KernelHandle file, FileIdentity* identity) = 0;

    // Events, waits and time.
    virtual KernelHandle CreateEventA(bool manualReset, bool initialState) = 0;  // unnamed
    virtual std::uint32_t GetLastError() = 0;
    // Cleared before a call whose failure its result alone does not tell (a walk of the windows
    // gives 0 at its end too).
    virtual void SetLastError(std::uint32_t code) = 0;
    virtual bool SetEvent(KernelHandle event) = 0;
    virtual bool ResetEvent(KernelHandle event) = 0;
    // Waits for the event and for input of the wake mask; event 0 waits for input alone (no
    // handle, a count of 0). Returns kWaitObject0 for the event, kWaitObject0 plus the count of
    // handles (1, or 0 with no event) for input, kWaitTimeout, or kWaitFailed.
    virtual std::uint32_t MsgWaitForMultipleObjects(KernelHandle event, bool waitAll,
                                                    std::uint32_t milliseconds,
                                                    std::uint32_t wakeMask) = 0;
    virtual std::uint32_t WaitForSingleObject(KernelHandle handle, std::uint32_t milliseconds) = 0;
    virtual std::int64_t GetSystemTimeAsFileTime() = 0;
    // 100-ns units since start-up; unlike the system time it never steps.
    virtual std::int64_t QueryUnbiasedInterruptTime() = 0;
    virtual std::uint64_t GetTickCount64() = 0;  // milliseconds; never steps back
    // A named mutex, 0 on failure; GetLastError tells kErrorAlreadyExists when it existed.
    virtual KernelHandle CreateMutexW(bool initialOwner, std::wstring_view name) = 0;

    // The program itself.
    // The command line less the program's own name and the blanks that follow it.
    virtual std::wstring CommandLineArgument() = 0;
    virtual std::wstring LocaleDecimalSeparator() = 0;  // the user locale's
    // A top-level window with default message handling, created hidden; 0 on failure.
    virtual Hwnd CreateMainWindow(std::wstring_view caption) = 0;
    virtual bool DestroyWindow(Hwnd hwnd) = 0;
    // Starts the program file at path itself (never a command line split at blanks), with no
    // arguments, the given show code and creation flags (CreateProcess's: the priority class
    // and, say, kCreateBreakawayFromJob); does not wait for it. False when it did not start,
    // with GetLastError telling why.
    virtual bool StartProgram(std::wstring_view path, int showCode, std::uint32_t creationFlags) = 0;

    // Automation. Both raise Error on failure. An object created with a time limit (anything
    // but kInfinite) is created and called away from this thread, which keeps servicing its
    // message queue while it waits: a server that has stopped answering holds up nothing but
    // the abandoned call. Its creation that outlives timeoutMs raises kCallTimedOut.
    virtual std::unique_ptr<AutomationObject> CreateObject(std::wstring_view progId,
                                                           std::uint32_t timeoutMs) = 0;
    // Binding with a time limit works the same way; the objects that its calls return live on
    // the same thread and share its limit handling.
    virtual std::unique_ptr<AutomationObject> GetObject(std::wstring_view moniker,
                                                        std::uint32_t timeoutMs) = 0;
    std::unique_ptr<AutomationObject> GetObject(std::wstring_view moniker) {
        return GetObject(moniker, kInfinite);
    }
};

// Owns a kernel handle and closes it through the platform.
class ScopedHandle {
public:
    ScopedHandle() = default;
    ScopedHandle(Platform& platform, KernelHandle handle) : platform_(&platform), handle_(handle) {}
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ScopedHandle(ScopedHandle&& other) noexcept
        : platform_(other.platform_), handle_(other.handle_) { other.handle_ = 0; }
    ScopedHandle& operator=(ScopedHandle&& other) noexcept {
        if (this != &other) {
            reset();
            platform_ = other.platform_;
            handle_ = other.handle_;
            other.handle_ = 0;
        }
        return *this;
    }
    ~ScopedHandle() { reset(); }

    KernelHandle get() const { return handle_; }
    explicit operator bool() const { return handle_ != 0; }
    void reset() {
        if (handle_ != 0 && platform_ != nullptr) platform_->CloseHandle(handle_);
        handle_ = 0;
    }

private:
    Platform* platform_ = nullptr;
    KernelHandle handle_ = 0;
};

}  // namespace rd
