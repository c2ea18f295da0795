#include "platform/sim/sim_desktop.h"

#include <algorithm>
#include <cstring>

namespace rd::sim {

namespace {

constexpr std::int64_t kTicksPerMs = 10000;
constexpr std::int32_t kClassStringError = static_cast<std::int32_t>(0x800401F3u);
constexpr std::int32_t kUnknownName = static_cast<std::int32_t>(0x80020006u);
constexpr std::int32_t kBadMoniker = static_cast<std::int32_t>(0x800401E4u);
constexpr std::int32_t kWmiInvalidQuery = static_cast<std::int32_t>(0x80041017u);
constexpr Hwnd kDesktop = 0x10010;
const wchar_t kWmiMoniker[] = L"winmgmts:{impersonationLevel=impersonate}!\\\\.\\root\\cimv2";

wchar_t Lower(wchar_t c) {
    if (c >= L'A' && c <= L'Z') return static_cast<wchar_t>(c + 32);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<wchar_t>(c + 32);
    return c;
}

bool EqualNoCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

int CopyText(const std::string& text, char* buffer, int maxCount) {
    if (maxCount <= 0) return 0;
    const int n = std::min(static_cast<int>(text.size()), maxCount - 1);
    std::memcpy(buffer, text.data(), static_cast<std::size_t>(n));
    buffer[n] = '\0';
    return n;
}

// The management service's query parser: just the query this program sends, with the string
// literal's backslash escapes.
std::optional<std::wstring> ParseNameQuery(const std::wstring& query) {
    const std::wstring head = L"Select * from Win32_Process Where Name = \"";
    if (query.size() < head.size() + 1 || !EqualNoCase(query.substr(0, head.size()), head))
        return std::nullopt;
    std::wstring name;
    std::size_t i = head.size();
    for (; i < query.size(); ++i) {
        const wchar_t c = query[i];
        if (c == L'\\') {
            if (++i == query.size()) return std::nullopt;
            name += query[i];
        } else if (c == L'"') {
            break;
        } else {
            name += c;
        }
    }
    if (i != query.size() - 1) return std::nullopt;  // the literal must end the query
    return name;
}

class SimObject : public AutomationObject {
public:
    using AutomationObject::Call;
    explicit SimObject(SimDesktop& desktop) : desktop_(desktop) { desktop_.ObjectCreated(); }
    ~SimObject() override { Release(0); }
    void Release(std::uint32_t) override {
        if (released_) return;
        released_ = true;
        desktop_.ObjectReleased();
        desktop_.Record("release");
    }

protected:
    SimDesktop& desktop_;
    bool released_ = false;
};

class ServerObject : public SimObject {
public:
    ServerObject(SimDesktop& desktop, ProcessId pid, std::wstring folder)
        : SimObject(desktop), pid_(pid), folder_(std::move(folder)) {}
    Variant Call(std::wstring_view name, const std::vector<Variant>&, std::uint32_t timeoutMs) override {
        // The thread that served this object is still stuck in the abandoned call.
        if (abandoned_) throw CallTimedOutError();
        const std::string member = "server." + Narrow(name);
        if (EqualNoCase(name, L"GetAppPath")) {
            Serve(member, desktop_.server.getAppPathMs, timeoutMs);
            if (desktop_.faults.getAppPathError)
                throw Error(*desktop_.faults.getAppPathError, L"Domivane", L"GetAppPath failed");
            if (desktop_.faults.getAppPathResult) return *desktop_.faults.getAppPathResult;
            return Variant(folder_);
        }
        if (EqualNoCase(name, L"shutdown")) {
            const bool fails = desktop_.faults.shutdownError.has_value();
            SimDesktop& d = desktop_;
            const ProcessId pid = pid_;
            Serve(member, desktop_.server.shutdownMs, timeoutMs, [&d, pid, fails] {
                if (!fails) d.ServerShutdown(pid);
            });
            if (fails) throw Error(*desktop_.faults.shutdownError, L"Domivane", L"shutdown failed");
            return Variant();
        }
        desktop_.Record(member);
        throw Error(kUnknownName);
    }

private:
    // Serves the call; done is what the server does once through it, which it still does,
    // later, when the program has abandoned the call.
    void Serve(const std::string& member, std::int64_t costMs, std::uint32_t timeoutMs,
               std::function<void()> done = {}) {
        const std::int64_t startMs = desktop_.NowMs();
        if (desktop_.ServeCall(member, costMs, timeoutMs)) {
            if (done) done();
            return;
        }
        abandoned_ = true;
        if (done && costMs != kNever) desktop_.At(startMs + costMs, std::move(done));
        throw CallTimedOutError();
    }

