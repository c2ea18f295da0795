#include "platform/win32/win32_platform.h"

#include <limits>

#include "platform/win32/automation_thread.h"
#include "platform/win32/com.h"
#include "platform/win32/handles.h"

namespace rd::win32 {

namespace {

// The integer is brought to pointer size first, so the reinterpret_cast does not have to change
// its width.
HWND ToHwnd(Hwnd hwnd) { return reinterpret_cast<HWND>(static_cast<std::intptr_t>(hwnd)); }
// Window handles fit 32 bits on every Windows, which is what lets the program hold them so.
Hwnd FromHwnd(HWND hwnd) { return static_cast<Hwnd>(reinterpret_cast<std::intptr_t>(hwnd)); }
HANDLE ToHandle(KernelHandle handle) { return reinterpret_cast<HANDLE>(handle); }
KernelHandle FromHandle(HANDLE handle) { return reinterpret_cast<KernelHandle>(handle); }

constexpr wchar_t kMainWindowClass[] = L"RestartDomivaneWindow";

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

}  // namespace

// Returns everything after the program name as one string, leading blanks removed, with inner
// quotes and trailing blanks kept. For "C:\a b\x.exe" /q 1, with the path quoted, the result is /q
// 1.
std::wstring ArgumentOfCommandLine(std::wstring_view commandLine) {
    std::size_t i = 0;
    const std::size_t n = commandLine.size();
    // Inside quotes blanks belong to the name, and a backslash is no escape. If the closing quote
    // is absent, the scan reaches the end and the argument is empty.
    if (i < n && commandLine[i] == L'"') {
        ++i;
        while (i < n && commandLine[i] != L'"') ++i;
        if (i < n) ++i;  // the closing quote
    } else {
        while (i < n && !IsBlank(commandLine[i])) ++i;
    }
    while (i < n && IsBlank(commandLine[i])) ++i;
    return std::wstring(commandLine.substr(i));
}

std::wstring StartFolderOf(std::wstring_view path) {
    const std::size_t last = path.find_last_of(L"\\/");
    if (last == std::wstring_view::npos || last == 0) return {};
    // With its trailing separator: "C:" alone would mean the drive's current folder, and a
    // last name ending in a blank or a dot would lose it to the path's normalisation.
    return std::wstring(path.substr(0, last + 1));
}

Hwnd Win32Platform::GetDesktopWindow() { return FromHwnd(::GetDesktopWindow()); }

Hwnd Win32Platform::GetWindow(Hwnd hwnd, std::uint32_t cmd) {
    return FromHwnd(::GetWindow(ToHwnd(hwnd), cmd));
}

// Either pointer may be null, which matches any class or any title.
Hwnd Win32Platform::FindWindowA(const char* className, const char* windowName) {
    return FromHwnd(::FindWindowA(className, windowName));
}

// For a top-level popup window the system returns the owner here, not a parent.
Hwnd Win32Platform::GetParent(Hwnd hwnd) { return FromHwnd(::GetParent(ToHwnd(hwnd))); }

std::uint32_t Win32Platform::GetWindowThreadProcessId(Hwnd hwnd, ProcessId* processId) {
    DWORD pid = 0;
    const DWORD thread = ::GetWindowThreadProcessId(ToHwnd(hwnd), &pid);
    // A window that no longer exists gives thread 0, and *processId then keeps the caller's value.
    if (thread != 0 && processId != nullptr) *processId = static_cast<ProcessId>(pid);
    return thread;
}

// A return of 0 means an empty title as well as a failure.
int Win32Platform::GetWindowTextA(Hwnd hwnd, char* buffer, int maxCount) {
    return ::GetWindowTextA(ToHwnd(hwnd), buffer, maxCount);
}

int Win32Platform::GetClassNameA(Hwnd hwnd, char* buffer, int maxCount) {
    return ::GetClassNameA(ToHwnd(hwnd), buffer, maxCount);
}

bool Win32Platform::IsWindow(Hwnd hwnd) { return ::IsWindow(ToHwnd(hwnd)) != FALSE; }

namespace {
BOOL CALLBACK AddThreadWindow(HWND hwnd, LPARAM windows) {
    reinterpret_cast<std::vector<Hwnd>*>(windows)->push_back(FromHwnd(hwnd));
    return TRUE;
}
}  // namespace

std::vector<Hwnd> Win32Platform::EnumThreadWindows(std::uint32_t threadId) {
    std::vector<Hwnd> windows;
    ::EnumThreadWindows(static_cast<DWORD>(threadId), AddThreadWindow, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

// True means only that the message was queued; the window has not handled it yet.
bool Win32Platform::PostMessageA(Hwnd hwnd, std::uint32_t msg, std::uintptr_t wParam,
                                 std::intptr_t lParam) {
    return ::PostMessageA(ToHwnd(hwnd), msg, static_cast<WPARAM>(wParam),
                          static_cast<LPARAM>(lParam)) != FALSE;
}

std::wstring Win32Platform::MultiByteToWideChar(std::string_view ansi) {
    // The system call treats a zero length as an error, and a size above the int range would go
    // wrong in the cast. Both give an empty string, so callers cannot tell a failure from empty
    // input.
    if (ansi.empty() || ansi.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return {};
    const int length = static_cast<int>(ansi.size());
    // The first pass only measures. With an explicit length the count includes no terminator, and
    // embedded nulls are converted like other characters.
    const int needed = ::MultiByteToWideChar(CP_ACP, 0, ansi.data(), length, nullptr, 0);
    if (needed <= 0) return {};
    std::wstring text(static_cast<std::size_t>(needed), L'\0');
    const int written = ::MultiByteToWideChar(CP_ACP, 0, ansi.data(), length, text.data(), needed);
    // Trims to what the second pass wrote, so a failure there yields empty text and not a run of
    // nulls.
    text.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return text;
}

// The same measure-then-convert steps in the other direction. Characters that the ANSI code page
// lacks are replaced, and the null last argument means that this loss is not reported.
std::string Win32Platform::WideCharToMultiByte(std::wstring_view text) {
    if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return {};
    const int length = static_cast<int>(text.size());
    const int needed =
        ::WideCharToMultiByte(CP_ACP, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return {};
    std::string ansi(static_cast<std::size_t>(needed), '\0');
    const int written = ::WideCharToMultiByte(CP_ACP, 0, text.data(), length, ansi.data(), needed,
                                              nullptr, nullptr);
    ansi.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return ansi;
}

void Win32Platform::CharLowerBuffW(std::wstring& text) {
    if (text.empty()) return;
    ::CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
}

// The message itself goes no further than this function: the caller learns only that there was
// one, and with PM_REMOVE it leaves the queue undispatched. Peeking also lets the system deliver
// messages sent from other threads.
bool Win32Platform::PeekMessageA(std::uint32_t removeFlags) {
    MSG msg{};
    return ::PeekMessageA(&msg, nullptr, 0, 0, removeFlags) != FALSE;
}

void Win32Platform::DispatchPendingMessages() { DispatchThreadMessages(); }

KernelHandle Win32Platform::OpenProcess(std::uint32_t access, bool inheritHandle, ProcessId pid) {
    return FromHandle(
        ::OpenProcess(access, inheritHandle ? TRUE : FALSE, static_cast<DWORD>(pid)));
}

// Succeeds for a running process too, with the code STILL_ACTIVE (259), so true does not mean that
// the process has ended.
bool Win32Platform::GetExitCodeProcess(KernelHandle process, std::uint32_t* exitCode) {
    DWORD code = 0;
    if (!::GetExitCodeProcess(ToHandle(process), &code)) return false;
    if (exitCode != nullptr) *exitCode = code;
    return true;
}

// Nonzero means that termination has begun. The process may linger for a moment, and its handle is
// signalled once it is gone.
int Win32Platform::TerminateProcess(KernelHandle process, std::uint32_t exitCode) {
    return ::TerminateProcess(ToHandle(process), exitCode);
}

bool Win32Platform::CloseHandle(KernelHandle handle) {
    return ::CloseHandle(ToHandle(handle)) != FALSE;
}

// The system never says how many ids there are, so the buffer doubles from 1024 until the list
// leaves room to spare.
bool Win32Platform::EnumProcesses(std::vector<ProcessId>* pids) {
    std::vector<DWORD> ids(1024);
    for (;;) {
        // Sizes are in bytes on both sides: 1024 ids offer 4096 bytes, and 400 bytes returned mean
        // 100 ids.
        const DWORD bytes = static_cast<DWORD>(ids.size() * sizeof(DWORD));
        DWORD returned = 0;
        if (!::K32EnumProcesses(ids.data(), bytes, &returned)) return false;
        // A full buffer may have cut the list short.
        if (returned < bytes || ids.size() >= (1u << 20)) {
            // At 1048576 ids the growth stops and a full buffer is accepted as it is, which keeps
            // the loop finite.
            pids->assign(ids.begin(), ids.begin() + returned / sizeof(DWORD));
            return true;
        }
        ids.resize(ids.size() * 2);
    }
}

bool Win32Platform::QueryFullProcessImageName(ProcessId pid, std::wstring* path) {
    // The limited right is enough for the image path and is granted for many processes that refuse
    // full query access.
    const UniqueHandle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!process) return false;
    // Room for the longest path Windows allows, so no retry with a larger buffer is needed.
    std::wstring image(32768, L'\0');
    // Goes in as the capacity and comes back as the length without the terminator, which the
    // resize below relies on.
    DWORD size = static_cast<DWORD>(image.size());
    if (!::QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) return false;
    image.resize(size);
    *path = std::move(image);
    return true;
}

namespace {

// One walk of a Toolhelp snapshot, each entry made into one of out's; out is left as it was
// when the snapshot or its walk fails.
template <class Entry, class Item, class Make>
bool WalkSnapshot(DWORD what, BOOL(WINAPI* first)(HANDLE, Entry*), BOOL(WINAPI* next)(HANDLE, Entry*),
                  std::vector<Item>* out, Make make) {
    const UniqueHandle snapshot(::CreateToolhelp32Snapshot(what, 0));
    if (!snapshot) return false;
    Entry entry{};
    entry.dwSize = sizeof entry;
    std::vector<Item> items;
    if (!first(snapshot.get(), &entry)) return false;
    do {
        items.push_back(make(entry));
    } while (next(snapshot.get(), &entry));
    // The walk ends with ERROR_NO_MORE_FILES; anything else cut the list short.
    if (::GetLastError() != ERROR_NO_MORE_FILES) return false;
    *out = std::move(items);
    return true;
}

}  // namespace

bool Win32Platform::CreateToolhelp32Snapshot(std::vector<ProcessEntry>* processes) {
    return WalkSnapshot(TH32CS_SNAPPROCESS, ::Process32FirstW, ::Process32NextW, processes,
                        [](const PROCESSENTRY32W& entry) {
                            return ProcessEntry{static_cast<ProcessId>(entry.th32ProcessID),
                                                static_cast<ProcessId>(entry.th32ParentProcessID), entry.szExeFile};
                        });
}

bool Win32Platform::CreateToolhelp32ThreadSnapshot(std::vector<ThreadEntry>* threads) {
    return WalkSnapshot(TH32CS_SNAPTHREAD, ::Thread32First, ::Thread32Next, threads, [](const THREADENTRY32& entry) {
        return ThreadEntry{entry.th32ThreadID, static_cast<ProcessId>(entry.th32OwnerProcessID)};
    });
}

bool Win32Platform::GetProcessTimes(KernelHandle process, std::int64_t* creationTime) {
    // The system wants all four slots, though only the creation time is kept. It counts
    // 100-nanosecond units on the same scale as GetSystemTimeAsFileTime, so the two can be
    // compared.
    FILETIME creation{}, exit{}, kernel{}, user{};
    if (!::GetProcessTimes(ToHandle(process), &creation, &exit, &kernel, &user)) return false;
    *creationTime = static_cast<std::int64_t>((static_cast<std::uint64_t>(creation.dwHighDateTime) << 32) |
                                              creation.dwLowDateTime);
    return true;
}

bool Win32Platform::ProcessIdToSessionId(ProcessId pid, std::uint32_t* sessionId) {
    DWORD session = 0;
    if (!::ProcessIdToSessionId(static_cast<DWORD>(pid), &session)) return false;
    *sessionId = session;
    return true;
}

ProcessId Win32Platform::GetCurrentProcessId() { return static_cast<ProcessId>(::GetCurrentProcessId()); }

KernelHandle Win32Platform::GetCurrentProcess() { return FromHandle(::GetCurrentProcess()); }

bool Win32Platform::OpenProcessToken(KernelHandle process, std::uint32_t access, KernelHandle* token) {
    HANDLE opened = nullptr;
    if (!::OpenProcessToken(ToHandle(process), access, &opened)) return false;
    *token = FromHandle(opened);
    return true;
}

bool Win32Platform::GetTokenInformation(KernelHandle token, TokenUser* user) {
    // A TOKEN_USER and its SID fit in far less; the call says so when they do not.
    alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD needed = 0;
    if (!::GetTokenInformation(ToHandle(token), ::TokenUser, buffer, sizeof buffer, &needed)) return false;
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer)->User.Sid;
    if (!::IsValidSid(sid)) {
        ::SetLastError(ERROR_INVALID_SID);
        return false;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(sid);
    user->sid.assign(bytes, bytes + ::GetLengthSid(sid));
    return true;
}

bool Win32Platform::WTSEnumerateProcessesW(std::vector<SessionProcess>* processes) {
    PWTS_PROCESS_INFOW info = nullptr;
    DWORD count = 0;
    if (!::WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count)) return false;
    processes->clear();
    for (DWORD i = 0; i < count; ++i) {
        SessionProcess process;
        process.pid = static_cast<ProcessId>(info[i].ProcessId);
        process.session = info[i].SessionId;
        const PSID sid = info[i].pUserSid;
        if (sid != nullptr && ::IsValidSid(sid)) {
            const auto* bytes = static_cast<const std::uint8_t*>(sid);
            process.user.sid.assign(bytes, bytes + ::GetLengthSid(sid));
        }
        processes->push_back(std::move(process));
    }
    ::WTSFreeMemory(info);
    return true;
}

bool Win32Platform::IsProcessInJob(bool* inJob) {
    BOOL result = FALSE;
    if (!::IsProcessInJob(::GetCurrentProcess(), nullptr, &result)) return false;
    *inJob = result != FALSE;
    return true;
}

bool Win32Platform::GetTokenInformation(KernelHandle token, TokenElevation* elevation) {
    TOKEN_ELEVATION read{};
    DWORD needed = 0;
    if (!::GetTokenInformation(ToHandle(token), ::TokenElevation, &read, sizeof read, &needed)) return false;
    elevation->elevated = read.TokenIsElevated != 0;
    return true;
}

bool Win32Platform::QueryInformationJobObject(std::uint32_t* limitFlags) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION information{};
    if (!::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &information,
                                     sizeof information, nullptr))
        return false;
    *limitFlags = information.BasicLimitInformation.LimitFlags;
    return true;
}

std::wstring Win32Platform::GetLongPathNameW(std::wstring_view path) {
    const std::wstring in(path);
    if (in.empty()) return {};
    // The measuring call counts the terminator and the filling call does not: an 11-character path
    // gives needed 12 and written 11. A path that does not exist gives 0 and so an empty result.
    const DWORD needed = ::GetLongPathNameW(in.c_str(), nullptr, 0);
    if (needed == 0) return {};
    std::wstring out(needed, L'\0');
    const DWORD written = ::GetLongPathNameW(in.c_str(), out.data(), needed);
    // A count that reaches needed means the path grew between the two calls and out was not
    // filled.
    if (written == 0 || written >= needed) return {};
    out.resize(written);
    return out;
}

KernelHandle Win32Platform::CreateFileW(std::wstring_view path, std::uint32_t access, std::uint32_t share,
                                        std::uint32_t disposition, std::uint32_t flagsAndAttributes) {
    const std::wstring name(path);
    const HANDLE file = ::CreateFileW(name.c_str(), access, share, nullptr, disposition, flagsAndAttributes, nullptr);
    // The platform's one "none" is 0.
    return file == INVALID_HANDLE_VALUE ? 0 : FromHandle(file);
}

bool Win32Platform::GetFileInformationByHandleEx(KernelHandle file, FileIdentity* identity) {
    // FILE_ID_INFO and its class (18) as Windows 8 defines them; the headers show them only to
    // programs that require Windows 8, and Windows 7 refuses the class (ERROR_INVALID_PARAMETER).
    struct FileIdInfo {
        ULONGLONG VolumeSerialNumber;
        BYTE FileId[16];
    };
    const auto fileIdInfoClass = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);
    FileIdInfo read{};
    if (!::GetFileInformationByHandleEx(ToHandle(file), fileIdInfoClass, &read, sizeof read)) return false;
    std::uint64_t low = 0, high = 0;
    for (int i = 7; i >= 0; --i) {
        low = (low << 8) | read.FileId[i];
        high = (high << 8) | read.FileId[i + 8];
    }
    identity->source = FileIdentity::Source::FileIdInfo;
    identity->volumeSerial = read.VolumeSerialNumber;
    identity->idLow = low;
    identity->idHigh = high;
    return true;
}

