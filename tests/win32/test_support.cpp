#include "test_support.h"

#include <stdexcept>
#include <thread>

#include "platform/win32/win32_platform.h"

namespace rdtest {

namespace {

std::wstring Environment(const wchar_t* name) {
    wchar_t buffer[1024];
    const DWORD n = ::GetEnvironmentVariableW(name, buffer, 1024);
    if (n == 0 || n >= 1024) return {};
    return std::wstring(buffer, n);
}

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += c < 128 ? static_cast<char>(c) : '?';
    return out;
}

[[noreturn]] void Fail(const std::wstring& what) {
    throw std::runtime_error(Narrow(what) + " (error " + std::to_string(::GetLastError()) + ")");
}

void AppendToFile(const std::wstring& path, const std::wstring& text) {
    const rd::win32::UniqueHandle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return;
    DWORD written = 0;
    ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)),
                &written, nullptr);
}

void SignalReady() {
    const std::wstring name = Environment(kChildReadyVariable);
    if (name.empty()) return;
    const rd::win32::UniqueHandle ready(::OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()));
    if (ready) ::SetEvent(ready.get());
}

// Asked of the system directly, not through the platform under test.
std::wstring InJob() {
    BOOL inJob = FALSE;
    if (!::IsProcessInJob(::GetCurrentProcess(), nullptr, &inJob)) return L"unread";
    return std::to_wstring(inJob != FALSE);
}

int ChildReport() {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    ::GetStartupInfoW(&startup);
    wchar_t folder[MAX_PATH] = {};
    ::GetCurrentDirectoryW(MAX_PATH, folder);
    rd::win32::Win32Platform platform;
    const std::wstring record = L"exe=" + SelfPath() + L"\n" +
                                L"show=" + std::to_wstring(startup.wShowWindow) + L"\n" +
                                L"flags=" + std::to_wstring(startup.dwFlags) + L"\n" +
                                L"cwd=" + folder + L"\n" +
                                L"arg=" + platform.CommandLineArgument() + L"\n" +
                                L"injob=" + InJob() + L"\n" + L"end\n";
    AppendToFile(Environment(kChildOutputVariable), record);
    return 0;
}

int ChildStart() {
    rd::win32::Win32Platform platform;
    bool inJob = false;
    const bool inJobRead = platform.IsProcessInJob(&inJob);
    std::uint32_t limits = 0;
    const bool limitsRead = platform.QueryInformationJobObject(&limits);
    const std::uint32_t flags = static_cast<std::uint32_t>(std::stoul(Environment(kChildCreationFlagsVariable)));
    // What it starts reports; it must not start another in turn.
    ::SetEnvironmentVariableW(kChildModeVariable, kModeReport);
    const bool started = platform.StartProgram(Environment(kChildTargetVariable), rd::kSwShowMinimized, flags);
    const std::uint32_t error = started ? 0 : platform.GetLastError();
    const std::wstring record = L"exe=" + SelfPath() + L"\n" +
                                L"injob=" + (inJobRead ? std::to_wstring(inJob) : L"unread") + L"\n" +
                                L"limitsread=" + std::to_wstring(limitsRead) + L"\n" +
                                L"started=" + std::to_wstring(started) + L"\n" +
                                L"error=" + std::to_wstring(error) + L"\n" + L"end\n";
    AppendToFile(Environment(kChildOutputVariable), record);
    return 0;
}

LRESULT CALLBACK ChildWindowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_TIMER:  // left behind by a failed test: go
        ::DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
    default:
        return ::DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

int ChildWindow() {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = ChildWindowProcedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"RdTestChildWindow";
    ::RegisterClassW(&windowClass);
    const std::wstring title = Environment(kChildTitleVariable);
    const HWND hwnd = ::CreateWindowExW(0, windowClass.lpszClassName, title.c_str(),
                                        WS_OVERLAPPEDWINDOW, 10, 10, 300, 200, nullptr, nullptr,
                                        instance, nullptr);
    if (hwnd == nullptr) return 2;
    ::ShowWindow(hwnd, SW_SHOWNORMAL);
    ::UpdateWindow(hwnd);
    ::SetTimer(hwnd, 1, 60000, nullptr);
    SignalReady();
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return 0;
}

