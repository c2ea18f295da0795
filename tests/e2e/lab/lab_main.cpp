// Sets up, runs and tears down one restart of the test server for scripts/restart.sh:
//   DomivaneLab setup [behaviour]                 install, register and start the server (show code 1)
//   DomivaneLab run [--trace FILE] EXE [ARGS...]  run RestartDomivane.exe against it and print the
//                                                 timeline of what the server and the system recorded
//   DomivaneLab teardown                          end every server, unregister, remove C:\Program.exe
// Run with WINEDEBUG=+timestamp,+pid,+wbemdisp,+debugstr and its stderr in FILE, Wine's trace
// holds one line per census query the program makes: that is where the checks are counted.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lab.h"

namespace {

using e2e::Lab;
using e2e::Process;

constexpr DWORD kNewServerTimeoutMs = 30000;
// The exit code that a process reports while it runs; a terminated server carries it for good.
constexpr DWORD kStillActive = 259;
constexpr char kClockMark[] = "domivane-lab clock ";
// What the program gives its calls to the server together.
constexpr unsigned long kServerCallLimitMs = 30000;

int Setup(const Lab& lab, const std::string& behaviour) {
    Lab::TerminateServers();
    if (!lab.PlantProgramExe()) std::printf("warning: could not plant C:\\Program.exe\n");
    if (!lab.Install() || !lab.Register() || !lab.SetBehaviour(behaviour)) {
        std::printf("could not install the server into %s\n", e2e::ToUtf8(Lab::kFolder).c_str());
        return 1;
    }
    const Process server = lab.StartServer(SW_SHOWNORMAL);
    if (!server || !lab.ServerEvents().Has("ready", server.pid())) {
        std::printf("the server did not come up\n");
        return 1;
    }
    std::printf("server running: pid %lu, folder %s, behaviour %s\n", static_cast<unsigned long>(server.pid()),
                e2e::ToUtf8(Lab::kFolder).c_str(), behaviour.c_str());
    return 0;
}

// What Wine's trace says about one run: the times of the census queries of one process, in
// milliseconds of system time.
struct CensusTrace {
    bool read = false;  // the trace was there and carried the clock mark
    std::vector<unsigned long long> queries;
};

// "  12.345:011c:0120:trace:..." with +timestamp,+pid: the tick count in milliseconds and the
// process ID; false for a line without that prefix.
bool TracePrefix(const std::string& line, unsigned long long& ticks, DWORD& pid) {
    const char* p = line.c_str();
    while (*p == ' ') ++p;
    char* end = nullptr;
    const unsigned long long seconds = std::strtoull(p, &end, 10);
    if (end == p || *end != '.') return false;
    p = end + 1;
    const unsigned long long millis = std::strtoull(p, &end, 10);
    if (end != p + 3 || *end != ':') return false;
    p = end + 1;
    pid = static_cast<DWORD>(std::strtoul(p, &end, 16));
    if (end == p || *end != ':') return false;
    ticks = seconds * 1000 + millis;
    return true;
}

// The trace stamps lines with the tick count; the clock mark, written with the system time in
// it, ties that count to the system time of the server's log.
CensusTrace ReadCensusTrace(const std::wstring& file, DWORD restartPid) {
    CensusTrace trace;
    const std::string text = e2e::ReadWholeFile(file);
    bool anchored = false;
    long long offset = 0;
    std::vector<unsigned long long> ticks;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        unsigned long long t = 0;
        DWORD pid = 0;
        if (!TracePrefix(line, t, pid)) continue;
        const size_t mark = line.find(kClockMark);
        if (mark != std::string::npos && !anchored) {
            const unsigned long long system = std::strtoull(line.c_str() + mark + sizeof kClockMark - 1, nullptr, 10);
            offset = static_cast<long long>(system) - static_cast<long long>(t);
            anchored = true;
        } else if (pid == restartPid && line.find(":wbemdisp:") != std::string::npos &&
                   line.find("ExecQuery") != std::string::npos && line.find("Win32_Process") != std::string::npos) {
            ticks.push_back(t);
        }
    }
    if (!anchored) return trace;
    trace.read = true;
    for (unsigned long long t : ticks)
        trace.queries.push_back(static_cast<unsigned long long>(static_cast<long long>(t) + offset));
    return trace;
}

struct Event {
    unsigned long long t;
    std::string text;
    bool check = false;
};

