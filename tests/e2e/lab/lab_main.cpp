// Sets up, runs and tears down one restart of the test server for scripts/restart.sh:
//   DomivaneLab [--folder DIR] setup [OPTIONS] [behaviour]
//       install, register and start the server (show code 1); the options change that setting:
//       --unregistered, --not-running, --decoy above|below (another program's window, titled
//       --decoy-title TEXT, of window class --decoy-class TEXT), --backup (a Domivane.exe of
//       another folder, with a window; --backup-first starts it before the server), --twice (a
//       second instance of the server from its folder), --decimal SEP (the user's decimal
//       separator)
//   DomivaneLab [--folder DIR] run [--trace FILE] [--give-up-after S] [--command-line TEXT]
//                                  [--program-folder DIR] EXE [ARGS...]
//       run RestartDomivane.exe against it and print the timeline of what the server and the
//       system recorded; the arguments are joined by blanks into the one argument text, or
//       --command-line gives the whole command line as written, program name and all; a run
//       still going after S seconds is shown as far as it came and then ended; the program is
//       copied into the program folder and run from there
//   DomivaneLab [--folder DIR] teardown
//       end every server and decoy, unregister, remove C:\Program.exe, reset the separator
// DIR is the server's installation folder ("C:\Program Files\Domivane Test" by default); give
// the same one to all three.
// Run with WINEDEBUG=+timestamp,+pid,+wbemdisp,+debugstr and its stderr in FILE, Wine's trace
// holds one line per census query the program makes: that is where the checks are counted.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "../common/fixture_ids.h"
#include "lab.h"
#include "promised_codes.h"