void RemoveTree(const std::wstring& path) {
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring full = path + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(full);
            } else {
                ::SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
                ::DeleteFileW(full.c_str());
            }
        } while (::FindNextFileW(search, &found));
        ::FindClose(search);
    }
    ::RemoveDirectoryW(path.c_str());
}

LONG g_uniqueCount = 0;

}  // namespace

bool RunAsChild(int* exitCode) {
    const std::wstring mode = Environment(kChildModeVariable);
    if (mode.empty()) return false;
    if (mode == kModeReport) {
        *exitCode = ChildReport();
    } else if (mode == kModeIdle) {
        SignalReady();
        ::Sleep(60000);
        *exitCode = 0;
    } else if (mode == kModeWindow) {
        *exitCode = ChildWindow();
    } else if (mode == kModeStart) {
        *exitCode = ChildStart();
    } else {
        *exitCode = 3;
    }
    return true;
}

std::wstring SelfPath() {
    std::wstring path(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return path;
}

std::wstring FileName(const std::wstring& path) {
    const std::size_t last = path.find_last_of(L"\\/");
    return last == std::wstring::npos ? path : path.substr(last + 1);
}

bool SameText(const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

ScopedEnvironment::ScopedEnvironment(std::wstring name, const std::wstring& value)
    : name_(std::move(name)) {
    wchar_t probe[1];
    had_ = ::GetEnvironmentVariableW(name_.c_str(), probe, 1) != 0 ||
           ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    if (had_) old_ = Environment(name_.c_str());
    ::SetEnvironmentVariableW(name_.c_str(), value.c_str());
}

ScopedEnvironment::~ScopedEnvironment() {
    ::SetEnvironmentVariableW(name_.c_str(), had_ ? old_.c_str() : nullptr);
}

TempFolder::TempFolder() {
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0) Fail(L"GetTempPathW");
    std::wstring base(temp, n);
    if (!base.empty() && base.back() == L'\\') base.pop_back();
    path_ = base + L"\\rd-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
            std::to_wstring(::InterlockedIncrement(&g_uniqueCount));
    RemoveTree(path_);
    MakeFolder(path_);
}

TempFolder::~TempFolder() {
    // Files of a child that is still on its way out cannot be deleted yet.
    for (int attempt = 0; attempt < 50; ++attempt) {
        RemoveTree(path_);
        if (::GetFileAttributesW(path_.c_str()) == INVALID_FILE_ATTRIBUTES) return;
        ::Sleep(100);
    }
}

void MakeFolder(const std::wstring& path) {
    if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        Fail(L"CreateDirectoryW " + path);
}

void CopySelfTo(const std::wstring& path) {
    if (!::CopyFileW(SelfPath().c_str(), path.c_str(), FALSE)) Fail(L"CopyFileW " + path);
}

std::wstring ReadWholeFile(const std::wstring& path) {
    const rd::win32::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return {};
    std::wstring text;
    wchar_t buffer[4096];
    DWORD read = 0;
    while (::ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0)
        text.append(buffer, read / sizeof(wchar_t));
    return text;
}

std::vector<Report> ReadReports(const std::wstring& path) {
    std::vector<Report> reports;
    Report current;
    const std::wstring text = ReadWholeFile(path);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(L'\n', start)) != std::wstring::npos; start = end + 1) {
        const std::wstring line = text.substr(start, end - start);
        if (line == L"end") {
            reports.push_back(std::move(current));
            current.clear();
            continue;
        }
        const std::size_t equals = line.find(L'=');
        if (equals != std::wstring::npos) current[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return reports;
}

Child Child::Start(const std::wstring& application, const std::wstring& mode,
                   const std::wstring& commandLine, HANDLE job) {
    const ScopedEnvironment behaviour(kChildModeVariable, mode);
    const bool waitReady = mode == kModeIdle || mode == kModeWindow;
    const std::wstring readyName = L"Local\\rd-test-ready-" + std::to_wstring(::GetCurrentProcessId()) +
                                   L"-" + std::to_wstring(::InterlockedIncrement(&g_uniqueCount));
    const rd::win32::UniqueHandle ready(waitReady ? ::CreateEventW(nullptr, TRUE, FALSE, readyName.c_str())
                                                  : nullptr);
    if (waitReady && !ready) Fail(L"CreateEventW " + readyName);
    const ScopedEnvironment readyVariable(kChildReadyVariable, waitReady ? readyName : L"");
    std::wstring line = commandLine.empty() ? L"\"" + application + L"\"" : commandLine;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE,
                          job != nullptr ? CREATE_SUSPENDED : 0, nullptr, nullptr, &startup, &started))
        Fail(L"CreateProcessW " + application);
    const rd::win32::UniqueHandle thread(started.hThread);
    Child child;
    child.process_.reset(started.hProcess);
    child.pid_ = started.dwProcessId;
    if (job != nullptr) {
        if (!::AssignProcessToJobObject(job, child.handle())) Fail(L"AssignProcessToJobObject");
        ::ResumeThread(thread.get());
    }
    if (waitReady) {
        const HANDLE either[] = {ready.get(), child.handle()};
        if (::WaitForMultipleObjects(2, either, FALSE, 30000) != WAIT_OBJECT_0)
            Fail(L"the child did not come up: " + application);
    }
    return child;
}