std::string Seconds(long long ms) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%+.2f s", static_cast<double>(ms) / 1000.0);
    return buffer;
}

const char* ShowName(unsigned show) {
    switch (show) {
    case SW_HIDE: return "hidden";
    case SW_SHOWNORMAL: return "shown normally";
    case SW_SHOWMINIMIZED: return "minimised";
    case SW_SHOWMAXIMIZED: return "maximised";
    case SW_SHOWMINNOACTIVE: return "minimised, not activated";
    default: return "other";
    }
}

// How the old server's window was shown, for its line of the timeline.
std::string WindowText(const e2e::ServerStart& start) {
    if (start.behaviour.find(L"nowindow") != std::wstring::npos) return ", without a window";
    return ", window " + std::string(ShowName(start.show)) + " (show code " + std::to_string(start.show) + ")";
}

// What became of a server that ran before the restart.
enum class Fate { Running, Exited, Terminated, Ended };

Fate FateOf(const Process& server, const e2e::Events& events) {
    if (server.Running()) return Fate::Running;
    if (events.Has("exit", server.pid())) return Fate::Exited;
    return server.ExitCode() == kStillActive ? Fate::Terminated : Fate::Ended;
}

std::string Pid(DWORD pid) { return std::to_string(static_cast<unsigned long>(pid)); }

// Prints the events in time order, relative to zero, those of unknown time (0) last; runs of
// checks with nothing else between them share one line.
void PrintTimeline(std::vector<Event> events, unsigned long long zero) {
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        return (a.t == 0 ? ~0ull : a.t) < (b.t == 0 ? ~0ull : b.t);
    });
    int checkNumber = 0;
    for (size_t i = 0; i < events.size();) {
        const long long at = static_cast<long long>(events[i].t) - static_cast<long long>(zero);
        if (!events[i].check) {
            std::printf("  %9s  %s\n", events[i].t == 0 ? "n/a" : Seconds(at).c_str(), events[i].text.c_str());
            ++i;
            continue;
        }
        size_t last = i;
        while (last + 1 < events.size() && events[last + 1].check) ++last;
        const int first = checkNumber + 1;
        checkNumber += static_cast<int>(last - i + 1);
        if (last == i) {
            std::printf("  %9s  check %d: is a domivane.exe still running? (WMI query)\n", Seconds(at).c_str(), first);
        } else {
            const long long lastAt = static_cast<long long>(events[last].t) - static_cast<long long>(zero);
            std::printf("  %9s  checks %d to %d: is a domivane.exe still running? (WMI queries, the last at %s)\n",
                        Seconds(at).c_str(), first, checkNumber, Seconds(lastAt).c_str());
        }
        i = last + 1;
    }
}

std::string JoinArguments(int argc, char** argv, int from) {
    std::string text;
    for (int i = from; i < argc; ++i) {
        if (i > from) text += ' ';
        text += argv[i];
    }
    return text;
}