    ProcessId pid_;
    std::wstring folder_;
    bool abandoned_ = false;
};

class ObjectSet : public SimObject {
public:
    ObjectSet(SimDesktop& desktop, std::int32_t count) : SimObject(desktop), count_(count) {}
    Variant Call(std::wstring_view name, const std::vector<Variant>&, std::uint32_t) override {
        desktop_.Record("wmi.Count");
        if (!EqualNoCase(name, L"count")) throw Error(kUnknownName);
        if (desktop_.faults.countResult) return *desktop_.faults.countResult;
        return Variant(count_);
    }

private:
    std::int32_t count_;
};

class WmiService : public SimObject {
public:
    using SimObject::SimObject;
    Variant Call(std::wstring_view name, const std::vector<Variant>& args, std::uint32_t) override {
        if (!EqualNoCase(name, L"ExecQuery")) throw Error(kUnknownName);
        const std::wstring query = args.size() == 1 ? ToText(args[0]) : std::wstring();
        desktop_.Record("wmi.ExecQuery", Narrow(query));
        desktop_.Elapse(desktop_.censusCostMs);
        if (desktop_.faults.execQueryError) throw Error(*desktop_.faults.execQueryError);
        const auto image = ParseNameQuery(query);
        if (!image) throw Error(kWmiInvalidQuery);
        return Variant(Variant::Object(std::make_shared<ObjectSet>(desktop_, desktop_.CountImage(*image))));
    }
};

}  // namespace

std::string Narrow(std::wstring_view text) {
    std::string out;
    for (wchar_t c : text) out += (c > 0 && c < 0x80) ? static_cast<char>(c) : '?';
    return out;
}

SimDesktop::SimDesktop() : nowTicks_(134'000'000'000'000'000LL), startMs_(nowTicks_ / kTicksPerMs) {
    selfPid = AddProcess(L"RestartDomivane.exe");
}

SimDesktop::~SimDesktop() = default;

// ---- scenario set-up --------------------------------------------------------------------

ProcessId SimDesktop::AddProcess(const std::wstring& image, const std::wstring& folder) {
    const ProcessId pid = nextPid_;
    nextPid_ += 4;
    Process process;
    process.image = image;
    process.folder = folder;
    processes_[pid] = process;
    return pid;
}

Hwnd SimDesktop::AddWindow(ProcessId owner, const std::string& title, const std::string& className,
                           OnClose onClose, Hwnd ownerWindow) {
    nextHwnd_ += 2;
    const Hwnd hwnd = nextHwnd_;
    windows_[hwnd] = Window{owner, title, className, onClose, ownerWindow};
    zorder_.insert(zorder_.begin(), hwnd);
    return hwnd;
}

ProcessId SimDesktop::StartServer() {
    const ProcessId pid = AddProcess(server.image);
    processes_[pid].folder = server.folder;
    processes_[pid].isServer = true;
    if (server.hasWindow) {
        std::string title;
        for (wchar_t c : server.title) title += static_cast<char>(c);
        const Hwnd hwnd = AddWindow(pid, title, "DomivaneMain", server.onClose);
        windows_[hwnd].closeDelayMs = server.closeDelayMs;
    }
    return pid;
}

void SimDesktop::ExitProcess(ProcessId pid, std::uint32_t code) {
    auto it = processes_.find(pid);
    if (it == processes_.end() || !it->second.running) return;
    it->second.running = false;
    it->second.exitCode = code;
    for (auto w = windows_.begin(); w != windows_.end();) {
        if (w->second.owner == pid) {
            std::erase(zorder_, w->first);
            w = windows_.erase(w);
        } else {
            ++w;
        }
    }
}

void SimDesktop::RemoveWindow(Hwnd hwnd) {
    windows_.erase(hwnd);
    std::erase(zorder_, hwnd);
}

void SimDesktop::At(std::int64_t atMs, std::function<void()> action) {
    actions_.emplace((startMs_ + atMs) * kTicksPerMs, std::move(action));
}

void SimDesktop::PostAt(std::int64_t atMs, std::function<void()> handler) {
    At(atMs, [this, handler = std::move(handler)] { PostNow(handler); });
}

void SimDesktop::PostNow(std::function<void()> handler) {
    queue_.push_back(Message{0, 0x400, std::move(handler)});
    newInput_ = true;
}

void SimDesktop::Elapse(std::int64_t ms) {
    const std::int64_t until = nowTicks_ + ms * kTicksPerMs;
    for (auto next = NextActionTicks(); next && *next <= until; next = NextActionTicks()) {
        nowTicks_ = std::max(nowTicks_, *next);
        RunDue();
    }
    nowTicks_ = until;
}

void SimDesktop::StepClock(std::int64_t atMs, std::int64_t stepTicks) {
    At(atMs, [this, stepTicks] { clockOffsetTicks_ += stepTicks; });
}

void SimDesktop::RunDue() {
    while (!actions_.empty() && actions_.begin()->first <= nowTicks_) {
        auto action = std::move(actions_.begin()->second);
        actions_.erase(actions_.begin());
        action();
    }
}

std::optional<std::int64_t> SimDesktop::NextActionTicks() const {
    if (actions_.empty()) return std::nullopt;
    return actions_.begin()->first;
}

// ---- inspection --------------------------------------------------------------------------

int SimDesktop::Count(const std::string& name) const {
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(),
                                          [&](const CallRecord& c) { return c.name == name; }));
}

