// The desktop itself: its set-up and inspection, the gate of the program's calls, and what
// the program asks of its own command line, locale and automation runtime. Its windows and
// its processes answer in sim_desktop_windows.cpp and sim_desktop_processes.cpp.
#include "platform/sim/sim_desktop.h"

#include <stdexcept>

#include "platform/base/failure_codes.h"

namespace rd::sim {

SimDesktop::SimDesktop() {
    // The hook captures this, so the desktop must stay at its address for as long as the world may
    // call it.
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
        // Erases the script, so a reference that ScriptOf gave for this ID dangles from here on.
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

// Setting plan.pid is what makes AddProcess clear the old process's faults and script.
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

// At atMs the handler only joins the queue; it does not run until messages are dispatched.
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

// An unknown process reads as 0, the same as one that ended with code 0.
std::uint32_t SimDesktop::ExitCode(ProcessId pid) const {
    const Process* p = world_.FindProcess(pid);
    return p == nullptr ? 0 : p->exitCode;
}

// ---- records and served calls ------------------------------------------------------------

void SimDesktop::Record(const std::string& name, const std::string& detail, bool failed, CallArgs args,
                        std::uint32_t error) {
    CallRecord record{name, NowMs(), detail, failed, std::move(args), clock_.NowTicks(), clock_.SystemTicks(), error};
    ++callsMade_;
    ++recordCounts_[name];
    if (onCall) onCall(record);
    calls_.push_back(std::move(record));
    // Only the stored records are trimmed. With keepCalls at 3, five records leave the last three
    // for CallsNamed, while Count and callsMade_ still include all five.
    if (keepCalls && calls_.size() > *keepCalls) calls_.pop_front();
}

int SimDesktop::Begin(const std::string& op) {
    // The budget is measured in records, so releases and abandoned calls use it up too. The three
    // exempt operations are clean-up calls, which must still work while the stack unwinds; the
    // reset below keeps the exception from being raised a second time.
    if (callBudget && callsMade_ >= *callBudget && op != "CloseHandle" && op != "SetEvent" &&
        op != "DestroyWindow") {
        callBudget.reset();
        throw RunsTooLong{"calls", NowMs()};
    }
    const int n = ++callCounts_[op];
    clock_.PassCallTime(clock_.callTicks / 2);
    faults.RunRacesBefore(op, n);
    // The remainder rather than a second half, so an odd cost loses nothing: 5 ticks pass as 2 and
    // then 3.
    clock_.PassCallTime(clock_.callTicks - clock_.callTicks / 2);
    return n;
}

std::optional<std::int32_t> SimDesktop::Enter(const std::string& op, const std::string& detail, const Reply* reply) {
    const int n = Begin(op);
    // Asked after Begin has run the races, so a race can still decide this very call where reply
    // refers to the live faults, as it does for the management service. The number n is counted
    // per operation name, across all servers.
    const auto code = reply != nullptr ? reply->FailureAt(n) : std::nullopt;
    Record(op, detail, code.has_value());
    return code;
}

std::optional<std::uint32_t> SimDesktop::SystemCall(const std::string& op, const std::string& detail, CallArgs args) {
    const int n = Begin(op);
    // Read after the races as well: a race hung on this call may add or remove the rule that
    // decides it.
    const auto code = faults.FailureOf(op, n);
    Record(op, detail, code.has_value(), std::move(args), code.value_or(0));
    return code;
}

bool SimDesktop::Serve(const std::string& op, std::int64_t costMs, std::uint32_t timeoutMs) {
    const bool limited = timeoutMs != kInfinite;
    // A cost equal to the limit is still in time: 500 under a limit of 500 succeeds, while 501 is
    // abandoned after 500. kNever is tested first because, being -1, it would otherwise pass as
    // shorter than any limit.
    if (costMs != kNever && (!limited || costMs <= static_cast<std::int64_t>(timeoutMs))) {
        Elapse(costMs);
        if (limited) DispatchPendingMessages();
        return true;
    }
    if (!limited) throw WaitsForever{op};
    // Only the limit passes, not the full cost; what the server still does later is scheduled by
    // the fake that made the call.
    Elapse(timeoutMs);
    DispatchPendingMessages();
    CallArgs abandoned;
    abandoned.call = op;
    // Recorded directly, without Begin, so it takes no time and runs no races. The record is named
    // "abandoned" and carries the operation as its detail.
    Record("abandoned", op, false, std::move(abandoned));
    return false;
}

void SimDesktop::Served(const std::string& op, const Variant& answer) {
    // Stored before onServed is called, so the hook already finds the answer in the list.
    if (op == "server.GetAppPath") appPathAnswers.push_back(answer);
    if (onServed) onServed(op, answer);
}

void SimDesktop::ObjectReleased() {
    --liveObjects_;
    // Bypasses Begin because a release can come from SimObject's destructor, where a RunsTooLong
    // would end the process.
    Record("release");
}

// ---- the program itself and the automation runtime ---------------------------------------

std::wstring SimDesktop::CommandLineArgument() {
    // Called for its record, its time and its races; the result is ignored, since Fail does not
    // accept this name. A race may still change commandLine before it is returned.
    SystemCall("CommandLineArgument");
    return commandLine;
}

std::wstring SimDesktop::LocaleDecimalSeparator() { return decimalSeparator; }

std::unique_ptr<AutomationObject> SimDesktop::CreateObject(std::wstring_view progId, std::uint32_t timeoutMs) {
    // The component runtime refuses it before any server is reached or started.
    if (auto code = SystemCall("CreateObject", Narrow(progId))) throw Error(static_cast<std::int32_t>(*code));
    // Checked before servers_.Create, which would start a server process if none were running.
    if (faults.classNotRegistered || !EqualNoCase(progId, L"domivane.application"))
        throw Error(kClassStringError, L"", L"Invalid class string");
    return servers_.Create(timeoutMs, server);
}

std::unique_ptr<AutomationObject> SimDesktop::GetObject(std::wstring_view moniker, std::uint32_t timeoutMs) {
    // Bind passes the gate itself under the name "GetObject"; a SystemCall here would count the
    // call twice and shift the numbers that its faults and races go by.
    return wmi_.Bind(moniker, timeoutMs);
}

}  // namespace rd::sim