Child::~Child() {
    if (process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
        ::TerminateProcess(process_.get(), 1);
        ::WaitForSingleObject(process_.get(), 10000);
    }
}

bool Child::WaitForExit(DWORD milliseconds) const {
    return ::WaitForSingleObject(process_.get(), milliseconds) == WAIT_OBJECT_0;
}

DWORD Child::ExitCode() const {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) return 0xFFFFFFFFu;
    return code;
}

WindowChild StartWindowChild(const std::wstring& title) {
    const ScopedEnvironment titleVariable(kChildTitleVariable, title);
    WindowChild started{Child::Start(SelfPath(), kModeWindow), nullptr};
    const DWORD pid = started.child.pid();
    WaitUntil([&] {
        const HWND hwnd = ::FindWindowW(nullptr, title.c_str());
        DWORD owner = 0;
        if (hwnd == nullptr || ::GetWindowThreadProcessId(hwnd, &owner) == 0 || owner != pid ||
            !::IsWindowVisible(hwnd))
            return false;
        started.window = hwnd;
        return true;
    });
    if (started.window == nullptr) Fail(L"no window from the child titled " + title);
    return started;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::Sleep(20);
    }
}

TestWindow::TestWindow(const std::wstring& className, const std::wstring& title, Handler handler)
    : handler_(std::move(handler)) {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = Procedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = className.c_str();
    if (!::RegisterClassW(&windowClass) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        Fail(L"RegisterClassW " + className);
    hwnd_ = ::CreateWindowExW(0, className.c_str(), title.c_str(), WS_OVERLAPPEDWINDOW, 20, 20,
                              300, 200, nullptr, nullptr, instance, this);
    if (hwnd_ == nullptr) Fail(L"CreateWindowExW " + title);
}

TestWindow::~TestWindow() { Destroy(); }

void TestWindow::Show() {
    ::ShowWindow(hwnd_, SW_SHOWNORMAL);
    ::UpdateWindow(hwnd_);
}

void TestWindow::Destroy() {
    if (hwnd_ == nullptr) return;
    ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    ::DestroyWindow(hwnd_);
    hwnd_ = nullptr;
}

LRESULT CALLBACK TestWindow::Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                            reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<TestWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr && self->handler_) self->handler_(message, wParam, lParam);
    return ::DefWindowProcW(hwnd, message, wParam, lParam);
}

int OpenHandleCount() {
    int count = 0;
    DWORD flags = 0;
    for (ULONG_PTR value = 4; value < 0x8000; value += 4)
        if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
    return count;
}

rd::Hwnd AsHwnd(HWND hwnd) { return static_cast<rd::Hwnd>(reinterpret_cast<std::intptr_t>(hwnd)); }
HWND AsHWND(rd::Hwnd hwnd) { return reinterpret_cast<HWND>(static_cast<std::intptr_t>(hwnd)); }

}  // namespace rdtest
