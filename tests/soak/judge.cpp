// One run of the program on a scenario's desktop, held to its promises. The judge reads the
// desktop's truth (which processes are servers, their folders, what was ended and by whom,
// what the server answered) and the record of the program's calls; it does not ask the
// program what it thought.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "app/exit_status.h"
#include "app/program.h"
#include "scenario_world.h"

namespace soak {

using rd::sim::CallRecord;
using rd::sim::Process;
using rd::sim::SimDesktop;

namespace {

// The longest a run may take, by its parts: each allowed check a census of at most 10 s and a
// pause of 1 s; the server's calls 30 s together; two vanish waits and the two waits before
// the start, 50 pauses of 100 ms each; and a second for what falls between.
std::int64_t TimeBound(int checks) { return checks * 11000LL + 30000 + 4 * 5000 + 1000; }

bool Blank(wchar_t c) { return c == L' ' || c == L'\t'; }
bool Digit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Whether the text is a number by the locale's rules, read apart from the program's own code.
bool Numeric(const std::wstring& text, wchar_t separator) {
    std::size_t i = 0, end = text.size();
    while (i < end && Blank(text[i])) ++i;
    while (end > i && Blank(text[end - 1])) --end;
    if (i < end && (text[i] == L'+' || text[i] == L'-')) ++i;
    int digits = 0;
    bool separatorSeen = false;
    for (; i < end; ++i) {
        if (Digit(text[i])) ++digits;
        else if (text[i] == separator && !separatorSeen) separatorSeen = true;
        else break;
    }
    if (digits == 0) return false;
    if (i < end && (text[i] == L'e' || text[i] == L'E')) {
        ++i;
        if (i < end && (text[i] == L'+' || text[i] == L'-')) ++i;
        int exponentDigits = 0;
        while (i < end && Digit(text[i])) ++i, ++exponentDigits;
        if (exponentDigits == 0) return false;
    }
    return i == end;
}

double Value(const std::wstring& text, wchar_t separator) {
    std::wstring t;
    for (wchar_t c : text)
        if (c != L' ' && c != L'\t' && c != L'\n') t += c;
    std::string number;
    std::size_t i = 0;
    if (i < t.size() && (t[i] == L'+' || t[i] == L'-')) number += static_cast<char>(t[i++]);
    bool digits = false;
    while (i < t.size() && Digit(t[i])) number += static_cast<char>(t[i++]), digits = true;
    if (i < t.size() && t[i] == separator) {
        number += '.';
        ++i;
        while (i < t.size() && Digit(t[i])) number += static_cast<char>(t[i++]), digits = true;
    }
    if (!digits) return 0;
    if (i < t.size() && (t[i] == L'e' || t[i] == L'E')) {
        std::string exponent = "e";
        std::size_t j = i + 1;
        if (j < t.size() && (t[j] == L'+' || t[j] == L'-')) exponent += static_cast<char>(t[j++]);
        bool any = false;
        while (j < t.size() && Digit(t[j])) exponent += static_cast<char>(t[j++]), any = true;
        if (any) number += exponent;
    }
    return std::strtod(number.c_str(), nullptr);
}

// The checks the allowance allows: minutes times 60, half to even, within 0..32767.
int AllowedChecks(const std::wstring& argument, wchar_t separator) {
    const std::wstring text = Numeric(argument, separator) ? argument : L"5";
    const double product = Value(text, separator) * 60.0;
    if (std::isnan(product)) return 0;
    const double rounded = std::nearbyint(product);  // the default rounding: half to even
    return static_cast<int>(std::clamp(rounded, 0.0, 32767.0));
}

std::wstring Lower(std::wstring text) {
    for (auto& c : text) c = rd::sim::Lower(c);
    return text;
}

// A folder as the system compares it: letter case aside, one separator between names, none at
// the end.
std::wstring NormalFolder(const std::wstring& folder) {
    std::wstring out;
    for (wchar_t c : Lower(folder)) {
        if (c == L'/') c = L'\\';
        if (c == L'\\' && !out.empty() && out.back() == L'\\' && out.size() > 1) continue;
        out += c;
    }
    while (out.size() > 1 && out.back() == L'\\') out.pop_back();
    return out;
}

bool ServerFileName(const Process& p) { return Lower(p.image) == L"domivane.exe"; }

std::wstring TextOf(const rd::Variant& v) {
    if (v.Holds<std::wstring>()) return v.Get<std::wstring>();
    if (v.Holds<std::int32_t>()) return std::to_wstring(v.Get<std::int32_t>());
    if (v.Holds<std::int16_t>()) return std::to_wstring(v.Get<std::int16_t>());
    return {};
}

bool RunningAt(const Process& p, std::size_t call) {
    return p.createdAtCall <= call && (!p.endedAtCall || *p.endedAtCall > call);
}

long FirstIndex(const std::vector<CallRecord>& calls, const std::string& name) {
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i].name == name) return static_cast<long>(i);
    return -1;
}