int Run(const Lab& lab, const std::wstring& restartExe, const std::string& arguments, const std::wstring& traceFile) {
    const e2e::Events before = lab.ServerEvents();
    std::vector<Process> old;
    for (DWORD pid : e2e::ProcessesNamed(Lab::kServerImage)) old.push_back(Process::Open(pid));

    // Ties Wine's tick-stamped trace to the system time (see ReadCensusTrace).
    const std::string mark = kClockMark + std::to_string(e2e::SystemTimeMs());
    ::OutputDebugStringA(mark.c_str());
    const unsigned long long launched = e2e::SystemTimeMs();
    const Process restart = Process::Start(restartExe, e2e::FromUtf8(arguments), SW_SHOWNORMAL, L"");
    if (!restart) {
        std::printf("could not start %s (error %lu)\n", e2e::ToUtf8(restartExe).c_str(), ::GetLastError());
        return 1;
    }
    restart.WaitExit(INFINITE);
    const Process::Times restartTimes = restart.ProcessTimes();
    const unsigned long long zero = restartTimes.created != 0 ? restartTimes.created : launched;

    const e2e::Events events =
        Lab::ServerEventsOnceStarted(e2e::ProcessesNamed(Lab::kServerImage), kNewServerTimeoutMs);
    const CensusTrace census = traceFile.empty() ? CensusTrace{} : ReadCensusTrace(traceFile, restart.pid());

    std::vector<Event> timeline;
    timeline.push_back({zero, "RestartDomivane.exe started: pid " + Pid(restart.pid()) +
                                  (arguments.empty() ? ", no argument" : ", argument \"" + arguments + "\"")});
    std::vector<DWORD> oldPids;
    std::vector<Fate> fates;
    for (const Process& server : old) {
        const DWORD pid = server.pid();
        oldPids.push_back(pid);
        const e2e::ServerStart* start = before.StartOf(pid);
        const unsigned long long created = server.ProcessTimes().created;
        if (created != 0 || start != nullptr) {
            timeline.push_back({created != 0 ? created : events.TimeOf("start", pid),
                                "old server running: pid " + Pid(pid) + (start ? WindowText(*start) : "")});
        }
        std::vector<unsigned long long> rejected;
        for (const e2e::LogLine& l : events.lines)
            if (l.kind == "rejected" && l.pid == pid) rejected.push_back(l.t);
        if (!rejected.empty()) {
            const std::string count = std::to_string(rejected.size());
            timeline.push_back({rejected.front(), rejected.size() == 1
                                                      ? "the busy server turns a call away"
                                                      : "the busy server turns " + count + " calls away (the last at " +
                                                            Seconds(static_cast<long long>(rejected.back()) -
                                                                    static_cast<long long>(zero)) +
                                                            ")"});
        }
        if (const auto t = events.TimeOf("getapppath", pid))
            timeline.push_back({t, "the server is asked for its folder (GetAppPath)"});
        if (const auto t = events.TimeOf("shutdown", pid))
            timeline.push_back({t, "the server is asked to shut down (shutdown)"});
        if (const auto t = events.TimeOf("wmclose", pid))
            timeline.push_back({t, "close request (WM_CLOSE) reaches the server's window"});
        const Fate fate = FateOf(server, events);
        fates.push_back(fate);
        const unsigned long long ended = server.ProcessTimes().exited;
        switch (fate) {
        case Fate::Exited:
            timeline.push_back({ended, "old server pid " + Pid(pid) + " has exited by itself (exit code " +
                                           std::to_string(server.ExitCode()) + ")"});
            break;
        case Fate::Terminated:
            timeline.push_back({ended, "termination: old server pid " + Pid(pid) +
                                           " ended from outside, exit code 259 (the still-active code)"});
            break;
        case Fate::Ended:
            timeline.push_back({ended, "old server pid " + Pid(pid) + " ended without exiting itself (exit code " +
                                           std::to_string(server.ExitCode()) + ")"});
            break;
        case Fate::Running: break;
        }
    }
    for (unsigned long long t : census.queries) timeline.push_back({t, "", true});

    std::vector<const e2e::ServerStart*> fresh;
    for (const e2e::ServerStart& s : events.starts) {
        if (std::find(oldPids.begin(), oldPids.end(), s.pid) != oldPids.end()) continue;
        const unsigned long long created = Process::Open(s.pid).ProcessTimes().created;
        std::string text = s.StartedByCom() ? "COM starts a server for the program: pid " + Pid(s.pid)
                                            : "new server started: pid " + Pid(s.pid) + ", window " + ShowName(s.show) +
                                                  " (show code " + std::to_string(s.show) + "), from " +
                                                  e2e::ToUtf8(e2e::FolderOf(s.exe));
        timeline.push_back({created != 0 ? created : events.TimeOf("start", s.pid), text});
        if (!s.StartedByCom()) fresh.push_back(&s);
    }
    if (restartTimes.exited != 0) timeline.push_back({restartTimes.exited, "RestartDomivane.exe has ended by itself"});

    std::printf("  Seconds from the start of RestartDomivane.exe:\n");
    PrintTimeline(timeline, zero);

    // The verdict: the one path this behaviour calls for, and one new server, minimised.
    std::vector<std::string> problems;
    bool closeAsked = false;
    for (DWORD pid : oldPids) closeAsked = closeAsked || events.Has("wmclose", pid);
    const auto all = [&](Fate wanted) {
        return !fates.empty() && std::all_of(fates.begin(), fates.end(), [&](Fate f) { return f == wanted; });
    };
    if (std::find(fates.begin(), fates.end(), Fate::Running) != fates.end())
        problems.push_back("the old server still runs");
    if (fresh.size() != 1) problems.push_back(std::to_string(fresh.size()) + " new servers were started, not 1");
    for (const e2e::ServerStart* s : fresh) {
        if (s->show != SW_SHOWMINIMIZED)
            problems.push_back("the new server's show code is " + std::to_string(s->show) + ", not 2");
        if (!e2e::SamePath(e2e::FolderOf(s->exe), Lab::kFolder))
            problems.push_back("the new server ran from elsewhere");
        if (!Process::Open(s->pid).Running()) problems.push_back("the new server did not stay up");
    }
    if (lab.ProgramExeRan()) problems.push_back("C:\\Program.exe ran");
    if (restart.ExitCode() != 0)
        problems.push_back("RestartDomivane.exe exited with code " + std::to_string(restart.ExitCode()) + ", not 0");

    // The mode alone, without a "nowindow" or "busy <ms>" after it.
    std::string behaviour = before.starts.empty() ? "" : e2e::ToUtf8(before.starts.front().behaviour);
    const size_t busy = behaviour.find(" busy ");
    const unsigned long busyMs = busy == std::string::npos ? 0 : std::strtoul(behaviour.c_str() + busy + 6, nullptr, 10);
    behaviour = behaviour.substr(0, behaviour.find(' '));
    // Busy past the program's 30 s for its calls, an orderly server never hears shutdown.
    if (behaviour == "orderly" && busyMs >= kServerCallLimitMs) behaviour = "close";
    std::string path;
    if (all(Fate::Exited) && !closeAsked) {
        path = "by an orderly exit (no close request, no termination)";
        if (behaviour == "close" || behaviour == "stubborn")
            problems.push_back("a server that ignores shutdown exited");
    } else if (all(Fate::Exited)) {
        path = "after a close request (the server then exited by itself; no termination)";
        if (behaviour == "orderly") problems.push_back("an orderly server was asked to close");
        if (behaviour == "stubborn") problems.push_back("a server that ignores close requests exited");
    } else if (all(Fate::Terminated)) {
        path = closeAsked ? "by forced termination (shutdown and the close request went unanswered)"
                          : "by forced termination (shutdown went unanswered, no window was asked to close)";
        if (behaviour == "orderly" || behaviour == "close")
            problems.push_back("a server that would exit was terminated");
    } else {
        path = old.empty() ? "with no server running beforehand" : "by mixed means";
    }

    if (census.read) {
        std::printf("  Checks made: %zu (WMI queries for domivane.exe, counted in Wine's trace)\n",
                    census.queries.size());
    } else {
        std::printf("  Checks made: n/a (no Wine trace of the WMI queries)\n");
    }
    std::string pids = "old pid";
    for (DWORD pid : oldPids) pids.append(" ").append(Pid(pid));
    if (problems.empty()) {
        std::printf("  Verdict: OK, restarted %s: %s gone, new pid %lu runs minimised (show code 2).\n", path.c_str(),
                    pids.c_str(), static_cast<unsigned long>(fresh.front()->pid));
        return 0;
    }
    std::printf("  Verdict: NOT as expected, restarted %s:", path.c_str());
    for (size_t i = 0; i < problems.size(); ++i) std::printf("%s %s", i == 0 ? "" : ";", problems[i].c_str());
    std::printf(".\n");
    return 1;
}

int Teardown(const Lab& lab) {
    Lab::TerminateLeftovers();
    lab.Unregister();
    lab.RemoveProgramExe();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    const Lab lab(e2e::FolderOf(e2e::ModulePath()));
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "setup") {
        const std::string behaviour = JoinArguments(argc, argv, 2);
        return Setup(lab, behaviour.empty() ? "orderly" : behaviour);
    }
    if (command == "run") {
        int i = 2;
        std::wstring trace;
        if (i + 1 < argc && std::string(argv[i]) == "--trace") {
            trace = e2e::FromUtf8(argv[i + 1]);
            i += 2;
        }
        if (i < argc) return Run(lab, e2e::FromUtf8(argv[i]), JoinArguments(argc, argv, i + 1), trace);
    }
    if (command == "teardown") return Teardown(lab);
    std::printf(
        "usage: DomivaneLab setup [orderly|close|stubborn|late <ms>|hang] [nowindow] [busy <ms>]\n"
        "       DomivaneLab run [--trace FILE] RestartDomivane.exe [minutes]\n"
        "       DomivaneLab teardown\n");
    return 2;
}