std::vector<CallRecord> SimDesktop::CallsNamed(const std::string& name) const {
    std::vector<CallRecord> out;
    for (const auto& c : calls_)
        if (c.name == name) out.push_back(c);
    return out;
}

bool SimDesktop::IsRunning(ProcessId pid) const {
    auto it = processes_.find(pid);
    return it != processes_.end() && it->second.running;
}

std::uint32_t SimDesktop::ExitCode(ProcessId pid) const {
    auto it = processes_.find(pid);
    return it == processes_.end() ? 0 : it->second.exitCode;
}

std::vector<ProcessId> SimDesktop::RunningWithImage(const std::wstring& image) const {
    std::vector<ProcessId> out;
    for (const auto& [pid, p] : processes_)
        if (p.running && EqualNoCase(p.image, image)) out.push_back(pid);
    return out;
}

bool SimDesktop::WindowExists(Hwnd hwnd) const { return windows_.count(hwnd) != 0; }

std::size_t SimDesktop::OpenEvents() const { return events_.size(); }
std::size_t SimDesktop::OpenProcessHandles() const { return processHandles_.size(); }

std::int32_t SimDesktop::CountImage(const std::wstring& image) const {
    return static_cast<std::int32_t>(RunningWithImage(image).size());
}

void SimDesktop::Record(const std::string& name, const std::string& detail) {
    calls_.push_back(CallRecord{name, NowMs(), detail});
}

void SimDesktop::ServerShutdown(ProcessId pid) {
    if (!server.exitAfterShutdownMs) return;
    At(NowMs() + *server.exitAfterShutdownMs, [this, pid] { ExitProcess(pid, 0); });
}

ProcessId SimDesktop::ServerProcess() const {
    for (const auto& [pid, p] : processes_)
        if (p.running && p.isServer) return pid;
    return 0;
}


// ---- windows -----------------------------------------------------------------------------

Hwnd SimDesktop::GetDesktopWindow() {
    Record("GetDesktopWindow");
    return kDesktop;
}