// The checks made: each one asks the management service (GetObject) or, once that has been
// given up on, the process list alone; a process list read right after a failed question to
// the service belongs to the same check. The checks lie between the first look at the process
// list (before shutdown) and the escalation or the last look before the start (the one that
// the session query follows).
int ChecksMade(const std::vector<CallRecord>& calls, bool* fellBack) {
    const long first = FirstIndex(calls, "CreateToolhelp32Snapshot");
    if (first < 0) return 0;
    int checks = 0;
    bool pendingService = false;
    bool serviceGivenUp = false;
    for (std::size_t i = static_cast<std::size_t>(first) + 1; i < calls.size(); ++i) {
        const std::string& name = calls[i].name;
        if (name == "GetDesktopWindow" || name == "StartProgram") break;
        if (name == "GetObject") {
            ++checks;
            pendingService = true;
        } else if (name == "abandoned" && calls[i].detail.rfind("wmi.", 0) == 0) {
            serviceGivenUp = true;
        } else if (name == "CreateToolhelp32Snapshot") {
            // The look before the start: its session query or the start comes before any
            // other check, pause, escalation or look.
            std::string next;
            for (std::size_t j = i + 1; j < calls.size() && next.empty(); ++j) {
                const std::string& n = calls[j].name;
                if (n == "GetObject" || n == "QueryUnbiasedInterruptTime" || n == "GetDesktopWindow" ||
                    n == "CreateToolhelp32Snapshot" || n == "GetCurrentProcessId" || n == "StartProgram")
                    next = n;
            }
            if (next == "GetCurrentProcessId" || next == "StartProgram" || next.empty()) break;
            if (pendingService) {
                pendingService = false;
                *fellBack = true;
            } else if (serviceGivenUp) {
                ++checks;
                *fellBack = true;
            } else {
                break;  // the look before the start, when it failed
            }
        } else if (name == "QueryUnbiasedInterruptTime") {
            pendingService = false;
        }
    }
    return checks;
}

struct StartCall {
    std::size_t index;
    std::string path;
    int show;
    unsigned long priority;
};

std::optional<StartCall> ParseStart(const std::vector<CallRecord>& calls, std::size_t i) {
    const std::string& d = calls[i].detail;
    const auto a = d.rfind('|');
    const auto b = d.rfind('|', a - 1);
    if (a == std::string::npos || b == std::string::npos) return std::nullopt;
    return StartCall{i, d.substr(0, b), std::atoi(d.substr(b + 1, a - b - 1).c_str()),
                     std::strtoul(d.substr(a + 1).c_str(), nullptr, 10)};
}

}  // namespace

