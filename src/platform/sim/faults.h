// Every fault the simulated desktop can inject, in one place: what fails for one process,
// window or file, how the server and the management service answer each member (Reply), and
// the failures of system calls and the races that hang on the program's n-th call of a named
// operation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/clock.h"

namespace rd::sim {

// The last of a range of calls that never ends.
constexpr int kEveryCall = 0x7FFFFFFF;

// How a scripted server or service answers one of its members: the one place where such a
// call is made to fail. It takes costMs (or kNever) and then, when raises is set, fails with
// that number instead of answering. While it is busy (until the desktop's clock reaches
// rejects.untilMs) it turns each call away at once with rejects.code instead. The calls that
// Fail names fail at once, before any of that, as when the connection to it breaks.
struct Rejection {
    std::int32_t code = 0;
    std::int64_t untilMs = 0;
};
class Reply {
public:
    std::int64_t costMs = 0;
    std::optional<std::int32_t> raises;
    std::optional<Rejection> rejects;

    // The program's calls first..last of this member fail with code, counted from 1 over all
    // its calls of the member, whichever server they reach (the bind's are its calls of
    // GetObject); the latest range wins where several hold.
    void Fail(std::int32_t code, int first = 1, int last = kEveryCall) {
        failures_.push_back(Failure{code, first, last});
    }
    // The code of the n-th call's failure, if it fails at once.
    std::optional<std::int32_t> FailureAt(int n) const {
        for (auto f = failures_.rbegin(); f != failures_.rend(); ++f)
            if (n >= f->first && n <= f->last) return f->code;
        return std::nullopt;
    }
    // The code of the rejection of a call made at nowMs, if it is turned away.
    std::optional<std::int32_t> RejectionAt(std::int64_t nowMs) const {
        if (rejects && nowMs < rejects->untilMs) return rejects->code;
        return std::nullopt;
    }

private:
    struct Failure {
        std::int32_t code;
        int first;
        int last;
    };
    std::vector<Failure> failures_;
};

// What fails for one process, looked up by the ID that the program passes.
struct ProcessFaults {
    bool unopenable = false;          // OpenProcess is refused
    // It runs elevated and the program does not: OpenProcess is refused for anything beyond
    // querying its limited information and waiting for it.
    bool elevated = false;
    bool userUnreadable = false;      // OpenProcessToken is refused, and the sessions' list names no user
    bool tokenRefused = false;        // OpenProcessToken is refused; the sessions' list names its user
    bool exitCodeUnreadable = false;  // GetExitCodeProcess fails
    bool imageUnreadable = false;     // QueryFullProcessImageName fails
    bool unterminable = false;        // TerminateProcess is refused
    std::optional<std::uint32_t> reportedExitCode;  // what GetExitCodeProcess reads instead
};

// The management service: the bind by moniker (GetObject), ExecQuery and reading count.
struct WmiFaults {
    Reply bind;
    Reply query;
    Reply count;
    std::optional<Variant> countAnswer;  // replaces the count the service reads
};

// The system calls a fault can be set on. The members of the server and the service fail
// through their replies instead.
const std::vector<std::string>& FailableOperations();

class Faults {
public:
    // Per process; the entry of an ID is dropped when the ID passes to a new process.
    std::map<ProcessId, ProcessFaults> process;
    std::set<Hwnd> titleUnreadable;  // GetWindowTextA copies nothing
    std::set<std::wstring> fileUnopenable;  // CreateFileW is refused: paths, as FilePath tells them
    bool classNotRegistered = false;  // CreateObject finds no such class
    WmiFaults wmi;

    // The program's calls first..last of op (counted from 1, per operation) fail: a system
    // call returns its failure value and GetLastError reports code; CreateObject, which the
    // component runtime refuses before any server is reached, raises code as its failure
    // number. Fail(op, code) fails every call from now on; Fail(op, code, n, n) only the n-th.
    void Fail(const std::string& op, std::uint32_t code, int first = 1, int last = kEveryCall);
    void StopFailing(const std::string& op);
    // Runs action just before the program's n-th call of op: the window goes, the process
    // exits, its ID passes to a new process.
    void Before(const std::string& op, int n, std::function<void()> action);

    // For the desktop.
    const ProcessFaults& Of(ProcessId pid) const;
    std::optional<std::uint32_t> FailureOf(const std::string& op, int n) const;
    void RunRacesBefore(const std::string& op, int n);
    void Forget(ProcessId pid) { process.erase(pid); }

private:
    struct Rule {
        std::string op;
        int first;
        int last;
        std::uint32_t code;
    };
    std::vector<Rule> rules_;
    std::multimap<std::pair<std::string, int>, std::function<void()>> races_;
};

}  // namespace rd::sim