Hwnd SimDesktop::GetWindow(Hwnd hwnd, std::uint32_t cmd) {
    Record("GetWindow", std::to_string(cmd));
    if (cmd == kGwChild) return hwnd == kDesktop && !zorder_.empty() ? zorder_.front() : 0;
    if (cmd == kGwHwndNext) {
        auto it = std::find(zorder_.begin(), zorder_.end(), hwnd);
        if (it == zorder_.end() || ++it == zorder_.end()) return 0;
        return *it;
    }
    return 0;
}

Hwnd SimDesktop::FindWindowA(const char* className, const char* windowName) {
    Record("FindWindowA");
    if (className != nullptr || windowName != nullptr) return 0;
    return zorder_.empty() ? 0 : zorder_.front();
}

Hwnd SimDesktop::GetParent(Hwnd hwnd) {
    Record("GetParent");
    auto it = windows_.find(hwnd);
    return it == windows_.end() ? 0 : it->second.ownerWindow;
}

std::uint32_t SimDesktop::GetWindowThreadProcessId(Hwnd hwnd, ProcessId* processId) {
    Record("GetWindowThreadProcessId", std::to_string(hwnd));
    auto it = windows_.find(hwnd);
    if (it == windows_.end()) return 0;
    if (processId != nullptr) *processId = it->second.owner;
    return static_cast<std::uint32_t>(it->second.owner + 1);
}

int SimDesktop::GetWindowTextA(Hwnd hwnd, char* buffer, int maxCount) {
    Record("GetWindowTextA", std::to_string(maxCount));
    auto it = windows_.find(hwnd);
    if (it == windows_.end() || titleUnreadable.count(hwnd)) {
        if (maxCount > 0) buffer[0] = '\0';
        return 0;
    }
    return CopyText(it->second.title, buffer, maxCount);
}

int SimDesktop::GetClassNameA(Hwnd hwnd, char* buffer, int maxCount) {
    Record("GetClassNameA", std::to_string(maxCount));
    auto it = windows_.find(hwnd);
    if (it == windows_.end()) return 0;
    return CopyText(it->second.className, buffer, maxCount);
}

bool SimDesktop::IsWindow(Hwnd hwnd) {
    Record("IsWindow");
    return hwnd != 0 && (windows_.count(hwnd) != 0 || hwnd == kDesktop);
}

bool SimDesktop::PostMessageA(Hwnd hwnd, std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam) {
    Record("PostMessageA", std::to_string(hwnd) + " " + std::to_string(msg) + " " + std::to_string(wParam) +
                               " " + std::to_string(lParam));
    auto it = windows_.find(hwnd);
    if (it == windows_.end()) return false;
    if (it->second.owner == selfPid) {
        queue_.push_back(Message{hwnd, msg, nullptr});
        newInput_ = true;
        return true;
    }
    if (msg != kWmClose) return true;
    const Window& w = it->second;
    const ProcessId owner = w.owner;
    switch (w.onClose) {
        case OnClose::Ignore:
            break;
        case OnClose::DestroyWindow:
            At(NowMs() + w.closeDelayMs, [this, hwnd] { RemoveWindow(hwnd); });
            break;
        case OnClose::ExitProcess:
            At(NowMs() + w.closeDelayMs, [this, owner] { ExitProcess(owner, 0); });
            break;
    }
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
    Record("PeekMessageA", std::to_string(removeFlags));
    newInput_ = false;  // what is queued now is no longer new input
    return !queue_.empty();
}

void SimDesktop::DispatchPendingMessages() {
    Record("DispatchPendingMessages");
    while (!queue_.empty()) {
        Message m = std::move(queue_.front());
        queue_.erase(queue_.begin());
        if (m.handler) {
            m.handler();
        } else if (m.msg == kWmClose && m.target == mainWindow_) {
            // Default handling of a close request destroys the window.
            RemoveWindow(m.target);
        }
    }
    newInput_ = false;
}

// ---- processes ---------------------------------------------------------------------------

