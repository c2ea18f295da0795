#include "platform/sim/sim_desktop.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/base/failure_codes.h"

namespace rd::sim {

namespace {

constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;
constexpr Hwnd kDesktop = 0x10010;

int CopyText(const std::string& text, char* buffer, int maxCount) {
    if (maxCount <= 0) return 0;
    const int n = std::min(static_cast<int>(text.size()), maxCount - 1);
    std::memcpy(buffer, text.data(), static_cast<std::size_t>(n));
    buffer[n] = '\0';
    return n;
}

}  // namespace

SimDesktop::SimDesktop() {
    world_.callIndex = [this] { return callsMade_; };
    selfPid_ = AddProcess(L"RestartDomivane.exe");
}

SimDesktop::~SimDesktop() = default;

// ---- scenario set-up and inspection -------------------------------------------------------

ProcessId SimDesktop::AddProcess(const ProcessPlan& plan) {
    const ProcessId pid = world_.AddProcess(plan);
    if (plan.pid) {
        // What was set up for the ended process does not pass to the new one.
        faults.Forget(pid);
        servers_.Forget(pid);
    }
    return pid;
}

ProcessId SimDesktop::AddProcess(const std::wstring& image, const std::wstring& folder) {
    ProcessPlan plan;
    plan.image = image;
    plan.folder = folder;
    return AddProcess(plan);
}

ProcessId SimDesktop::ReuseProcessId(ProcessId pid, const std::wstring& image, const std::wstring& folder) {
    ProcessPlan plan;
    plan.image = image;
    plan.folder = folder;
    plan.pid = pid;
    return AddProcess(plan);
}

Hwnd SimDesktop::AddWindow(ProcessId owner, const std::string& title, const std::string& className,
                           OnClose onClose, Hwnd ownerWindow) {
    Window w;
    w.owner = owner;
    w.title = title;
    w.className = className;
    w.onClose = onClose;
    w.ownerWindow = ownerWindow;
    return world_.AddWindow(w);
}

ServerScript& SimDesktop::ScriptOf(ProcessId server) {
    ServerScript* script = servers_.ScriptOf(server);
    if (script == nullptr) throw std::logic_error("no server process " + std::to_string(server));
    return *script;
}

void SimDesktop::PostAt(std::int64_t atMs, std::function<void()> handler) {
    At(atMs, [this, handler = std::move(handler)] { PostNow(handler); });
}

void SimDesktop::PostNow(std::function<void()> handler) {
    queue_.push_back(Message{0, 0x400, std::move(handler)});
    newInput_ = true;
}

int SimDesktop::Count(const std::string& name) const {
    const auto it = recordCounts_.find(name);
    return it == recordCounts_.end() ? 0 : it->second;
}

std::vector<CallRecord> SimDesktop::CallsNamed(const std::string& name) const {
    std::vector<CallRecord> out;
    for (const auto& c : calls_)
        if (c.name == name) out.push_back(c);
    return out;
}

std::uint32_t SimDesktop::ExitCode(ProcessId pid) const {
    const Process* p = world_.FindProcess(pid);
    return p == nullptr ? 0 : p->exitCode;
}

// ---- records and served calls ------------------------------------------------------------

void SimDesktop::Record(const std::string& name, const std::string& detail) {
    CallRecord record{name, NowMs(), detail};
    ++callsMade_;
    ++recordCounts_[name];
    if (onCall) onCall(record);
    calls_.push_back(std::move(record));
    if (keepCalls && calls_.size() > *keepCalls) calls_.pop_front();
}

int SimDesktop::Enter(const std::string& op, const std::string& detail) {
    if (callBudget && callsMade_ >= *callBudget && op != "CloseHandle" && op != "SetEvent" &&
        op != "DestroyWindow") {
        callBudget.reset();
        throw RunsTooLong{"calls", NowMs()};
    }
    const int n = ++callCounts_[op];
    faults.RunRacesBefore(op, n);
    Record(op, detail);
    return n;
}

std::optional<std::uint32_t> SimDesktop::SystemCall(const std::string& op, const std::string& detail) {
    const int n = Enter(op, detail);
    return faults.FailureOf(op, n);
}

void SimDesktop::EnterAutomation(const std::string& op, const std::string& detail) {
    if (auto code = SystemCall(op, detail)) throw Error(static_cast<std::int32_t>(*code));
}

bool SimDesktop::Serve(const std::string& op, std::int64_t costMs, std::uint32_t timeoutMs) {
    const bool limited = timeoutMs != kInfinite;
    if (costMs != kNever && (!limited || costMs <= static_cast<std::int64_t>(timeoutMs))) {
        Elapse(costMs);
        if (limited) DispatchPendingMessages();
        return true;
    }
    if (!limited) throw WaitsForever{op};
    Elapse(timeoutMs);
    DispatchPendingMessages();
    Record("abandoned", op);
    return false;
}

void SimDesktop::Served(const std::string& op, const Variant& answer) {
    if (op == "server.GetAppPath") appPathAnswers.push_back(answer);
    if (onServed) onServed(op, answer);
}

void SimDesktop::ObjectReleased() {
    --liveObjects_;
    Record("release");
}

// ---- windows -----------------------------------------------------------------------------

Hwnd SimDesktop::GetDesktopWindow() {
    Enter("GetDesktopWindow", "");
    return kDesktop;
}

Hwnd SimDesktop::GetWindow(Hwnd hwnd, std::uint32_t cmd) {
    if (auto code = SystemCall("GetWindow", std::to_string(cmd))) return Failed<Hwnd>(*code, 0);
    const auto& zorder = world_.ZOrder();
    if (cmd == kGwChild) return hwnd == kDesktop && !zorder.empty() ? zorder.front() : 0;
    if (cmd == kGwHwndNext) {
        auto it = std::find(zorder.begin(), zorder.end(), hwnd);
        if (it == zorder.end() || ++it == zorder.end()) return 0;
        return *it;
    }
    return 0;
}

Hwnd SimDesktop::FindWindowA(const char* className, const char* windowName) {
    if (auto code = SystemCall("FindWindowA")) return Failed<Hwnd>(*code, 0);
    if (className != nullptr || windowName != nullptr) return 0;
    return world_.ZOrder().empty() ? 0 : world_.ZOrder().front();
}

Hwnd SimDesktop::GetParent(Hwnd hwnd) {
    if (auto code = SystemCall("GetParent")) return Failed<Hwnd>(*code, 0);
    const Window* w = world_.FindWindowRecord(hwnd);
    return w == nullptr ? 0 : w->ownerWindow;
}

std::uint32_t SimDesktop::GetWindowThreadProcessId(Hwnd hwnd, ProcessId* processId) {
    if (auto code = SystemCall("GetWindowThreadProcessId", std::to_string(hwnd))) return Failed<std::uint32_t>(*code, 0);
    const Window* w = world_.FindWindowRecord(hwnd);
    if (w == nullptr) return 0;
    if (processId != nullptr) *processId = w->owner;
    return static_cast<std::uint32_t>(w->owner + 1);
}

int SimDesktop::GetWindowTextA(Hwnd hwnd, char* buffer, int maxCount) {
    const auto code = SystemCall("GetWindowTextA", std::to_string(maxCount));
    const Window* w = world_.FindWindowRecord(hwnd);
    if (code || w == nullptr || faults.titleUnreadable.count(hwnd)) {
        if (maxCount > 0) buffer[0] = '\0';
        return code ? Failed(*code, 0) : 0;
    }
    return CopyText(w->title, buffer, maxCount);
}

int SimDesktop::GetClassNameA(Hwnd hwnd, char* buffer, int maxCount) {
    if (auto code = SystemCall("GetClassNameA", std::to_string(maxCount))) return Failed(*code, 0);
    const Window* w = world_.FindWindowRecord(hwnd);
    if (w == nullptr) return 0;
    return CopyText(w->className, buffer, maxCount);
}

bool SimDesktop::IsWindow(Hwnd hwnd) {
    if (auto code = SystemCall("IsWindow")) return Failed(*code, false);
    return hwnd != 0 && (world_.FindWindowRecord(hwnd) != nullptr || hwnd == kDesktop);
}

bool SimDesktop::PostMessageA(Hwnd hwnd, std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam) {
    if (auto code = SystemCall("PostMessageA", std::to_string(hwnd) + " " + std::to_string(msg) + " " +
                                              std::to_string(wParam) + " " + std::to_string(lParam)))
        return Failed(*code, false);
    const Window* w = world_.FindWindowRecord(hwnd);
    if (w == nullptr) return Failed(kErrorInvalidHandle, false);
    if (w->owner == selfPid_) {
        queue_.push_back(Message{hwnd, msg, nullptr});
        newInput_ = true;
        return true;
    }
    if (msg == kWmClose) world_.CloseRequested(hwnd);
    return true;
}

// ---- text --------------------------------------------------------------------------------

std::wstring SimDesktop::MultiByteToWideChar(std::string_view ansi) {
    // The simulated code page is Latin-1.
    std::wstring out;
    for (char c : ansi) out += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return out;
}

std::string SimDesktop::WideCharToMultiByte(std::wstring_view text) {
    std::string out;
    for (wchar_t c : text) out += (c >= 0 && c < 0x100) ? static_cast<char>(c) : '?';
    return out;
}

void SimDesktop::CharLowerBuffW(std::wstring& text) {
    for (auto& c : text) c = Lower(c);
}

// ---- messages ----------------------------------------------------------------------------

bool SimDesktop::PeekMessageA(std::uint32_t removeFlags) {
    Enter("PeekMessageA", std::to_string(removeFlags));
    newInput_ = false;  // what is queued now is no longer new input
    return !queue_.empty();
}

void SimDesktop::DispatchPendingMessages() {
    Enter("DispatchPendingMessages", "");
    while (!queue_.empty()) {
        Message m = std::move(queue_.front());
        queue_.erase(queue_.begin());
        if (m.handler) {
            m.handler();
        } else if (m.msg == kWmClose && m.target == mainWindow_) {
            // Default handling of a close request destroys the window.
            world_.RemoveWindow(m.target);
        }
    }
    newInput_ = false;
}

// ---- processes ---------------------------------------------------------------------------

KernelHandle SimDesktop::OpenProcess(std::uint32_t access, bool inheritHandle, ProcessId pid) {
    if (auto code = SystemCall("OpenProcess", std::to_string(access) + " " + std::to_string(inheritHandle) + " " +
                                             std::to_string(pid)))
        return Failed<KernelHandle>(*code, 0);
    if (!world_.IsRunning(pid)) return Failed<KernelHandle>(kErrorInvalidParameter, 0);
    // A process that exists but is not ours to open is refused, not missing.
    if (faults.Of(pid).unopenable) return Failed<KernelHandle>(kErrorAccessDenied, 0);
    return world_.OpenProcessHandle(pid);
}

bool SimDesktop::GetExitCodeProcess(KernelHandle process, std::uint32_t* exitCode) {
    if (auto code = SystemCall("GetExitCodeProcess")) return Failed(*code, false);
    const Process* p = world_.ProcessOfHandle(process);
    if (p == nullptr) return Failed(kErrorInvalidHandle, false);
    const ProcessFaults& f = faults.Of(p->pid);
    if (f.exitCodeUnreadable) return Failed(kErrorAccessDenied, false);
    *exitCode = f.reportedExitCode.value_or(p->exitCode);
    return true;
}

int SimDesktop::TerminateProcess(KernelHandle process, std::uint32_t exitCode) {
    if (auto code = SystemCall("TerminateProcess", std::to_string(exitCode))) return Failed(*code, 0);
    const Process* p = world_.ProcessOfHandle(process);
    if (p == nullptr) return Failed(kErrorInvalidHandle, 0);
    // Ending a process that has already ended is refused, as the system does.
    if (faults.Of(p->pid).unterminable || !p->running) return Failed(kErrorAccessDenied, 0);
    world_.ExitProcess(p->pid, exitCode, true);
    return 1;
}

bool SimDesktop::CloseHandle(KernelHandle handle) {
    if (auto code = SystemCall("CloseHandle")) return Failed(*code, false);
    return world_.CloseHandle(handle) || Failed(kErrorInvalidHandle, false);
}

bool SimDesktop::EnumProcesses(std::vector<ProcessId>* pids) {
    if (auto code = SystemCall("EnumProcesses")) return Failed(*code, false);
    pids->clear();
    for (const Process* p : world_.Processes())
        if (p->running) pids->push_back(p->pid);
    std::sort(pids->begin(), pids->end());
    return true;
}

bool SimDesktop::QueryFullProcessImageName(ProcessId pid, std::wstring* path) {
    if (auto code = SystemCall("QueryFullProcessImageName", std::to_string(pid))) return Failed(*code, false);
    const Process* p = world_.FindProcess(pid);
    if (p == nullptr || !p->running) return Failed(kErrorInvalidParameter, false);
    if (faults.Of(pid).imageUnreadable) return Failed(kErrorAccessDenied, false);
    *path = p->folder + L"\\" + p->image;
    return true;
}

bool SimDesktop::CreateToolhelp32Snapshot(std::vector<ProcessEntry>* processes) {
    if (auto code = SystemCall("CreateToolhelp32Snapshot")) return Failed(*code, false);
    processes->clear();
    for (const Process* p : world_.Processes())
        if (p->running) processes->push_back(ProcessEntry{p->pid, p->parent, p->image});
    return true;
}

bool SimDesktop::GetProcessTimes(KernelHandle process, std::int64_t* creationTime) {
    if (auto code = SystemCall("GetProcessTimes")) return Failed(*code, false);
    const Process* p = world_.ProcessOfHandle(process);
    if (p == nullptr) return Failed(kErrorInvalidHandle, false);
    // As the system reports it: the system time at its start, which a later step of the
    // clock does not change.
    *creationTime = p->createdSystemTicks;
    return true;
}

bool SimDesktop::ProcessIdToSessionId(ProcessId pid, std::uint32_t* sessionId) {
    if (auto code = SystemCall("ProcessIdToSessionId", std::to_string(pid))) return Failed(*code, false);
    const Process* p = world_.FindProcess(pid);
    if (p == nullptr || !p->running) return Failed(kErrorInvalidParameter, false);
    *sessionId = p->session;
    return true;
}

ProcessId SimDesktop::GetCurrentProcessId() {
    Enter("GetCurrentProcessId", "");
    return selfPid_;
}

std::wstring SimDesktop::GetLongPathNameW(std::wstring_view path) {
    if (auto code = SystemCall("GetLongPathNameW", Narrow(path))) return Failed(*code, std::wstring());
    // Only what a process was started from exists, and every name on it is long already.
    for (const Process* p : world_.Processes())
        if (EqualNoCase(path, p->folder + L"\\" + p->image) || EqualNoCase(path, p->folder))
            return std::wstring(path);
    return Failed(kErrorFileNotFound, std::wstring());
}

// ---- events, waits, time -----------------------------------------------------------------

KernelHandle SimDesktop::CreateEventA(bool manualReset, bool initialState) {
    if (auto code = SystemCall("CreateEventA", std::to_string(manualReset) + " " + std::to_string(initialState)))
        return Failed<KernelHandle>(*code, 0);
    return world_.NewEvent(initialState);
}

bool SimDesktop::SetEvent(KernelHandle event) {
    if (auto code = SystemCall("SetEvent")) return Failed(*code, false);
    return world_.SetEventState(event, true) || Failed(kErrorInvalidHandle, false);
}

bool SimDesktop::ResetEvent(KernelHandle event) {
    if (auto code = SystemCall("ResetEvent")) return Failed(*code, false);
    return world_.SetEventState(event, false) || Failed(kErrorInvalidHandle, false);
}

std::uint32_t SimDesktop::MsgWaitForMultipleObjects(KernelHandle event, bool, std::uint32_t milliseconds,
                                                    std::uint32_t wakeMask) {
    if (auto code = SystemCall("MsgWaitForMultipleObjects", std::to_string(milliseconds) + " " + std::to_string(wakeMask))) {
        // A caller that goes round again spins, and time passes while it does.
        clock_.Elapse(1);
        return Failed(*code, kWaitFailed);
    }
    if (!world_.EventSignalled(event)) return Failed(kErrorInvalidHandle, kWaitFailed);
    const std::int64_t until = clock_.NowTicks() + static_cast<std::int64_t>(milliseconds) * VirtualClock::kTicksPerMs;
    for (;;) {
        if (world_.EventSignalled(event).value_or(false)) return kWaitObject0;
        if (newInput_ && wakeMask != 0) return kWaitObject0 + 1;
        if (!clock_.RunNextBefore(until)) break;
    }
    clock_.AdvanceTo(until);
    return kWaitTimeout;
}

std::uint32_t SimDesktop::WaitForSingleObject(KernelHandle handle, std::uint32_t) {
    if (auto code = SystemCall("WaitForSingleObject")) return Failed(*code, kWaitFailed);
    const auto signalled = world_.EventSignalled(handle);
    if (!signalled) return Failed(kErrorInvalidHandle, kWaitFailed);
    return *signalled ? kWaitObject0 : kWaitTimeout;
}

std::int64_t SimDesktop::GetSystemTimeAsFileTime() {
    Enter("GetSystemTimeAsFileTime", "");
    return clock_.SystemTicks();
}

std::uint64_t SimDesktop::GetTickCount64() { return clock_.TickCount(); }

std::int64_t SimDesktop::QueryUnbiasedInterruptTime() {
    Enter("QueryUnbiasedInterruptTime", "");
    return clock_.InterruptTicks();
}

KernelHandle SimDesktop::CreateMutexW(bool, std::wstring_view name) {
    if (auto code = SystemCall("CreateMutexW", Narrow(name))) return Failed<KernelHandle>(*code, 0);
    bool exists = false;
    const KernelHandle h = world_.NewMutex(std::wstring(name), &exists);
    lastError_ = exists ? kErrorAlreadyExists : 0;
    return h;
}

// ---- the program itself -------------------------------------------------------------------

std::wstring SimDesktop::CommandLineArgument() {
    Enter("CommandLineArgument", "");
    return commandLine;
}

std::wstring SimDesktop::LocaleDecimalSeparator() { return decimalSeparator; }

Hwnd SimDesktop::CreateMainWindow(std::wstring_view caption) {
    if (auto code = SystemCall("CreateMainWindow", Narrow(caption))) return Failed<Hwnd>(*code, 0);
    mainWindow_ = AddWindow(selfPid_, Narrow(caption), "RestartDomivaneForm");
    return mainWindow_;
}

bool SimDesktop::DestroyWindow(Hwnd hwnd) {
    if (auto code = SystemCall("DestroyWindow", std::to_string(hwnd))) return Failed(*code, false);
    if (world_.FindWindowRecord(hwnd) == nullptr) return Failed(kErrorInvalidHandle, false);
    world_.RemoveWindow(hwnd);
    return true;
}

bool SimDesktop::StartProgram(std::wstring_view path, int showCode, std::uint32_t priorityClass) {
    if (auto code = SystemCall("StartProgram", Narrow(path) + "|" + std::to_string(showCode) + "|" +
                                              std::to_string(priorityClass)))
        return Failed(*code, false);
    // Only the server's own executable exists on this desktop.
    // The system reads a doubled separator as one.
    std::wstring file(path);
    for (std::size_t at; (at = file.find(L"\\\\", 1)) != std::wstring::npos;) file.erase(at, 1);
    if (!EqualNoCase(file, server.folder + L"\\" + server.image)) return Failed(kErrorFileNotFound, false);
    StartServer();
    return true;
}

std::unique_ptr<AutomationObject> SimDesktop::CreateObject(std::wstring_view progId, std::uint32_t timeoutMs) {
    EnterAutomation("CreateObject", Narrow(progId));
    if (faults.classNotRegistered || !EqualNoCase(progId, L"domivane.application"))
        throw Error(kClassStringError, L"", L"Invalid class string");
    return servers_.Create(timeoutMs, server);
}

std::unique_ptr<AutomationObject> SimDesktop::GetObject(std::wstring_view moniker, std::uint32_t timeoutMs) {
    EnterAutomation("GetObject", Narrow(moniker));
    return wmi_.Bind(moniker, timeoutMs);
}

}  // namespace rd::sim