namespace {

using e2e::Lab;
using e2e::Process;

constexpr DWORD kNewServerTimeoutMs = 30000;
// The exit code that a process reports while it runs; a terminated server carries it for good.
constexpr DWORD kStillActive = 259;
constexpr char kClockMark[] = "domivane-lab clock ";
// What the program gives its calls to the server together.
constexpr unsigned long kServerCallLimitMs = 30000;

// What the setup changes from the usual: a registered server running from its folder.
struct SetupOptions {
    bool registered = true;
    bool running = true;
    std::wstring decoy;  // empty, "above" or "below" the server's window
    std::wstring decoyTitle = e2e::kDecoyTitle;
    std::wstring decoyClass = e2e::kDecoyClass;
    bool backup = false;
    bool backupFirst = false;  // the copy starts before the server, not after it
    bool twice = false;    // a second instance of the server runs from the same folder
    std::wstring decimal;  // empty: the prefix's own
};

std::string Utf8(const std::wstring& text) { return e2e::ToUtf8(text); }

bool StartDecoy(const Lab& lab, const SetupOptions& options) {
    const Process decoy = lab.StartDecoy(options.decoyTitle, options.decoyClass);
    if (!decoy || !lab.DecoyEvents().Has("ready", decoy.pid())) {
        std::printf("the decoy did not come up\n");
        return false;
    }
    std::printf("decoy running: DomivaneDecoy.exe pid %lu, window \"%s\" of class %s, %s the server's\n",
                static_cast<unsigned long>(decoy.pid()), Utf8(options.decoyTitle).c_str(),
                Utf8(options.decoyClass).c_str(), Utf8(options.decoy).c_str());
    return true;
}

bool StartBackup(const Lab& lab) {
    const Process copy = lab.StartBackupCopy();
    if (!copy || !lab.BackupEvents().Has("ready", copy.pid())) {
        std::printf("the copy in %s did not come up\n", Utf8(Lab::kBackupFolder).c_str());
        return false;
    }
    std::printf("copy running: %s pid %lu, window \"%s\", which ignores close requests\n",
                Utf8(Lab::BackupPath()).c_str(), static_cast<unsigned long>(copy.pid()),
                Utf8(e2e::kBackupTitle).c_str());
    return true;
}

int Setup(const Lab& lab, const SetupOptions& options, const std::string& behaviour) {
    Lab::TerminateLeftovers();
    if (!lab.PlantProgramExe()) std::printf("warning: could not plant C:\\Program.exe\n");
    if (!lab.Install() || !(options.registered ? lab.Register() : lab.Unregister()) || !lab.SetBehaviour(behaviour)) {
        std::printf("could not install the server into %s\n", Utf8(lab.Folder()).c_str());
        return 1;
    }
    if (!options.decimal.empty() && !Lab::SetDecimalSeparator(options.decimal)) {
        std::printf("could not set the decimal separator\n");
        return 1;
    }
    std::printf("server installed: folder %s, %s; the user's decimal separator is \"%s\"\n",
                Utf8(lab.Folder()).c_str(), Lab::Registered() ? "class registered" : "class not registered",
                Utf8(Lab::DecimalSeparator()).c_str());
    // Without a window manager the window shown last is on top.
    if (options.decoy == L"below" && !StartDecoy(lab, options)) return 1;
    if (options.backup && options.backupFirst && !StartBackup(lab)) return 1;
    if (options.running) {
        const Process server = lab.StartServer(SW_SHOWNORMAL);
        if (!server || !lab.ServerEvents().Has("ready", server.pid())) {
            std::printf("the server did not come up\n");
            return 1;
        }
        std::printf("server running: pid %lu, behaviour %s\n", static_cast<unsigned long>(server.pid()),
                    behaviour.c_str());
        if (options.twice) {
            // Its class is taken already: the second one registers nothing, but runs.
            const Process second = lab.StartServer(SW_SHOWNORMAL);
            if (!second || !second.Running()) {
                std::printf("the second instance did not come up\n");
                return 1;
            }
            std::printf("second instance running: pid %lu\n", static_cast<unsigned long>(second.pid()));
        }
    } else {
        std::printf("no server running\n");
    }
    if (options.decoy == L"above" && !StartDecoy(lab, options)) return 1;
    if (options.backup && !options.backupFirst && !StartBackup(lab)) return 1;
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

std::wstring JoinArguments(const std::vector<std::wstring>& words, size_t from) {
    std::wstring text;
    for (size_t i = from; i < words.size(); ++i) {
        if (i > from) text += L' ';
        text += words[i];
    }
    return text;
}

// The argument text as the timeline shows it: control characters escaped, a long text cut short.
std::string Shown(const std::wstring& text) {
    constexpr size_t kShownLength = 60;
    std::wstring shown;
    for (size_t i = 0; i < text.size() && i < kShownLength; ++i) {
        const wchar_t c = text[i];
        if (c == L'\t') {
            shown += L"\\t";
        } else if (c == L'\n') {
            shown += L"\\n";
        } else if (c == L'\r') {
            shown += L"\\r";
        } else {
            shown += c;
        }
    }
    std::string out = "\"" + Utf8(shown) + "\"";
    if (text.size() > kShownLength) out += "... (" + std::to_string(text.size()) + " characters)";
    return out;
}

// A program of the desktop that the restart must leave alone: running before and after, and
// never asked to close.
struct Bystander {
    Process process;
    std::string name;
    e2e::Events (Lab::*events)() const;
};

std::vector<Bystander> Bystanders(const Lab& lab) {
    std::vector<Bystander> found;
    for (DWORD pid : e2e::ProcessesNamed(L"DomivaneDecoy.exe"))
        found.push_back({Process::Open(pid), "decoy window program DomivaneDecoy.exe", &Lab::DecoyEvents});
    for (DWORD pid : e2e::ProcessesNamed(Lab::kServerImage)) {
        if (!lab.RunsInstalledServer(pid))
            found.push_back({Process::Open(pid), "copy " + Utf8(e2e::ImagePath(pid)), &Lab::BackupEvents});
    }
    return found;
}

const char* ExitMeaning(DWORD code) {
    switch (code) {
    case promised::kRestarted: return "restarted";
    case promised::kStartFailed: return "the start failed";
    case promised::kOldServerRemains: return "an old instance could not be ended";
    case promised::kAlreadyRunning: return "another copy was running";
    case promised::kRunningAgain: return "a server was running again before the start";
    case promised::kInternalError: return "the program failed";
    default: return "not one of the program's codes";
    }
}

// The folder that GetAppPath gave, as the server logged it.
std::string FolderField(const std::wstring& log, DWORD pid) {
    const std::string text = e2e::ReadWholeFile(log);
    const std::string line = "getapppath pid=" + std::to_string(static_cast<unsigned long>(pid)) + " ";
    const size_t at = text.find(line);
    if (at == std::string::npos) return {};
    const size_t field = text.find(" folder=", at);
    const size_t end = text.find('\n', at);
    if (field == std::string::npos || field > end) return {};
    return text.substr(field + 8, end - field - 8);
}

struct RunRequest {
    std::wstring restartExe;
    std::wstring arguments;                  // the argument text, after the quoted program name
    std::optional<std::wstring> commandLine;  // or the whole command line, as written
    std::wstring traceFile;
    DWORD giveUpMs = INFINITE;
    std::wstring programFolder;  // where the program is copied to and run from; empty: where it is
};

int Run(const Lab& lab, const RunRequest& request) {
    const e2e::Events before = lab.ServerEvents();
    std::vector<Process> old;
    for (DWORD pid : e2e::ProcessesNamed(Lab::kServerImage)) {
        if (lab.RunsInstalledServer(pid)) old.push_back(Process::Open(pid));
    }
    const std::vector<Bystander> bystanders = Bystanders(lab);
    const bool registered = Lab::Registered();

    // Ties Wine's tick-stamped trace to the system time (see ReadCensusTrace).
    const std::string mark = kClockMark + std::to_string(e2e::SystemTimeMs());
    ::OutputDebugStringA(mark.c_str());
    const unsigned long long launched = e2e::SystemTimeMs();
    const Process restart =
        request.commandLine
            ? Process::StartCommandLine(request.restartExe, *request.commandLine, SW_SHOWNORMAL, L"")
            : Process::Start(request.restartExe, request.arguments, SW_SHOWNORMAL, L"");
    if (!restart) {
        std::printf("could not start %s (error %lu)\n", Utf8(request.restartExe).c_str(), ::GetLastError());
        return 1;
    }
    const bool stopped = !restart.WaitExit(request.giveUpMs);
    if (stopped) restart.Terminate();
    const Process::Times restartTimes = restart.ProcessTimes();
    const unsigned long long zero = restartTimes.created != 0 ? restartTimes.created : launched;

    // A copy of another folder logs elsewhere: only the installation folder's are waited for.
    std::vector<DWORD> installed;
    for (DWORD pid : e2e::ProcessesNamed(Lab::kServerImage)) {
        if (lab.RunsInstalledServer(pid)) installed.push_back(pid);
    }
    const e2e::Events events = lab.ServerEventsOnceStarted(installed, kNewServerTimeoutMs);
    const CensusTrace census = request.traceFile.empty() ? CensusTrace{} : ReadCensusTrace(request.traceFile, restart.pid());

    std::vector<Event> timeline;
    const std::string given = request.commandLine ? "command line " + Shown(*request.commandLine)
                              : request.arguments.empty() ? "no argument"
                                                          : "argument " + Shown(request.arguments);
    timeline.push_back({zero, "RestartDomivane.exe started: pid " + Pid(restart.pid()) + ", " + given});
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
        if (const auto t = events.TimeOf("getapppath", pid)) {
            const std::string folder = FolderField(lab.EventsPath(), pid);
            timeline.push_back({t, "the server is asked for its folder (GetAppPath)" +
                                       (folder.empty() ? std::string() : ": " + folder)});
        }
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
                                                  Utf8(e2e::FolderOf(s.exe));
        timeline.push_back({created != 0 ? created : events.TimeOf("start", s.pid), text});
        if (!s.StartedByCom()) fresh.push_back(&s);
    }
    if (stopped) {
        timeline.push_back({restartTimes.exited, "RestartDomivane.exe still runs: the lab ends it"});
    } else if (restartTimes.exited != 0) {
        timeline.push_back({restartTimes.exited, "RestartDomivane.exe has ended by itself"});
    }

    std::printf("  Seconds from the start of RestartDomivane.exe:\n");
    PrintTimeline(timeline, zero);

    // The verdict: the one path this behaviour calls for, and one new server, minimised; with
    // neither a server nor its class, no start and code 1.
    // With the class unregistered no server tells its folder, and a copy of another folder
    // beside it leaves which runs the server untold: nothing is touched, code 2.
    const bool untold = !registered && !old.empty() &&
                        std::any_of(bystanders.begin(), bystanders.end(),
                                    [](const Bystander& b) { return b.events == &Lab::BackupEvents; });
    const bool startable = (!old.empty() || registered) && !untold;
    std::vector<std::string> problems;
    bool closeAsked = false;
    bool shutdownAsked = false;
    for (DWORD pid : oldPids) closeAsked = closeAsked || events.Has("wmclose", pid);
    for (DWORD pid : oldPids) shutdownAsked = shutdownAsked || events.Has("shutdown", pid);
    bool closeAskedLate = false;  // more than a second after that server heard shutdown
    for (DWORD pid : oldPids) {
        const unsigned long long shutdown = events.TimeOf("shutdown", pid), close = events.TimeOf("wmclose", pid);
        closeAskedLate = closeAskedLate || (shutdown != 0 && close > shutdown + 1000);
    }
    const auto all = [&](Fate wanted) {
        return !fates.empty() && std::all_of(fates.begin(), fates.end(), [&](Fate f) { return f == wanted; });
    };
    if (untold) {
        if (!all(Fate::Running)) problems.push_back("an old server was ended");
        if (shutdownAsked) problems.push_back("an old server was told to shut down");
        if (closeAsked) problems.push_back("an old server was asked to close");
    } else if (std::find(fates.begin(), fates.end(), Fate::Running) != fates.end()) {
        problems.push_back("the old server still runs");
    }
    const size_t wanted = startable ? 1 : 0;
    if (fresh.size() != wanted)
        problems.push_back(std::to_string(fresh.size()) + " new servers were started, not " + std::to_string(wanted));
    for (const e2e::ServerStart* s : fresh) {
        if (s->show != SW_SHOWMINIMIZED)
            problems.push_back("the new server's show code is " + std::to_string(s->show) + ", not 2");
        if (!e2e::SamePath(e2e::FolderOf(s->exe), lab.Folder()) &&
            !e2e::SamePath(L"\\\\?\\" + e2e::FolderOf(s->exe), lab.Folder()))
            problems.push_back("the new server ran from elsewhere");
        if (!Process::Open(s->pid).Running()) problems.push_back("the new server did not stay up");
    }
    // A Domivane.exe that neither ran before nor logged its start in the installation folder.
    for (DWORD pid : e2e::ProcessesNamed(Lab::kServerImage)) {
        const bool known = std::find(oldPids.begin(), oldPids.end(), pid) != oldPids.end() ||
                           events.StartOf(pid) != nullptr ||
                           std::any_of(bystanders.begin(), bystanders.end(),
                                       [pid](const Bystander& b) { return b.process.pid() == pid; });
        if (!known) problems.push_back("a Domivane.exe runs from " + Utf8(e2e::ImagePath(pid)));
    }
    for (const Bystander& b : bystanders) {
        const bool asked = (lab.*b.events)().Has("wmclose", b.process.pid());
        const bool running = b.process.Running();
        std::printf("  Other program: %s pid %lu %s, %s\n", b.name.c_str(), static_cast<unsigned long>(b.process.pid()),
                    running ? "still runs" : "has ended", asked ? "was asked to close" : "never asked to close");
        if (asked) problems.push_back("the " + b.name + " was asked to close");
        if (!running) problems.push_back("the " + b.name + " was ended");
    }
    if (lab.ProgramExeRan()) problems.push_back("C:\\Program.exe ran");
    const DWORD wantedCode = untold      ? promised::kOldServerRemains
                             : startable ? promised::kRestarted
                                         : promised::kStartFailed;
    if (!stopped) {
        std::printf("  Exit code: %lu (%s)\n", static_cast<unsigned long>(restart.ExitCode()),
                    ExitMeaning(restart.ExitCode()));
        if (restart.ExitCode() != wantedCode)
            problems.push_back("RestartDomivane.exe exited with code " + std::to_string(restart.ExitCode()) + ", not " +
                               std::to_string(wantedCode));
    }

    // The mode alone, without a "nowindow" or "busy <ms>" after it.
    std::string behaviour = before.starts.empty() ? "" : Utf8(before.starts.front().behaviour);
    const size_t busy = behaviour.find(" busy ");
    const unsigned long busyMs = busy == std::string::npos ? 0 : std::strtoul(behaviour.c_str() + busy + 6, nullptr, 10);
    behaviour = behaviour.substr(0, behaviour.find(' '));
    // Busy past the program's 30 s for its calls, an orderly server never hears shutdown.
    if (behaviour == "orderly" && busyMs >= kServerCallLimitMs) behaviour = "close";
    std::string path;
    if (untold) {
        path = "nothing (which Domivane.exe is the server could not be told)";
    } else if (all(Fate::Exited) && !closeAsked) {
        path = "by an orderly exit (no close request, no termination)";
        if (behaviour == "close" || behaviour == "stubborn")
            problems.push_back("a server that ignores shutdown exited");
    } else if (all(Fate::Exited)) {
        path = "after a close request (the server then exited by itself; no termination)";
        // An orderly server leaves 0.2 s after it hears shutdown: a close request is owed to it
        // where it never heard it (the class unregistered, busy) or where the allowance gave no
        // check, which then comes right after shutdown.
        if (behaviour == "orderly" && shutdownAsked && closeAskedLate)
            problems.push_back("an orderly server was asked to close well after shutdown");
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
    if (stopped) {
        std::printf("  Verdict: none, RestartDomivane.exe still ran after %lu s and was ended by the lab%s.\n",
                    static_cast<unsigned long>(request.giveUpMs / 1000),
                    closeAsked ? "" : " before any close request");
        return 3;
    }
    std::string pids = "old pid";
    for (DWORD pid : oldPids) pids.append(" ").append(Pid(pid));
    if (problems.empty()) {
        if (untold) {
            std::printf("  Verdict: OK, no folder from the server and Domivane.exe in two folders: %s still runs, "
                        "nothing touched, code 2.\n",
                        pids.c_str());
        } else if (!startable) {
            std::printf("  Verdict: OK, no server and no registered class: nothing started, code 1.\n");
        } else {
            std::printf("  Verdict: OK, restarted %s: %s gone, new pid %lu runs minimised (show code 2).\n",
                        path.c_str(), pids.c_str(), static_cast<unsigned long>(fresh.front()->pid));
        }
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
    Lab::ResetDecimalSeparator();
    return 0;
}

// The words after the program name, as the system passed them (Unicode, unlike char** argv).
std::vector<std::wstring> Words() {
    std::vector<std::wstring> words;
    int count = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    e2e::UniqueLocal owner(reinterpret_cast<HLOCAL>(argv));
    for (int i = 1; argv != nullptr && i < count; ++i) words.emplace_back(argv[i]);
    return words;
}

int Usage() {
    std::printf(
        "usage: DomivaneLab [--folder DIR] setup [--unregistered] [--not-running] [--decoy above|below]\n"
        "                   [--decoy-title TEXT] [--decoy-class TEXT] [--backup] [--backup-first]\n"
        "                   [--twice] [--decimal SEP]\n"
        "                   [orderly|close|stubborn|late <ms>|hang] [nowindow] [busy <ms>]\n"
        "       DomivaneLab [--folder DIR] run [--trace FILE] [--give-up-after S] [--command-line TEXT]\n"
        "                   [--program-folder DIR] RestartDomivane.exe [argument text...]\n"
        "       DomivaneLab [--folder DIR] teardown\n");
    return 2;
}

}  // namespace

int main() {
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    const std::vector<std::wstring> words = Words();
    size_t i = 0;
    // The value after an option, which must be there.
    const auto value = [&](std::wstring& into) {
        if (i + 1 >= words.size()) return false;
        into = words[++i];
        return true;
    };
    std::wstring folder = Lab::kFolder;
    if (i < words.size() && words[i] == L"--folder") {
        if (!value(folder)) return Usage();
        ++i;
    }
    const Lab lab(e2e::FolderOf(e2e::ModulePath()), folder);
    const std::wstring command = i < words.size() ? words[i++] : L"";
    if (command == L"setup") {
        SetupOptions options;
        for (; i < words.size() && words[i].rfind(L"--", 0) == 0; ++i) {
            const std::wstring& option = words[i];
            if (option == L"--unregistered") {
                options.registered = false;
            } else if (option == L"--not-running") {
                options.running = false;
            } else if (option == L"--backup") {
                options.backup = true;
            } else if (option == L"--backup-first") {
                options.backup = true;
                options.backupFirst = true;
            } else if (option == L"--twice") {
                options.twice = true;
            } else if (!((option == L"--decoy" && value(options.decoy) &&
                          (options.decoy == L"above" || options.decoy == L"below")) ||
                         (option == L"--decoy-title" && value(options.decoyTitle)) ||
                         (option == L"--decoy-class" && value(options.decoyClass)) ||
                         (option == L"--decimal" && value(options.decimal)))) {
                return Usage();
            }
        }
        if (options.decoy.empty() && (options.decoyTitle != e2e::kDecoyTitle || options.decoyClass != e2e::kDecoyClass))
            options.decoy = L"above";
        const std::string behaviour = Utf8(JoinArguments(words, i));
        return Setup(lab, options, behaviour.empty() ? "orderly" : behaviour);
    }
    if (command == L"run") {
        RunRequest request;
        for (; i < words.size() && words[i].rfind(L"--", 0) == 0; ++i) {
            std::wstring text;
            if (words[i] == L"--trace" && value(request.traceFile)) continue;
            if (words[i] == L"--command-line" && value(text)) {
                request.commandLine = text;
                continue;
            }
            if (words[i] == L"--program-folder" && value(request.programFolder)) continue;
            if (words[i] == L"--give-up-after" && value(text)) {
                request.giveUpMs = static_cast<DWORD>(std::wcstoul(text.c_str(), nullptr, 10) * 1000);
                continue;
            }
            return Usage();
        }
        if (i >= words.size()) return Usage();
        request.restartExe = words[i];
        request.arguments = JoinArguments(words, i + 1);
        if (!request.programFolder.empty()) {
            const std::wstring copy = request.programFolder + L"\\RestartDomivane.exe";
            if (!e2e::CreateFolders(request.programFolder) ||
                !::CopyFileW(request.restartExe.c_str(), copy.c_str(), FALSE)) {
                std::printf("could not copy the program into %s\n", Utf8(request.programFolder).c_str());
                return 1;
            }
            request.restartExe = copy;
        }
        return Run(lab, request);
    }
    if (command == L"teardown") return Teardown(lab);
    return Usage();
}