KernelHandle SimDesktop::OpenProcess(std::uint32_t access, bool inheritHandle, ProcessId pid) {
    Record("OpenProcess", std::to_string(access) + " " + std::to_string(inheritHandle) + " " + std::to_string(pid));
    auto it = processes_.find(pid);
    if (it == processes_.end() || !it->second.running || unopenable.count(pid)) {
        lastError_ = 87;
        return 0;
    }
    const KernelHandle h = nextHandle_;
    nextHandle_ += 4;
    processHandles_[h] = pid;
    return h;
}

bool SimDesktop::GetExitCodeProcess(KernelHandle process, std::uint32_t* exitCode) {
    Record("GetExitCodeProcess");
    auto it = processHandles_.find(process);
    if (it == processHandles_.end() || exitCodeUnreadable.count(it->second)) return false;
    auto reported = reportedExitCode.find(it->second);
    *exitCode = reported != reportedExitCode.end() ? reported->second : processes_[it->second].exitCode;
    return true;
}

int SimDesktop::TerminateProcess(KernelHandle process, std::uint32_t exitCode) {
    Record("TerminateProcess", std::to_string(exitCode));
    auto it = processHandles_.find(process);
    if (it == processHandles_.end() || unterminable.count(it->second) || !IsRunning(it->second)) return 0;
    ExitProcess(it->second, exitCode);
    return 1;
}

bool SimDesktop::CloseHandle(KernelHandle handle) {
    Record("CloseHandle");
    return events_.erase(handle) + processHandles_.erase(handle) != 0;
}

bool SimDesktop::EnumProcesses(std::vector<ProcessId>* pids) {
    Record("EnumProcesses");
    if (enumProcessesFails) return false;
    pids->clear();
    for (const auto& [pid, process] : processes_)
        if (process.running) pids->push_back(pid);
    return true;
}

bool SimDesktop::QueryFullProcessImageName(ProcessId pid, std::wstring* path) {
    Record("QueryFullProcessImageName", std::to_string(pid));
    auto it = processes_.find(pid);
    if (it == processes_.end() || !it->second.running || imageUnreadable.count(pid)) return false;
    *path = it->second.folder + L"\\" + it->second.image;
    return true;
}

// ---- events, waits, time -----------------------------------------------------------------

KernelHandle SimDesktop::CreateEventA(bool manualReset, bool initialState) {
    Record("CreateEventA", std::to_string(manualReset) + " " + std::to_string(initialState));
    if (faults.createEventLastError && faults.createEventFailuresLeft != 0) {
        if (faults.createEventFailuresLeft > 0) --faults.createEventFailuresLeft;
        lastError_ = *faults.createEventLastError;
        return 0;
    }
    const KernelHandle h = nextHandle_;
    nextHandle_ += 4;
    events_[h] = initialState;
    return h;
}

bool SimDesktop::SetEvent(KernelHandle event) {
    Record("SetEvent");
    auto it = events_.find(event);
    if (it == events_.end()) return false;
    it->second = true;
    return true;
}

bool SimDesktop::ResetEvent(KernelHandle event) {
    Record("ResetEvent");
    auto it = events_.find(event);
    if (it == events_.end()) return false;
    it->second = false;
    return true;
}

std::uint32_t SimDesktop::MsgWaitForMultipleObjects(KernelHandle event, bool, std::uint32_t milliseconds,
                                                    std::uint32_t wakeMask) {
    Record("MsgWaitForMultipleObjects", std::to_string(milliseconds) + " " + std::to_string(wakeMask));
    auto signalled = [&] {
        auto it = events_.find(event);
        return it != events_.end() && it->second;
    };
    if (events_.find(event) == events_.end()) return 0xFFFFFFFFu;  // WAIT_FAILED
    const std::int64_t until = nowTicks_ + static_cast<std::int64_t>(milliseconds) * kTicksPerMs;
    for (;;) {
        if (signalled()) return kWaitObject0;
        if (newInput_ && wakeMask != 0) return kWaitObject0 + 1;
        const auto next = NextActionTicks();
        if (!next || *next > until) break;
        nowTicks_ = std::max(nowTicks_, *next);
        RunDue();
    }
    nowTicks_ = until;
    return kWaitTimeout;
}