Outcome Run(const Scenario& s, bool withTrace) {
    Outcome out;
    SimDesktop d;
    const Setup setup = Apply(s, d);
    const Choice& global = s.choices.at(0);
    const wchar_t separator = global.k[1] ? L',' : L'.';
    const int allowed = AllowedChecks(ArgumentOf(global), separator);
    const std::int64_t bound = TimeBound(allowed);
    d.clock().SetBudget(bound + 60000);
    // A wait that keeps failing spins a thousand times a second.
    const std::size_t spin = setup.faulted.count("MsgWaitForMultipleObjects") ? 6000 : 60;
    d.callBudget = 400000 + static_cast<std::size_t>(allowed) * spin;
    int liveAtFirstCensus = 0;
    d.faults.Before("GetObject", 1, [&] { liveAtFirstCensus = d.LiveAutomationObjects(); });

    auto broke = [&](const std::string& what) { out.broken.push_back(what); };
    bool ended = false;
    try {
        out.status = rd::RunProgram(d);
        ended = true;
    } catch (const rd::sim::RunsTooLong& e) {
        broke("did not end by itself: passed its budget of " + e.what + " at " + std::to_string(e.atMs) + " ms");
    } catch (const rd::sim::WaitsForever& e) {
        broke("waits for good on " + e.call);
    } catch (const std::exception& e) {
        broke(std::string("raised ") + e.what());
    }
    const auto& calls = d.Calls();
    auto faulted = [&](const std::string& op) { return setup.faulted.count(op) != 0; };
    auto touched = [&](const std::string& op) { return faulted(op) || setup.raced.count(op) != 0; };

    if (withTrace) {
        std::ostringstream t;
        for (const CallRecord& c : calls) t << "  " << c.atMs << " ms  " << c.name << " " << c.detail << "\n";
        out.trace = t.str();
    }
    if (ended && d.NowMs() > bound)
        broke("ended after " + std::to_string(d.NowMs()) + " ms, past its bound of " + std::to_string(bound) + " ms");

    // Nothing left held.
    if (!faulted("DestroyWindow") && !faulted("CreateMainWindow") && d.MainWindow() != 0 &&
        d.WindowExists(d.MainWindow()))
        broke("the main window was not destroyed");
    if (!faulted("CloseHandle")) {
        if (d.OpenEvents()) broke(std::to_string(d.OpenEvents()) + " events left open");
        if (d.OpenProcessHandles()) broke(std::to_string(d.OpenProcessHandles()) + " process handles left open");
        if (d.OpenMutexes()) broke(std::to_string(d.OpenMutexes()) + " mutexes left open");
    }
    if (d.LiveAutomationObjects() != 0) broke(std::to_string(d.LiveAutomationObjects()) + " automation objects left");
    if (liveAtFirstCensus != 0) broke("the server's automation object was still held at the first check");

    // A second run: nothing done at all.
    // A mutex that could not be made for another reason than another user's run does not stop it.
    const auto mutexFailure = d.faults.FailureOf("CreateMutexW", 1);
    const bool secondRun = mutexFailure ? *mutexFailure == rd::kErrorAccessDenied : global.k[5] != 0;
    if (secondRun) out.courses.push_back("second copy");
    if (ended && secondRun != (out.status == rd::kExitAlreadyRunning))
        broke("exit status " + std::to_string(out.status) + (secondRun ? " though another run holds the mutex"
                                                                       : " says another run, but none was"));
    if (secondRun) {
        for (const CallRecord& c : calls)
            if (c.name != "CreateMutexW" && c.name != "CloseHandle") {
                broke("a second copy called " + c.name);
                break;
            }
        return out;
    }

    // The folder the README promises: GetAppPath's answer, else the folder of the first running
    // Domivane.exe, else none.
    const auto processes = d.world().Processes();
    std::vector<std::wstring> folders;  // acceptable
    bool strictFolder = true;
    const std::wstring answer = d.appPathAnswers.empty() ? L"" : TextOf(d.appPathAnswers.front());
    if (!answer.empty()) {
        folders.push_back(answer);
    } else {
        out.courses.push_back("folder from the process list");
        // Read where the program reads it, or else when it could have: before its first look.
        long at = FirstIndex(calls, "EnumProcesses");
        if (at < 0) at = FirstIndex(calls, "CreateToolhelp32Snapshot");
        std::vector<const Process*> candidates;
        if (at >= 0)
            for (const Process* p : processes)
                if (ServerFileName(*p) && RunningAt(*p, static_cast<std::size_t>(at))) candidates.push_back(p);
        std::sort(candidates.begin(), candidates.end(), [](auto a, auto b) { return a->pid < b->pid; });
        strictFolder = !touched("EnumProcesses") && !touched("QueryFullProcessImageName");
        if (strictFolder) {
            std::wstring first;
            for (const Process* p : candidates)
                if (!setup.imageUnreadable.count(p->serial)) {
                    first = p->folder;
                    break;
                }
            folders.push_back(first);
        } else {
            folders.push_back(L"");
            for (const Process* p : candidates) folders.push_back(p->folder);
        }
    }

    // Starts: at most one, of that path, minimised, at normal priority.
    std::vector<StartCall> starts;
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i].name == "StartProgram")
            if (auto start = ParseStart(calls, i)) starts.push_back(*start);
    if (starts.size() > 1) broke(std::to_string(starts.size()) + " starts");
    std::wstring folder = folders.front();
    if (!starts.empty()) {
        const StartCall& st = starts.front();
        bool known = false;
        for (const std::wstring& f : folders)
            if (Narrow(f + L"\\Domivane.exe") == st.path) {
                known = true;
                folder = f;
            }
        if (!known) broke("started \"" + st.path + "\", not \"" + Narrow(folders.front() + L"\\Domivane.exe") + "\"");
        if (st.show != 2) broke("started with show code " + std::to_string(st.show));
        if (st.priority != 0x20) broke("started with priority class " + std::to_string(st.priority));
    }
    const bool folderKnown = !(strictFolder ? folder.empty() : (starts.empty() || folder.empty()));
    const std::wstring serverFolder = NormalFolder(folder);

    // Which processes are the server: its file name, of the installation folder when that is
    // known; old ones ran when the program took its first look, before shutdown.
    const long firstLook = FirstIndex(calls, "CreateToolhelp32Snapshot");
    auto isServer = [&](const Process& p) {
        return ServerFileName(p) && (!folderKnown || NormalFolder(p.folder) == serverFolder);
    };
    auto isOld = [&](const Process& p) {
        return firstLook < 0 || p.createdAtCall <= static_cast<std::size_t>(firstLook);
    };
    auto name = [](const Process& p) {
        return Narrow(p.folder + L"\\" + p.image) + " (pid " + std::to_string(p.pid) + ")";
    };

    // Known program faults, by their signature.
    auto lookFailed = [&](long at) {
        if (at < 0 || calls[static_cast<std::size_t>(at)].name != "CreateToolhelp32Snapshot") return false;
        int n = 0;
        for (long i = 0; i <= at; ++i) n += calls[static_cast<std::size_t>(i)].name == "CreateToolhelp32Snapshot";
        return d.faults.FailureOf("CreateToolhelp32Snapshot", n).has_value();
    };
    const bool strict = std::getenv("SOAK_STRICT") != nullptr && std::string(std::getenv("SOAK_STRICT")) == "1";
    auto knownFault = [&](const std::string& what) {
        out.courses.push_back("EXEMPT: " + what);
        if (strict) broke(what);
        else out.known.push_back(what);
    };
    // What the program could not tell from the old server: a process that took an old
    // server's ID after it ended, or, when the first look failed, any server that runs.
    auto excuse = [&](const Process& p) -> std::string {
        for (const Process* q : processes)
            if (q->pid == p.pid && q->serial != p.serial && isServer(*q) && isOld(*q))
                return "it had taken the ID of an old server that had ended";
        // Started while the program was still taking its first look, before shutdown: it ran
        // at shutdown, so the program rightly counts it old; the judge dates "old" by the look.
        if (isServer(p) && lookFailed(firstLook)) return "a server started during the first look, before shutdown";
        return {};
    };
    auto wrongTarget = [&](const Process& p, const std::string& what) {
        const std::string why = excuse(p);
        if (why.empty()) broke(what);
        else knownFault(what.substr(0, what.find(" (pid")) + ": " + why);
    };
    // Only the old server is asked to close or terminated.
    bool closeRequested = false;
    for (const CallRecord& c : calls) {
        if (c.name != "PostMessageA") continue;
        std::istringstream in(c.detail);
        long hwnd = 0;
        unsigned long msg = 0;
        in >> hwnd >> msg;
        if (msg != rd::kWmClose) continue;
        closeRequested = true;
        const auto& history = d.world().WindowHistory();
        const auto w = history.find(static_cast<rd::Hwnd>(hwnd));
        if (w == history.end()) continue;
        const Process& owner = *processes.at(w->second.ownerSerial);
        if (!isServer(owner) || !isOld(owner))
            wrongTarget(owner, "asked \"" + w->second.title + "\" of " + name(owner) + " to close");
    }
    bool terminated = false;
    for (const Process* p : processes) {
        if (!p->terminated) continue;
        terminated = true;
        if (!isServer(*p) || !isOld(*p)) wrongTarget(*p, "terminated " + name(*p));
    }

    // The checks, within the allowance.
    bool fellBack = false;
    const int checks = ChecksMade(calls, &fellBack);
    if (checks > allowed) broke(std::to_string(checks) + " checks, but the allowance allows " + std::to_string(allowed));

    // The end: exactly one server, or a status that says why not.
    int running = 0;
    bool oldRemains = false, freshRuns = false;
    for (const Process* p : processes) {
        if (!p->running || !ServerFileName(*p)) continue;
        if (isServer(*p)) ++running;
        const bool mayBeServer = isServer(*p) || setup.imageUnreadable.count(p->serial) != 0;
        if (mayBeServer && isOld(*p)) oldRemains = true;
        if (mayBeServer && !isOld(*p)) freshRuns = true;
    }
    const bool started = !starts.empty() && std::any_of(processes.begin(), processes.end(), [&](const Process* p) {
        return p->createdAtCall == starts.front().index + 1;
    });
    const bool listingTouched = touched("CreateToolhelp32Snapshot") || touched("QueryFullProcessImageName") ||
                                touched("OpenProcess") || touched("GetProcessTimes") ||
                                touched("ProcessIdToSessionId") || touched("GetLongPathNameW") ||
                                touched("EnumProcesses");
    // A server that someone else starts after the program's last look cannot be told from
    // the one it starts itself: no run can promise one server then.
    long lastLook = -1;
    for (std::size_t i = 0; i < calls.size() && (starts.empty() || i < starts.front().index); ++i)
        if (calls[i].name == "CreateToolhelp32Snapshot") lastLook = static_cast<long>(i);
    const bool startedAfterLastLook = std::any_of(processes.begin(), processes.end(), [&](const Process* p) {
        return isServer(*p) && p->running && static_cast<long>(p->createdAtCall) > lastLook &&
               (starts.empty() || p->createdAtCall != starts.front().index + 1);
    });
    const bool invisibleServerRuns = std::any_of(processes.begin(), processes.end(), [&](const Process* p) {
        return isServer(*p) && p->running && setup.imageUnreadable.count(p->serial) != 0 &&
               setup.unopenable.count(p->serial) != 0;
    });
    if (ended) {
        switch (out.status) {
        case rd::kExitRestarted:
            if (running > 1 && startedAfterLastLook) {
                out.courses.push_back("started from outside after the last look");
            } else if (running > 1 && !starts.empty() && lookFailed(static_cast<long>(starts.front().index) - 1)) {
                knownFault("exit status 0 with " + std::to_string(running) +
                           " servers: the last look at the process list failed, and the start followed");
            } else if (running > 1 && lookFailed(firstLook) && invisibleServerRuns) {
                // With no process list, a process is known by its image or by a handle to it;
                // one that allows neither cannot be told from nothing at all.
                knownFault("exit status 0 with " + std::to_string(running) +
                           " servers: the process list could not be had, and a server ran whose image "
                           "could not be read nor the process opened");
            } else if (running != 1) {
                broke("exit status 0 with " + std::to_string(running) + " servers running");
            }
            if (!started) broke("exit status 0 without a start");
            break;
        case rd::kExitStartFailed:
            if (starts.size() != 1 || started) broke("exit status 1, but the start did not fail");
            break;
        case rd::kExitOldServerRemains:
            if (!starts.empty()) broke("exit status 2 after a start");
            if (!listingTouched && !oldRemains) {
                // One that it could not end (its image unreadable, or in another session)
                // ended on its own after it was looked at.
                const bool endedSince = std::any_of(processes.begin(), processes.end(), [&](const Process* p) {
                    return ServerFileName(*p) && isOld(*p) && !p->running && !p->terminated;
                });
                if (endedSince)
                    knownFault("exit status 2, but no old server remains: one it could not end ended on its "
                               "own after the look that counted it");
                else
                    broke("exit status 2, but no old server remains");
            }
            break;
        case rd::kExitServerRunningAgain:
            if (!starts.empty()) broke("exit status 4 after a start");
            if (!listingTouched && !freshRuns) broke("exit status 4, but no new server runs");
            break;
        default:
            broke("exit status " + std::to_string(out.status));
        }
    }

    // The course, for the figures.
    if (ended) {
        static const char* const kStatus[] = {"restarted", "start failed", "old server remains: not started",
                                              "second copy", "running again: not started", "internal error"};
        if (out.status >= 0 && out.status <= 5) out.courses.push_back(kStatus[out.status]);
    }
    if (FirstIndex(calls, "GetDesktopWindow") >= 0) out.courses.push_back("escalated");
    if (closeRequested) out.courses.push_back("asked to close");
    if (terminated) out.courses.push_back("terminated");
    if (fellBack) out.courses.push_back("fell back to the process list");
    for (const CallRecord& c : calls)
        if (c.name == "abandoned") {
            out.courses.push_back(c.detail.rfind("wmi.", 0) == 0 ? "census timed out" : "server call abandoned");
            break;
        }
    if (allowed >= 300) out.courses.push_back("allowance of minutes");
    if (allowed == 0) out.courses.push_back("allowance of no check");
    if (setup.externalStart) out.courses.push_back("server started from outside");
    if (d.faults.classNotRegistered) out.courses.push_back("class not registered");
    return out;
}