bool Win32Platform::GetFileInformationByHandle(KernelHandle file, FileIdentity* identity) {
    BY_HANDLE_FILE_INFORMATION read{};
    if (!::GetFileInformationByHandle(ToHandle(file), &read)) return false;
    identity->source = FileIdentity::Source::ByHandleFileInformation;
    identity->volumeSerial = read.dwVolumeSerialNumber;
    identity->idLow = (static_cast<std::uint64_t>(read.nFileIndexHigh) << 32) | read.nFileIndexLow;
    identity->idHigh = 0;
    return true;
}

// The event has no name, so other processes cannot open it by one. Without manualReset, a wait
// that succeeds resets it. Returns 0 on failure.
KernelHandle Win32Platform::CreateEventA(bool manualReset, bool initialState) {
    return FromHandle(
        ::CreateEventA(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, nullptr));
}

// The value belongs to the calling thread and later system calls may replace it, so ask right
// after the failure. A UniqueHandle that closes in between puts it back.
std::uint32_t Win32Platform::GetLastError() { return ::GetLastError(); }

void Win32Platform::SetLastError(std::uint32_t code) { ::SetLastError(code); }

bool Win32Platform::SetEvent(KernelHandle event) { return ::SetEvent(ToHandle(event)) != FALSE; }

bool Win32Platform::ResetEvent(KernelHandle event) {
    return ::ResetEvent(ToHandle(event)) != FALSE;
}

