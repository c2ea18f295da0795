/*
 * Holds the failures and races that a scenario sets up, and answers for the n-th call of an
 * operation whether it fails and what happens just before it. Fail and Before fill the two lists;
 * the desktop numbers the calls, runs the races first and then asks for the failure. Rules stay
 * until StopFailing removes them, while a race is used up when it runs.
 */
#include "platform/sim/faults.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace rd::sim {

namespace {

void CheckFailable(const std::string& op) {
    const auto& ops = FailableOperations();
    if (std::find(ops.begin(), ops.end(), op) == ops.end())
        throw std::invalid_argument("no failure defined for " + op);
}

}  // namespace

const std::vector<std::string>& FailableOperations() {
    // The operations whose failure the desktop knows how to show; a fault on any other name
    // would silently never happen, and the members of the server and the service fail through
    // their replies.
    static const std::vector<std::string> kOps = {
        "GetWindow", "FindWindowA", "GetParent", "GetWindowThreadProcessId", "GetWindowTextA",
        "GetClassNameA", "IsWindow", "PostMessageA", "OpenProcess", "GetExitCodeProcess",
        "TerminateProcess", "CloseHandle", "EnumProcesses", "QueryFullProcessImageName",
        "CreateEventA", "SetEvent", "ResetEvent", "MsgWaitForMultipleObjects", "WaitForSingleObject",
        "CreateMainWindow", "DestroyWindow", "StartProgram", "CreateObject", "CreateToolhelp32Snapshot",
        "GetProcessTimes", "ProcessIdToSessionId", "GetLongPathNameW", "CreateMutexW", "CreateFileW",
        "GetFileInformationByHandle", "GetFileInformationByHandleEx", "OpenProcessToken", "GetTokenInformation",
        "IsProcessInJob", "QueryInformationJobObject", "WTSEnumerateProcessesW", "CreateToolhelp32ThreadSnapshot",
        "EnumThreadWindows",
    };
    return kOps;
}

void Faults::Fail(const std::string& op, std::uint32_t code, int first, int last) {
    CheckFailable(op);
    rules_.push_back(Rule{op, first, last, code});
}

// Drops every rule for op, including ranges that have not been reached yet.
void Faults::StopFailing(const std::string& op) {
    std::erase_if(rules_, [&](const Rule& r) { return r.op == op; });
}

void Faults::Before(const std::string& op, int n, std::function<void()> action) {
    races_.emplace(std::make_pair(op, n), std::move(action));
}

// Looks up without inserting, so asking about a process leaves no entry behind; those without one
// share a single faultless default.
const ProcessFaults& Faults::Of(ProcessId pid) const {
    static const ProcessFaults kNone;
    auto it = process.find(pid);
    return it == process.end() ? kNone : it->second;
}

// With code A set for every call and then code B for calls 3 to 3, call 3 gets B and calls 2 and 4
// get A.
std::optional<std::uint32_t> Faults::FailureOf(const std::string& op, int n) const {
    // The latest rule wins, so a test can narrow an earlier one.
    for (auto r = rules_.rbegin(); r != rules_.rend(); ++r)
        if (r->op == op && n >= r->first && n <= r->last) return r->code;
    return std::nullopt;
}

void Faults::RunRacesBefore(const std::string& op, int n) {
    const auto key = std::make_pair(op, n);
    // Searched afresh each round because an action may change races_; one that it adds for this
    // same call still runs now.
    for (auto it = races_.find(key); it != races_.end() && it->first == key; it = races_.find(key)) {
        auto action = std::move(it->second);
        races_.erase(it);
        action();
    }
}

}  // namespace rd::sim