Scenario Shrink(const Scenario& failing, int* runs) {
    return Shrink(failing, [](const Scenario& s) { return !Run(s).broken.empty(); }, runs);
}

Scenario Shrink(const Scenario& failing, const std::function<bool(const Scenario&)>& fails, int* runs) {
    Scenario best = failing;
    int made = 0;
    auto stillFails = [&](const Scenario& s) {
        ++made;
        return fails(s);
    };
    for (bool progress = true; progress && made < 2000;) {
        progress = false;
        for (std::size_t i = 1; i < best.choices.size() && !progress; ++i) {
            Scenario fewer = best;
            fewer.choices.erase(fewer.choices.begin() + static_cast<long>(i));
            if (stillFails(fewer)) best = fewer, progress = true;
        }
        for (std::size_t i = 0; i < best.choices.size() && !progress; ++i)
            for (std::size_t j = 0; j < best.choices[i].k.size() && !progress; ++j) {
                if (best.choices[i].k[j] == 0) continue;
                Scenario plainer = best;
                plainer.choices[i].k[j] = 0;
                if (stillFails(plainer)) best = plainer, progress = true;
            }
    }
    if (runs != nullptr) *runs = made;
    return best;
}

void Tally::Add(const Outcome& outcome) {
    ++seeds;
    ++statuses[outcome.status];
    for (const std::string& c : outcome.courses) ++courses[c];
}

void Tally::Merge(const Tally& other) {
    seeds += other.seeds;
    for (const auto& [k, v] : other.courses) courses[k] += v;
    for (const auto& [k, v] : other.statuses) statuses[k] += v;
}

std::string Tally::Format() const {
    std::ostringstream out;
    out << "courses over " << seeds << " seeds:\n";
    for (const auto& [k, v] : courses) out << "  " << k << ": " << v << "\n";
    out << "exit statuses:";
    for (const auto& [k, v] : statuses) out << " " << k << "=" << v;
    out << "\n";
    return out.str();
}

}  // namespace soak