std::uint32_t Win32Platform::MsgWaitForMultipleObjects(KernelHandle event, bool waitAll,
                                                       std::uint32_t milliseconds,
                                                       std::uint32_t wakeMask) {
    // No event: the queue alone, which a count of 0 waits for.
    const HANDLE handles[] = {ToHandle(event)};
    return ::MsgWaitForMultipleObjects(event != 0 ? 1 : 0, event != 0 ? handles : nullptr, waitAll ? TRUE : FALSE,
                                       milliseconds, wakeMask);
}

std::uint32_t Win32Platform::WaitForSingleObject(KernelHandle handle, std::uint32_t milliseconds) {
    return ::WaitForSingleObject(ToHandle(handle), milliseconds);
}

// Wall-clock time in 100-nanosecond units; it jumps when the clock is set, so it does not suit
// measuring intervals.
std::int64_t Win32Platform::GetSystemTimeAsFileTime() {
    FILETIME time{};
    ::GetSystemTimeAsFileTime(&time);
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. A high half of 1 and a low half of 5 give 4294967301.
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                     time.dwLowDateTime);
}

// Also in 100-nanosecond units, but it leaves out time spent in sleep or hibernation, unlike
// GetTickCount64, which counts milliseconds and includes it.
std::int64_t Win32Platform::QueryUnbiasedInterruptTime() {
    ULONGLONG time = 0;
    ::QueryUnbiasedInterruptTime(&time);
    return static_cast<std::int64_t>(time);
}