std::uint32_t SimDesktop::WaitForSingleObject(KernelHandle handle, std::uint32_t) {
    Record("WaitForSingleObject");
    auto it = events_.find(handle);
    if (it == events_.end()) return 0xFFFFFFFFu;
    return it->second ? kWaitObject0 : kWaitTimeout;
}

std::int64_t SimDesktop::GetSystemTimeAsFileTime() {
    Record("GetSystemTimeAsFileTime");
    return nowTicks_ + clockOffsetTicks_;
}

std::uint64_t SimDesktop::GetTickCount64() {
    // Virtual time since the desktop came up; the steps of the system clock do not touch it.
    return static_cast<std::uint64_t>(NowMs()) + 50'000;
}

// ---- the program itself -------------------------------------------------------------------

std::wstring SimDesktop::CommandLineArgument() {
    Record("CommandLineArgument");
    return commandLine;
}

std::wstring SimDesktop::LocaleDecimalSeparator() { return decimalSeparator; }

Hwnd SimDesktop::CreateMainWindow(std::wstring_view caption) {
    Record("CreateMainWindow", Narrow(caption));
    if (faults.createMainWindowFails) return 0;
    mainWindow_ = AddWindow(selfPid, Narrow(caption), "RestartDomivaneForm");
    return mainWindow_;
}

bool SimDesktop::DestroyWindow(Hwnd hwnd) {
    Record("DestroyWindow", std::to_string(hwnd));
    if (!windows_.count(hwnd)) return false;
    RemoveWindow(hwnd);
    return true;
}

bool SimDesktop::StartProgram(std::wstring_view path, int showCode) {
    Record("StartProgram", Narrow(path) + "|" + std::to_string(showCode));
    if (faults.startProgramFails) return false;
    // Only the server's own executable exists on this desktop.
    const std::wstring expected = server.folder + L"\\" + server.image;
    if (!EqualNoCase(path, expected)) return false;
    StartServer();
    return true;
}

std::unique_ptr<AutomationObject> SimDesktop::CreateObject(std::wstring_view progId, std::uint32_t timeoutMs) {
    Record("CreateObject", Narrow(progId));
    if (faults.createObjectError) throw Error(*faults.createObjectError, L"", L"CreateObject failed");
    if (faults.classNotRegistered || !EqualNoCase(progId, L"domivane.application"))
        throw Error(kClassStringError, L"", L"Invalid class string");
    ProcessId pid = ServerProcess();
    if (pid == 0) pid = StartServer();  // activation starts a local server that is not running
    if (!ServeCall("server.create", server.createMs, timeoutMs)) throw CallTimedOutError();
    return std::make_unique<ServerObject>(*this, pid, processes_[pid].folder);
}

bool SimDesktop::ServeCall(const std::string& name, std::int64_t costMs, std::uint32_t timeoutMs) {
    Record(name);
    const bool limited = timeoutMs != kInfinite;
    if (costMs != kNever && (!limited || costMs <= static_cast<std::int64_t>(timeoutMs))) {
        Elapse(costMs);
        if (limited) DispatchPendingMessages();
        return true;
    }
    if (!limited) throw WaitsForever{name};
    Elapse(timeoutMs);
    DispatchPendingMessages();
    Record("abandoned", name);
    return false;
}

std::unique_ptr<AutomationObject> SimDesktop::GetObject(std::wstring_view moniker) {
    Record("GetObject", Narrow(moniker));
    if (faults.bindFailuresLeft > 0) {
        --faults.bindFailuresLeft;
        throw Error(static_cast<std::int32_t>(0x80041003u));
    }
    if (faults.bindError) throw Error(*faults.bindError);
    if (moniker != kWmiMoniker) throw Error(kBadMoniker);
    return std::make_unique<WmiService>(*this);
}

}  // namespace rd::sim