std::uint64_t Win32Platform::GetTickCount64() { return ::GetTickCount64(); }

KernelHandle Win32Platform::CreateMutexW(bool initialOwner, std::wstring_view name) {
    const std::wstring text(name);
    // If the name is already taken, this still returns a handle, to the existing mutex, and
    // initialOwner is ignored. Only GetLastError, with ERROR_ALREADY_EXISTS, shows the difference.
    return FromHandle(::CreateMutexW(nullptr, initialOwner ? TRUE : FALSE, text.c_str()));
}

std::wstring Win32Platform::CommandLineArgument() {
    const wchar_t* commandLine = ::GetCommandLineW();
    return ArgumentOfCommandLine(commandLine != nullptr ? commandLine : L"");
}

std::wstring Win32Platform::LocaleDecimalSeparator() {
    wchar_t buffer[8] = {};
    const int n = ::GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, buffer, 8);
    // The count includes the terminator: a comma gives 2 and one character is kept. 0 is a failure
    // and 1 an empty separator, and both fall back to a point.
    if (n <= 1) return L".";
    return std::wstring(buffer, static_cast<std::size_t>(n - 1));
}

// The window belongs to the calling thread, which must dispatch its messages and is the only one
// that can destroy it. Returns 0 on failure.
Hwnd Win32Platform::CreateMainWindow(std::wstring_view caption) {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = ::DefWindowProcW;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kMainWindowClass;
    // The class outlives its windows, so a second call finds it registered; that is no failure.
    if (!::RegisterClassExW(&windowClass) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return 0;
    const std::wstring title(caption);
    // No WS_VISIBLE: the window exists for its messages only and is never shown.
    const HWND hwnd = ::CreateWindowExW(0, kMainWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW,
                                        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                        nullptr, nullptr, instance, nullptr);
    return FromHwnd(hwnd);
}

bool Win32Platform::DestroyWindow(Hwnd hwnd) { return ::DestroyWindow(ToHwnd(hwnd)) != FALSE; }

bool Win32Platform::StartProgram(std::wstring_view path, int showCode, std::uint32_t creationFlags) {
    if (path.empty()) return false;
    const std::wstring application(path);
    // Named in lpApplicationName, the file is taken whole; the quoted copy is only what the
    // started program reads as its command line, so a path with blanks never runs a prefix
    // of itself such as C:\Program.exe.
    std::wstring commandLine = L"\"" + application + L"\"";
    const std::wstring folder = StartFolderOf(application);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = static_cast<WORD>(showCode);
    PROCESS_INFORMATION started{};
    // The server starts in its own folder with the system's default error mode, as it would
    // from a shortcut, not with the quiet mode this program runs in.
    if (!::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                          CREATE_DEFAULT_ERROR_MODE | creationFlags, nullptr,
                          folder.empty() ? nullptr : folder.c_str(), &startup, &started))
        return false;
    const UniqueHandle process(started.hProcess);
    const UniqueHandle thread(started.hThread);
    return true;
}

std::unique_ptr<AutomationObject> Win32Platform::CreateObject(std::wstring_view progId,
                                                            std::uint32_t timeoutMs) {
    // An object made on this thread ignores the timeouts given to its calls, so it serves only
    // callers ready to wait without limit.
    if (timeoutMs == kInfinite) return CreateAutomationObject(progId);
    return CreateAutomationObjectOnItsOwnThread(progId, timeoutMs);
}

std::unique_ptr<AutomationObject> Win32Platform::GetObject(std::wstring_view moniker,
                                                         std::uint32_t timeoutMs) {
    if (timeoutMs == kInfinite) return BindAutomationObject(moniker);
    // The binding thread is made on the first bounded call and kept in binder_ for later ones, so
    // a program that never needs it does not start it.
    if (!binder_) binder_ = std::make_unique<AutomationThread>();
    return binder_->Bind(moniker, timeoutMs);
}

}  // namespace rd::win32
