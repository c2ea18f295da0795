// One run of the program on a scenario's desktop, held to its promises. The judge reads the
// desktop's truth (which processes are servers, their folders, what was ended and by whom,
// what the server answered) and the record of the program's calls; it does not ask the
// program what it thought.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "app/program.h"
#include "promised_codes.h"
#include "run_facts.h"
#include "scenario_world.h"

namespace soak {

using rd::sim::CallRecord;
using rd::sim::Process;
using rd::sim::SimDesktop;

namespace {

using namespace promised;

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

std::string NameOf(const Process& p) {
    return Narrow(p.folder + L"\\" + p.image) + " (pid " + std::to_string(p.pid) + ")";
}

constexpr std::int64_t kTicksPerMs = rd::sim::VirtualClock::kTicksPerMs;
// A walk of the windows that the system fails is taken again, three tries in all.
constexpr int kWalkTries = 3;
// Both a close request's grace and the look before the start's: 50 pauses of 100 ms, each
// waited in whole milliseconds, so that it may end once less than half of one remains.
constexpr std::int64_t kGraceTicks = 50 * (100 * kTicksPerMs - kTicksPerMs / 2);

// One set of facts about a run, from the desktop's truth, that every check reads.
struct Facts {
    Facts(const Scenario& s, const Setup& set, SimDesktop& desktop, const RunFacts& r)
        : scenario(s), setup(set), d(desktop), run(r), checks(SummariseChecks(r)) {}
    const Scenario& scenario;
    const Setup& setup;
    SimDesktop& d;
    const RunFacts& run;
    CheckSummary checks;
    bool ended = false;
    int status = -1;
    int allowed = 0;
    std::int64_t bound = 0;
    std::vector<const Process*> processes;
    std::uint32_t ownSession = 1;
    bool serviceSound = false;  // the management service answered truly, and was never given up on
    bool memoryRanOut = false;  // an allocation failed on purpose: the run ends with exit code 5

    // The folder docs/behaviour.md promises, and what counts as the server.
    std::vector<std::wstring> folders;  // acceptable ones; the first is the one expected
    std::wstring folder;
    bool folderKnown = false;
    bool folderUnlooked = false;  // no folder was given, and the program looked at no running image for one
    // No folder was given, and the running Domivane.exe ran from more than one folder: which is
    // the server cannot be told (Must: whatever the session reads gave; May: as they may have).
    bool folderAmbiguous = false;
    bool folderMayBeAmbiguous = false;
    bool touchedNothing = false;  // ended with exit code 2, its server never asked to shut down, nothing asked, ended or started
    // "Old": running at the first look's last list that answered, the one the old servers are
    // noted from right before the shutdown call: what started after it no look could show.
    std::size_t anchor = 0;
    std::int64_t anchorTicks = 0;  // the system time then
    std::size_t shutdownAt = 0;    // the shutdown call, or the first look when there was none
    std::size_t firstLook = 0;     // the last list of the first look that answered
    std::int64_t firstLookTicks = 0;
    std::int64_t firstLookMs = 0;
    std::optional<std::size_t> lookBegan;  // the read of the system time that dates the first look
    std::int64_t lookBeganTicks = 0;       // the time it read

    bool Faulted(const std::string& op) const { return setup.faulted.count(op) != 0; }
    bool Touched(const std::string& op) const { return Faulted(op) || setup.raced.count(op) != 0; }
    bool IsServer(const Process& p) const {
        return ServerFileName(p) && (!folderKnown || NormalFolder(p.folder) == NormalFolder(folder));
    }
    // Old: it ran at that list, and did not start after the look began. The look began at the
    // program's last read of the system time before that list (docs/behaviour.md, step 1: a
    // process that the list names but whose start, read under its handle, is later than that
    // moment is another, and so is one of a noted ID whose start reads later); one created
    // since whose start no call could ever read is taken to have run then.
    bool IsOld(const Process& p) const {
        if (p.createdAtCall > anchor) return false;
        return !lookBegan || p.createdAtCall <= *lookBegan || p.createdSystemTicks <= lookBeganTicks ||
               NeverOpened(p, *lookBegan);
    }
    bool Unreadable(const Process& p) const { return setup.imageUnreadable.count(p.serial) != 0; }
    // A Domivane.exe the program cannot tell from the server: it may be the server.
    bool MayBeServer(const Process& p) const { return IsServer(p) || (ServerFileName(p) && Unreadable(p)); }
    // Created after the first look, yet its start reads as no later than that look (the clock
    // stepped back): no date can tell it from one that ran then.
    bool DatedAtAnchor(const Process& p) const {
        return p.createdAtCall > firstLook && p.createdSystemTicks <= anchorTicks;
    }
    // It took the ID of an old server whose start could never be read (it could not be opened),
    // and its own start reads as no later than the first look, or no call until the one given
    // could read it: no date, handle or image tells it from that server.
    bool PassesForAnUndatedOldServer(const Process& p, std::optional<std::size_t> until = std::nullopt) const {
        if (IsOld(p)) return false;
        const bool pUndated = p.createdSystemTicks <= firstLookTicks || NeverOpened(p, p.createdAtCall, until);
        return pUndated && std::any_of(processes.begin(), processes.end(), [&](const Process* q) {
            return q != &p && q->pid == p.pid && IsOld(*q) && ServerFileName(*q) &&
                   q->createdAtCall < p.createdAtCall && NeverOpened(*q, 0);
        });
    }
    // The first look's list named it, though it started after the look began, and no call from
    // that look until the one given could read its start: it was taken to have run at the look.
    bool UndatedFromTheLookUntil(const Process& p, std::size_t until) const {
        return lookBegan && !IsOld(p) && p.createdAtCall <= anchor && NeverOpened(p, *lookBegan, until);
    }
    // Its start could not be read at the first look, and the clock stepped back before that
    // look: its start reads as later than the look that saw it run, as a new server's would.
    bool DatedAfterTheLookByAClockStep(const Process& q) const {
        const bool steppedBefore = std::any_of(setup.clockStepsBackAtMs.begin(), setup.clockStepsBackAtMs.end(),
                                               [&](std::int64_t at) { return at <= firstLookMs; });
        // An open that succeeded tells nothing where every read of the start under it failed.
        const bool startReadAtLook = std::any_of(run.startReadsUnfaulted.begin(), run.startReadsUnfaulted.end(), [&](const auto& read) {
            return read.second == q.pid && read.first >= firstLook && read.first <= shutdownAt;
        });
        return steppedBefore && !startReadAtLook && IsOld(q) && q.createdSystemTicks > firstLookTicks;
    }
    // Whether no call from the call given on (up to the one given, if any) could read its start:
    // it refuses to be opened, or a fault failed each open of it or each read of its start.
    bool NeverOpened(const Process& p, std::size_t from, std::optional<std::size_t> before = std::nullopt) const {
        if (setup.unopenable.count(p.serial) != 0) return true;
        const std::size_t first = std::max(from, p.createdAtCall);
        const std::size_t until = std::min(p.endedAtCall ? *p.endedAtCall : run.calls, before.value_or(run.calls));
        const bool opened = std::any_of(run.opensUnfaulted.begin(), run.opensUnfaulted.end(), [&](const auto& open) {
            return open.second == p.pid && open.first >= first && open.first < until;
        });
        // Or opened, but no read of its own start succeeded meanwhile (another's tells nothing of it).
        const bool read = std::any_of(run.startReadsUnfaulted.begin(), run.startReadsUnfaulted.end(), [&](const auto& call) {
            return call.second == p.pid && call.first >= first && call.first < until;
        });
        return !opened || !read;
    }
    // A call that every walk of the windows makes failed at each of its calls to the end of
    // the run, from before the call given or at least once for each of a walk's tries since:
    // every walk from then on failed at each try, so no window could be found to be asked.
    // Or the calls of the walks failed, here and there, as often as a walk has tries, between
    // the call given and the act: no walk between could have come through all its tries.
    bool WindowWalkFailedEachTry(std::size_t from, std::size_t until) const {
        const auto failures = std::count_if(run.walkFailures.begin(), run.walkFailures.end(),
                                            [&](std::size_t call) { return call >= from && call < until; });
        return failures >= kWalkTries;
    }
    bool WindowWalkKeepsFailingFrom(std::size_t from) const {
        return std::any_of(run.walkFailing.begin(), run.walkFailing.end(), [&](const auto& each) {
            const RunFacts::FailingStreak& streak = each.second;
            if (streak.calls == 0) return false;
            if (streak.from < from) return streak.last >= from;
            return streak.calls >= kWalkTries;
        });
    }
    // Where every walk failed, the windows are read by their threads: that route could not
    // show p's windows either when its last thread list before the act failed, or a read of
    // p's thread's windows after that list did. A route never taken before the act excuses nothing.
    bool ThreadRouteFailedFor(const Process& p, std::size_t until) const {
        std::optional<std::size_t> list;
        for (std::size_t i = 0; i < run.threadRoute.size() && run.threadRoute[i].index < until; ++i)
            if (run.threadRoute[i].pid == 0) list = i;
        if (!list) return false;
        if (run.threadRoute[*list].failed) return true;
        for (std::size_t i = *list + 1; i < run.threadRoute.size() && run.threadRoute[i].index < until; ++i)
            if (run.threadRoute[i].pid == p.pid && run.threadRoute[i].failed) return true;
        return false;
    }
    // What the look after the checks could tell, filled in by SeeTheLastLook.
    bool listedAtTheEnd = false;  // a process list answered after the checks
    bool idsAtTheEnd = false;     // a list of process IDs answered after the checks
    bool blind = false;           // no list and no census could tell what ran after the checks
    bool blindAtTheEnd = false;   // nor after the program's last pause
    // Whether the program could never tell it for a Domivane.exe: its image cannot be read, or
    // no read of it succeeded and no process list (which names each image) answered while it ran.
    bool NeverShown(const Process& p) const {
        if (Unreadable(p)) return true;
        if (run.imageRead.count(p.serial) != 0) return false;
        return std::none_of(run.markers.begin(), run.markers.end(), [&](const Marker& m) {
            return m.type == Marker::Snapshot && !m.failed && m.index >= p.createdAtCall && (!p.endedAtCall || m.index < *p.endedAtCall);
        });
    }
    // Whether it ran at some moment of the last look, from its last list on: what that look
    // showed of it may be all the program could know.
    bool RanAtTheLastLook(const Process& p) const {
        if (!run.lastLook) return false;
        const std::size_t from = run.lastListBeforeStart ? std::min(*run.lastListBeforeStart, *run.lastLook) : *run.lastLook;
        return p.createdAtCall <= *run.lastLook && (!p.endedAtCall || *p.endedAtCall > from);
    }
    // A Domivane.exe that ran at the last look's list and whose image no read from that list on
    // gave (it ended before its read, say): what the program knew of its folder from an earlier
    // read no longer tells it from a server started by others.
    bool UnreadSinceTheLastList(const Process& p) const {
        if (!ServerFileName(p) || !run.lastProcessListBeforeStart) return false;
        const std::size_t list = *run.lastProcessListBeforeStart;
        if (p.createdAtCall > list || (p.endedAtCall && *p.endedAtCall <= list)) return false;
        const auto read = run.imageRead.find(p.serial);
        return read == run.imageRead.end() || read->second < list;
    }
    const Process* StartedByRun() const {
        if (run.starts.empty()) return nullptr;
        for (const Process* p : processes)
            if (p->createdAtCall == run.starts.front().index + 1) return p;
        return nullptr;
    }
};

using Verdict = std::function<void(const std::string&)>;

// What an exemption is judged about: a process, the call that touched it, two checks.
struct Subject {
    const Process* process = nullptr;
    std::optional<std::size_t> act;
    std::size_t check = 0;  // the later of two checks
};

// Every kind of run in which no program could keep a promise: its name (as the figures and
// tests/soak/README.md give it), its condition over the facts, and its evidence.
struct ExemptionKind {
    const char* name;
    bool (*holds)(const Facts& f, const Subject& s);
    const char* evidence;
};

enum Exemption {
    kWindowWalkKeepsFailing,
    kDatedAtTheLookByAClockStep,
    kTookTheIDOfAnUndatedServer,
    kNoReadOfItsStartBeforeTheAct,
    kUndatedFromTheLookToTheAct,
    kDatedAfterTheLookByAClockStep,
    kNoSourceShowsTheOldServer,
    kNoSourceShowsTheOther,
    kNothingToldAtTheLastLook,
    kNoListNorCensusAfterTheLastPause,
};

const ExemptionKind& KindOf(Exemption e);

struct Judgement {
    Verdict broke;
    // What no program could keep here: named by its kind, which gives the evidence that no
    // source could tell.
    std::function<void(const std::string& what, Exemption kind)> exempt;
    // Exempt when the kind's condition holds, else broken.
    void ExemptIf(Exemption kind, const Facts& f, const Subject& s, const std::string& what) const;
};

// ---- the checks, each one promise --------------------------------------------------------

// The run ends by itself within the bound its allowance gives.
void EndsWithinItsBound(const Facts& f, const Verdict& broke) {
    if (f.ended && f.d.NowMs() > f.bound)
        broke("ended after " + std::to_string(f.d.NowMs()) + " ms, past its bound of " + std::to_string(f.bound) + " ms");
}

// Nothing of its own left held: window, events, handles, mutex, files, automation objects.
void HoldsNothing(const Facts& f, const Verdict& broke) {
    SimDesktop& d = f.d;
    if (!f.Faulted("DestroyWindow") && !f.Faulted("CreateMainWindow") && d.MainWindow() != 0 &&
        d.WindowExists(d.MainWindow()))
        broke("the main window was not destroyed");
    if (!f.Faulted("CloseHandle")) {
        if (d.OpenEvents()) broke(std::to_string(d.OpenEvents()) + " events left open");
        if (d.OpenProcessHandles()) broke(std::to_string(d.OpenProcessHandles()) + " process handles left open");
        if (d.OpenMutexes()) broke(std::to_string(d.OpenMutexes()) + " mutexes left open");
        if (d.OpenFileHandles()) broke(std::to_string(d.OpenFileHandles()) + " files left open");
        if (d.OpenTokens()) broke(std::to_string(d.OpenTokens()) + " tokens left open");
    }
    if (d.LiveAutomationObjects() != 0) broke(std::to_string(d.LiveAutomationObjects()) + " automation objects left");
    if (f.run.liveObjectsAtFirstCensus != 0) broke("the server's automation object was still held at the first check");
}

// A Domivane.exe of this session and of this user (or of a user that cannot be read) that
// refuses every open for termination is said at once, with no call to the server; and only
// such a one: another user's, readable as such, lets the run go on.
void SaysAtOnceWhatItMayNotEnd(const Facts& f, const Verdict& broke) {
    const RunFacts& r = f.run;
    if (!f.ended) return;
    // The first look could not see it when a call it makes was failed or raced before the
    // server's object was asked for.
    auto touchedEarly = [&](const char* op) {
        const auto touched = f.setup.firstTouched.find(op);
        if (touched == f.setup.firstTouched.end()) return false;
        if (!r.createAsked) return true;
        const auto made = r.madeBeforeCreate.find(op);
        return touched->second <= (made == r.madeBeforeCreate.end() ? 0 : made->second);
    };
    const std::wstring& ownUser = f.d.world().FindProcess(f.d.SelfPid())->user;
    bool beyondReach = false;
    for (const Process* p : f.processes) {
        const bool unopenable = f.setup.unopenable.count(p->serial) != 0;
        const bool refuses = unopenable || f.setup.elevated.count(p->serial) != 0;
        const bool thisUser = p->user == ownUser || unopenable || f.setup.userUnreadable.count(p->serial) != 0;
        if (ServerFileName(*p) && p->createdAtCall == 0 && p->session == f.ownSession && refuses && thisUser &&
            (!p->endedAtCall || (r.createAsked && *p->endedAtCall > 0)))
            beyondReach = true;
    }
    const bool blurred = touchedEarly("CreateToolhelp32Snapshot") || touchedEarly("ProcessIdToSessionId") ||
                         touchedEarly("OpenProcess") || touchedEarly("GetCurrentProcessId") ||
                         touchedEarly("OpenProcessToken") || touchedEarly("GetTokenInformation");
    const bool saidAtOnce = !r.createAsked && f.status == kOldServerRemains;
    if (beyondReach && !saidAtOnce && !blurred)
        broke("a server of this session that may not be ended was not said at once: the server's object was asked for");
    if (saidAtOnce && !beyondReach && !blurred) broke("exit status 2 before any call, but no server here was beyond reach");
}

// GetAppPath, then shutdown, whenever the server's object was had and time was left for it.
void AsksTheServerToShutDown(const Facts& f, const Verdict& broke) {
    const RunFacts& r = f.run;
    if (r.shutdownIndex && (!r.firstAppPath || *r.firstAppPath > *r.shutdownIndex))
        broke("shutdown was asked before GetAppPath");
    const std::optional<std::int64_t> createAtMs = r.FirstCallMs("server.create");
    if (!r.objectCreated || r.serverCallAbandoned || !createAtMs || !r.appPathDoneMs) return;
    // What creation and GetAppPath left of their 30 s together.
    if (*r.appPathDoneMs - *createAtMs >= 30000) return;
    // Turned away as busy still at a last try within a pause of the end: the 30 s ran out on it.
    const auto busy = r.memberCallsMs.find(f.setup.busyMember);
    if (busy != r.memberCallsMs.end() && f.setup.busyMember != "server.shutdown" &&
        busy->second.back() < f.setup.busyUntilMs && busy->second.back() >= *createAtMs + 30000 - 1000)
        return;
    if (!r.shutdownIndex) broke("the server's object was had, GetAppPath returned in time, but shutdown was never asked");
}

// The checks: no more than the allowance allows, a second apart, and no close request or
// termination before the last unless a check was told that no Domivane.exe runs.
void ChecksKeepTheAllowance(const Facts& f, const Judgement& j) {
    const Verdict& broke = j.broke;
    const CheckSummary& c = f.checks;
    if (c.checks > f.allowed)
        broke(std::to_string(c.checks) + " checks, but the allowance allows " + std::to_string(f.allowed));
    // A pause is waited in whole milliseconds: it ends once what remains of it rounds to none.
    // A system that gives no event excuses nothing: the queue alone times a pause.
    for (std::size_t i = 1; i < c.startedAtTicks.size(); ++i)
        if (c.startedAtTicks[i] - c.startedAtTicks[i - 1] < 1000 * kTicksPerMs - kTicksPerMs / 2) {
            broke("check " + std::to_string(i + 1) + " came " + std::to_string(c.startedAtMs[i] - c.startedAtMs[i - 1]) +
                  " ms after the one before it, not a second");
            break;
        }
    const bool acted = !f.run.closes.empty() || !f.run.terminations.empty();
    const bool toldGone = c.lastTold && *c.lastTold == 0;
    if (acted && c.checks < f.allowed && !toldGone)
        broke("asked to close or terminated after " + std::to_string(c.checks) + " of " + std::to_string(f.allowed) +
              " checks, the last of which did not say the server had gone");
}

// A server that turns a call away as busy is asked again, after pauses of at most a second,
// within the calls' 30 s: one free again well inside them gets the call. Judged where nothing
// else can cut the calls short (no fault, race or exhausted memory, no call given up on).
void AsksABusyServerAgain(const Facts& f, const Verdict& broke) {
    const RunFacts& r = f.run;
    if (f.setup.busyMember.empty() || f.setup.busyUntilMs > 8000 || r.serverCallAbandoned) return;
    for (const Choice& c : f.scenario.choices)
        if (c.kind == Kind::Fault || c.kind == Kind::Race || c.kind == Kind::OutOfMemory) return;
    if (f.d.faults.classNotRegistered) return;
    const auto calls = r.memberCallsMs.find(f.setup.busyMember);
    if (calls == r.memberCallsMs.end() || calls->second.front() >= f.setup.busyUntilMs) return;
    const auto freed = std::find_if(calls->second.begin(), calls->second.end(),
                                    [&](std::int64_t at) { return at >= f.setup.busyUntilMs; });
    if (freed == calls->second.end())
        broke(f.setup.busyMember + " was turned away as busy until " + std::to_string(f.setup.busyUntilMs) +
              " ms and never asked again after that");
    else if (*freed > f.setup.busyUntilMs + 1000)
        broke(f.setup.busyMember + " was asked again " + std::to_string(*freed - f.setup.busyUntilMs) +
              " ms after the server was free, not within a second");
}

// A management service given up on after its time limit is not asked again for the rest of
// the run: its thread may still be stuck, and each check would wait out the limit anew.
// It is given up on when it has not answered within its 10 s, not sooner and not later. The
// limit is kept by the tick count, in whole milliseconds: it may end less than one short.
void LeavesAServiceGivenUpOnAlone(const Facts& f, const Verdict& broke) {
    std::optional<std::int64_t> givenUpMs;
    std::optional<std::int64_t> censusFromTicks;  // the bind that began the census
    for (const Marker& m : f.run.markers) {
        if (m.type == Marker::Bind && !givenUpMs) censusFromTicks = m.atTicks;
        if (m.type == Marker::ServiceGivenUp && !givenUpMs) {
            givenUpMs = m.atMs;
            const std::int64_t waited = censusFromTicks ? m.atTicks - *censusFromTicks : -1;
            if (censusFromTicks && (waited < (10000 - 1) * kTicksPerMs || waited > 10500 * kTicksPerMs))
                broke("the management service was given up on " + std::to_string(waited / kTicksPerMs) +
                      " ms into its census, not after 10 s");
        }
        if (givenUpMs && (m.type == Marker::Bind || m.type == Marker::Query)) {
            broke("the management service was asked again " + std::to_string(m.atMs - *givenUpMs) +
                  " ms after it had been given up on");
            return;
        }
    }
}

// Where no folder was given and the running Domivane.exe run from more than one folder,
// which is the server cannot be told: exit code 2, no shutdown, no close request, no
// termination and no start (docs/behaviour.md, step 5).
void TouchesNothingWhereTheFolderIsAmbiguous(const Facts& f, const Verdict& broke) {
    if (!f.ended || !f.folderAmbiguous || f.touchedNothing) return;
    broke("the server gave no folder and Domivane.exe ran from more than one folder, yet the run ended with exit status " +
          std::to_string(f.status) + (f.run.shutdownIndex ? ", shutdown asked" : "") +
          (f.run.closes.empty() ? "" : ", a close request") + (f.run.terminations.empty() ? "" : ", a termination") +
          (f.run.starts.empty() ? "" : ", a start"));
}

// Every start: at most one, of docs/behaviour.md's path, minimised, at normal priority.
void StartsOnceFromTheFolder(const Facts& f, const Verdict& broke) {
    const auto& starts = f.run.starts;
    if (starts.size() > 1) broke(std::to_string(starts.size()) + " starts");
    if (f.folderUnlooked) broke("the server gave no folder, and where its process runs was not read before the first look");
    if (starts.empty()) return;
    const StartCall& st = starts.front();
    bool known = false;
    for (const std::wstring& folder : f.folders)
        if (Narrow(folder + L"\\Domivane.exe") == st.path) known = true;
    if (!known) broke("started \"" + st.path + "\", not \"" + Narrow(f.folders.front() + L"\\Domivane.exe") + "\"");
    if (st.show != 2) broke("started with show code " + std::to_string(st.show));
    if (st.priority != 0x20) broke("started with priority class " + std::to_string(st.priority));
}


// Which exemption excuses touching p with the call given, if any.
std::optional<Exemption> WhyNotBlamed(const Facts& f, const Process& p, std::size_t act) {
    for (const Exemption e : {kDatedAtTheLookByAClockStep, kTookTheIDOfAnUndatedServer, kNoReadOfItsStartBeforeTheAct,
                            kUndatedFromTheLookToTheAct})
        if (KindOf(e).holds(f, Subject{&p, act, 0})) return e;
    return std::nullopt;
}

// Only the old server, in this session and read as such, is asked to close or ended; each
// termination follows its grace and gives the exit code 259.
void TouchesOnlyTheOldServer(const Facts& f, const Judgement& j) {
    auto wrong = [&](const Process& p) -> std::string {
        if (!ServerFileName(p)) return "another program";
        if (!f.IsServer(p)) return "a copy of the server in another folder";
        if (f.Unreadable(p)) return "a server whose image cannot be read";
        if (p.session != f.ownSession) return "a server in another session";
        if (!f.IsOld(p)) return "a server started after the first look";
        return {};
    };
    // Whether touching it is excused: the program could not tell it from the old server.
    auto judge = [&](const Process& p, std::size_t act, const std::string& what) {
        const std::string why = wrong(p);
        if (why.empty()) return false;
        const std::optional<Exemption> excuse = WhyNotBlamed(f, p, act);
        if (!excuse) j.broke(what + ", " + why);
        else j.exempt(what + ", " + why, *excuse);
        return excuse.has_value();
    };
    std::map<std::size_t, std::int64_t> firstClose;  // ticks
    for (const CloseRequest& c : f.run.closes) {
        firstClose.emplace(c.owner, c.atTicks);
        judge(*f.processes.at(c.owner), c.index, "asked \"" + c.title + "\" of " + NameOf(*f.processes.at(c.owner)) + " to close");
    }
    for (const Process* p : f.processes) {
        if (!p->terminated) continue;
        const bool takenForTheOld = judge(*p, p->endedAtCall ? *p->endedAtCall - 1 : f.run.calls, "terminated " + NameOf(*p));
        if (p->exitCode != kTerminatedExitCode)
            j.broke("terminated " + NameOf(*p) + " with exit code " + std::to_string(p->exitCode) + ", not 259");
        // Its grace was the old server's, whose ID it took.
        if (takenForTheOld) continue;
        const Termination* t = nullptr;
        for (const Termination& each : f.run.terminations)
            if (p->endedAtCall && each.index + 1 == *p->endedAtCall) t = &each;
        if (t == nullptr) continue;
        const auto asked = firstClose.find(p->serial);
        if (asked != firstClose.end()) {
            if (t->atTicks - asked->second < kGraceTicks)
                j.broke("terminated " + NameOf(*p) + " " + std::to_string((t->atTicks - asked->second) / kTicksPerMs) +
                        " ms after its close request, before its grace of 5 s");
        } else if (t->windowOwners.count(p->serial) != 0) {
            j.ExemptIf(kWindowWalkKeepsFailing, f, Subject{p, t->index, 0},
                       "terminated " + NameOf(*p) + " with a window never asked to close");
        } else if (f.checks.endedAtTicks && t->atTicks - *f.checks.endedAtTicks < kGraceTicks) {
            j.broke("terminated " + NameOf(*p) + " " + std::to_string((t->atTicks - *f.checks.endedAtTicks) / kTicksPerMs) +
                    " ms after the checks, before the look before the start gave it 5 s");
        }
    }
}

// ---- the exit codes, each its promise, held against what ran at the program's last look ---

// What the end and the last look show, for the exit codes' promises.
struct EndView {
    const Process* ours = nullptr;
    int servers = 0;                             // running at the end
    std::vector<const Process*> oldNow;          // old ones (or what may be one) running at the end
    std::vector<const Process*> strangersNow;    // servers of others running at the end
    std::vector<const Process*> oldAtLook, freshAtLook;  // what ran at the last look
    std::string counts;
};

EndView SeeTheEnd(const Facts& f) {
    const RunFacts& r = f.run;
    EndView v;
    v.ours = f.StartedByRun();
    for (const Process* p : f.processes) {
        if (!p->running) continue;
        if (f.IsServer(*p)) ++v.servers;
        if (f.MayBeServer(*p) && f.IsOld(*p)) v.oldNow.push_back(p);
        if (f.IsServer(*p) && !f.IsOld(*p) && p != v.ours) v.strangersNow.push_back(p);
    }
    // Whether the program could read no image at the last look: then any Domivane.exe may be
    // the server, as far as it can tell.
    auto failedAtTheEnd = [&](const char* op) {
        const auto failed = r.lastFailureMs.find(op);
        return failed != r.lastFailureMs.end() && f.checks.endedAtMs && failed->second >= *f.checks.endedAtMs;
    };
    const bool imagesUnread = failedAtTheEnd("QueryFullProcessImageName") || (!f.listedAtTheEnd && failedAtTheEnd("EnumProcesses"));
    auto mayBeServerAtLook = [&](const Process& p) { return f.MayBeServer(p) || (ServerFileName(p) && imagesUnread); };
    for (const Process* p : f.processes) {
        if (!f.RanAtTheLastLook(*p) && !p->running) continue;
        if (mayBeServerAtLook(*p) && f.IsOld(*p)) v.oldAtLook.push_back(p);
        if ((mayBeServerAtLook(*p) || f.UnreadSinceTheLastList(*p)) && !f.IsOld(*p) && p != v.ours) v.freshAtLook.push_back(p);
    }
    v.counts = " (" + std::to_string(v.servers) + " servers running, " + std::to_string(v.oldNow.size()) + " old)";
    return v;
}

// Whether a process of others started after the program's last list before the start: no look
// could show it, and the promise is held against what ran then.
bool StartedAfterTheLastLook(const Facts& f, const Process* p) {
    return !f.run.lastListBeforeStart || p->createdAtCall > *f.run.lastListBeforeStart;
}

// No old instance runs at the end: one that does was seen by no source, or the run is blamed.
void NoOldServerRemains(const Facts& f, const Judgement& j, const EndView& v, const std::string& what) {
    if (v.oldNow.empty()) return;
    if (KindOf(kNoSourceShowsTheOldServer).holds(f, Subject{})) j.exempt(what + " with an old server running" + v.counts, kNoSourceShowsTheOldServer);
    else j.broke(what + ", but an old server runs" + v.counts);
}

// 0: started, exactly one server and none old; a server others started after the last look
// runs beside it by their doing.
void RestartedMeansOneNewServer(const Facts& f, const Judgement& j, const EndView& v) {
    if (v.ours == nullptr) j.broke("exit status 0 without a start that made a server");
    NoOldServerRemains(f, j, v, "exit status 0");
    for (const Process* p : v.strangersNow) {
        if (StartedAfterTheLastLook(f, p)) continue;
        const std::string what = "exit status 0, but " + NameOf(*p) + " of others ran at the last look" + v.counts;
        j.ExemptIf(kNoSourceShowsTheOther, f, Subject{p, std::nullopt, 0}, what);
    }
}

// 1: the start failed and no server runs, but what others started after the last look.
void StartFailedMeansNoServer(const Facts& f, const Judgement& j, const EndView& v) {
    const RunFacts& r = f.run;
    if (r.starts.size() != 1 || v.ours != nullptr) j.broke("exit status 1, but no start failed");
    NoOldServerRemains(f, j, v, "exit status 1");
    for (const Process* p : v.strangersNow)
        if (!StartedAfterTheLastLook(f, p)) j.broke("exit status 1, but " + NameOf(*p) + " ran at the last look" + v.counts);
}

// 2: no start, and an old instance that could not be ended ran at the last look.
void OldServerRemainsMeansOneCouldNotBeEnded(const Facts& f, const Judgement& j, const EndView& v) {
    const RunFacts& r = f.run;
    if (!r.starts.empty()) j.broke("exit status 2 after a start");
    // A Domivane.exe that the census counts and no list after the checks could show cannot be
    // told from the server: none is started, with exit code 2 (docs/behaviour.md, step 4).
    const bool unlistedNamesake = !f.listedAtTheEnd && !f.idsAtTheEnd &&
                                  std::any_of(f.processes.begin(), f.processes.end(), [&](const Process* p) {
                                      return ServerFileName(*p) && f.RanAtTheLastLook(*p);
                                  });
    // So is one unread since the last list beside a process old enough to be the server whose
    // image no read ever gave: which of them the census counts, no source tells.
    const auto anyRanAtTheLastLook = [&](const std::function<bool(const Process&)>& what) {
        return std::any_of(f.processes.begin(), f.processes.end(),
                           [&](const Process* p) { return f.RanAtTheLastLook(*p) && what(*p); });
    };
    const bool unreadBesideAnUnreadOldOne =
        anyRanAtTheLastLook([&](const Process& p) { return !f.IsOld(p) && f.UnreadSinceTheLastList(p); }) &&
        anyRanAtTheLastLook([&](const Process& p) { return f.IsOld(p) && p.pid != f.d.SelfPid() && f.NeverShown(p); });
    if (v.oldAtLook.empty() && !unlistedNamesake && !unreadBesideAnUnreadOldOne) {
        const std::string what = "exit status 2, but no old server ran at the last look" + v.counts;
        if (KindOf(kNothingToldAtTheLastLook).holds(f, Subject{})) j.exempt(what, kNothingToldAtTheLastLook);
        else if (KindOf(kNoListNorCensusAfterTheLastPause).holds(f, Subject{})) j.exempt(what, kNoListNorCensusAfterTheLastPause);
        else j.ExemptIf(kTookTheIDOfAnUndatedServer, f, Subject{}, what);
        return;
    }
    // Whether the program could have ended every one of them.
    bool reason = unlistedNamesake || unreadBesideAnUnreadOldOne;
    for (const Process* p : v.oldAtLook) {
        const rd::sim::ProcessFaults& pf = f.d.faults.Of(p->pid);
        if (f.Unreadable(*p) || p->session != f.ownSession || pf.unopenable || pf.elevated || pf.unterminable ||
            !f.IsServer(*p) || !p->running)
            reason = true;
    }
    // A call that reads or ends processes failed after the checks: what it would have told is lost.
    for (const char* op : {"CreateToolhelp32Snapshot", "EnumProcesses", "QueryFullProcessImageName", "OpenProcess",
                           "GetProcessTimes", "ProcessIdToSessionId", "GetExitCodeProcess", "TerminateProcess",
                           "GetCurrentProcessId", "CreateEventA", "MsgWaitForMultipleObjects"}) {
        const auto failed = r.lastFailureMs.find(op);
        // A run that ended before the server's object was asked for had only its first look.
        if (failed != r.lastFailureMs.end() && (!r.createAsked || (f.checks.endedAtMs && failed->second >= *f.checks.endedAtMs)))
            reason = true;
    }
    if (!reason) j.broke("exit status 2, though the old server could be ended: " + NameOf(*v.oldAtLook.front()));
}

// 4: no start; at the last look a server of others ran and no old one; none old at the end.
// What others' servers did after that look is theirs.
void RunningAgainMeansAServerOfOthers(const Facts& f, const Judgement& j, const EndView& v) {
    if (!f.run.starts.empty()) j.broke("exit status 4 after a start");
    if (!v.oldNow.empty()) {
        const std::string what = "exit status 4, but an old server runs" + v.counts;
        if (std::all_of(v.oldNow.begin(), v.oldNow.end(), [&](const Process* p) { return KindOf(kDatedAfterTheLookByAClockStep).holds(f, Subject{p, std::nullopt, 0}); }))
            j.exempt(what, kDatedAfterTheLookByAClockStep);
        else j.ExemptIf(kNoSourceShowsTheOldServer, f, Subject{}, what);
    } else if (v.freshAtLook.empty()) {
        j.broke("exit status 4, but no server started by others ran at the last look" + v.counts);
    }
}

// The exit status tells what the desktop shows, in both directions.
void StatusTellsTheEnd(const Facts& f, const Judgement& j) {
    if (!f.ended) return;
    // An exhausted memory ends the run at once, with exit code 5.
    if (f.memoryRanOut && f.status != kInternalError) {
        j.broke("memory ran out, but the run ended with exit status " + std::to_string(f.status) + ", not 5");
        return;
    }
    const EndView v = SeeTheEnd(f);
    switch (f.status) {
    case kRestarted: RestartedMeansOneNewServer(f, j, v); break;
    case kStartFailed: StartFailedMeansNoServer(f, j, v); break;
    case kOldServerRemains: OldServerRemainsMeansOneCouldNotBeEnded(f, j, v); break;
    case kRunningAgain: RunningAgainMeansAServerOfOthers(f, j, v); break;
    case kInternalError:
        if (!f.memoryRanOut) j.broke("exit status 5, though memory never ran out");
        break;
    default: j.broke("exit status " + std::to_string(f.status)); break;
    }
}

// From the first look to the start no process but a noted old server holds a noted server's
// ID: the program holds each by a handle, and the system gives a held ID to no other.
void HoldsTheNotedServersIDs(const Facts& f, const Verdict& broke) {
    const RunFacts& r = f.run;
    if (!r.createAsked || f.firstLook >= r.calls) return;
    const std::size_t until = !r.starts.empty() ? r.starts.front().index : r.lastListBeforeStart.value_or(r.calls);
    for (const Process* p : f.processes) {
        if (!ServerFileName(*p) || f.setup.unopenable.count(p->serial) != 0 || !f.IsOld(*p)) continue;
        // Noted: old, and opened at the first look while it ran.
        const auto noted = std::find_if(r.opensUnfaulted.begin(), r.opensUnfaulted.end(), [&](const auto& open) {
            return open.second == p->pid && open.first >= f.firstLook && open.first <= f.shutdownAt &&
                   p->createdAtCall <= open.first && (!p->endedAtCall || *p->endedAtCall > open.first);
        });
        if (noted == r.opensUnfaulted.end()) continue;
        for (const Process* q : f.processes)
            if (q != p && q->pid == p->pid && q->createdAtCall > noted->first && q->createdAtCall < until)
                broke("the ID of the noted server " + NameOf(*p) + " passed to " + Narrow(q->folder + L"\\" + q->image) +
                      " at call " + std::to_string(q->createdAtCall) + ", before the start");
    }
}

// ---- the exemptions ----------------------------------------------------------------------

const ExemptionKind kExemptions[] = {
    {"WindowWalkKeepsFailing",
     [](const Facts& f, const Subject& s) {
         if (!f.checks.endedAt || s.process == nullptr || !s.act) return false;
         const bool walksFailed = f.WindowWalkKeepsFailingFrom(*f.checks.endedAt) || f.WindowWalkFailedEachTry(*f.checks.endedAt, *s.act);
         return walksFailed && f.ThreadRouteFailedFor(*s.process, *s.act);
     },
     "the system failed every walk of the windows after the checks, each of its tries, and the read of the windows by their threads, so no window of it could be found"},
    {"DatedAtTheLookByAClockStep",
     [](const Facts& f, const Subject& s) { return f.IsServer(*s.process) && s.process->session == f.ownSession && !f.Unreadable(*s.process) && f.DatedAtAnchor(*s.process); },
     "it was created after the first look, yet its start reads as no later than that look (the clock stepped back)"},
    {"TookTheIDOfAnUndatedServer",
     [](const Facts& f, const Subject& s) {
         if (s.process != nullptr) return f.IsServer(*s.process) && s.process->session == f.ownSession && f.PassesForAnUndatedOldServer(*s.process);
         return std::any_of(f.processes.begin(), f.processes.end(), [&](const Process* p) {
             return f.RanAtTheLastLook(*p) && f.PassesForAnUndatedOldServer(*p);
         });
     },
     "it took the ID of an old server that could never be opened, and its own start reads as before the first look or cannot be read"},
    {"NoReadOfItsStartBeforeTheAct",
     [](const Facts& f, const Subject& s) { return f.IsServer(*s.process) && s.process->session == f.ownSession && f.PassesForAnUndatedOldServer(*s.process, s.act); },
     "it took the ID of an old server that could never be opened, and no call before this one could read its own start"},
    {"UndatedFromTheLookToTheAct",
     [](const Facts& f, const Subject& s) {
         return f.IsServer(*s.process) && s.process->session == f.ownSession && f.UndatedFromTheLookUntil(*s.process, *s.act);
     },
     "the first look listed it, though it started after the look began, and no call from that look until this one could read its start"},
    {"DatedAfterTheLookByAClockStep",
     [](const Facts& f, const Subject& s) { return f.DatedAfterTheLookByAClockStep(*s.process); },
     "its start could not be read at the first look, and the clock stepped back before that look: its start reads as after it"},
    {"NoSourceShowsTheOldServer",
     [](const Facts& f, const Subject&) {
         return f.blind && std::all_of(f.processes.begin(), f.processes.end(), [&](const Process* p) {
             return !p->running || !f.MayBeServer(*p) || !f.IsOld(*p) || f.NeverShown(*p);
         });
     },
     "no process list could be had at the look before the start, the census could not count, and no read of its image or list showed it"},
    {"NoSourceShowsTheOther",
     [](const Facts& f, const Subject& s) { return f.blind && f.NeverShown(*s.process); },
     "no process list could be had at the look before the start, the census could not count, and no read of an image or list showed the other"},
    {"NothingToldAtTheLastLook", [](const Facts& f, const Subject&) { return f.blind; },
     "nothing could be told at the last look: no list, no census"},
    {"NoListNorCensusAfterTheLastPause", [](const Facts& f, const Subject&) { return f.blindAtTheEnd; },
     "no list and no census answered at the look before the start, after the program's last pause"},
};

const ExemptionKind& KindOf(Exemption e) { return kExemptions[e]; }

void Judgement::ExemptIf(Exemption kind, const Facts& f, const Subject& s, const std::string& what) const {
    if (KindOf(kind).holds(f, s)) exempt(what, kind);
    else broke(what);
}

}  // namespace

namespace {

// The calls kept, each marked when the desktop failed it, and which process each ID named when.
std::string TraceOf(SimDesktop& d) {
    std::ostringstream t;
    if (d.CallsMade() > d.Calls().size()) t << "  (the first " << d.CallsMade() - d.Calls().size() << " calls left out)\n";
    const std::size_t first = d.CallsMade() - d.Calls().size();
    for (std::size_t i = 0; i < d.Calls().size(); ++i) {
        const CallRecord& c = d.Calls()[i];
        t << "  #" << first + i << " " << c.atMs << " ms  " << c.name << " " << c.detail << (c.failed ? "  (failed)" : "")
          << "\n";
    }
    t << "processes:\n";
    for (const Process* p : d.world().Processes())
        t << "  pid " << p->pid << " " << Narrow(p->folder + L"\\" + p->image) << " session " << p->session
          << ", from call " << p->createdAtCall << (p->endedAtCall ? " to call " + std::to_string(*p->endedAtCall) : "")
          << (p->terminated ? ", terminated" : "") << (p->running ? ", running" : "") << ", started at system time "
          << p->createdSystemTicks << "\n";
    return t.str();
}

// A second run does nothing at all; true when this was one. A mutex that could not be made for
// another reason than another user's run does not stop it.
bool JudgedAsSecondRun(const Facts& f, const Choice& global, Outcome& out, const Verdict& broke) {
    const auto mutexFailure = f.d.faults.FailureOf("CreateMutexW", 1);
    const bool secondRun =
        mutexFailure ? *mutexFailure == rd::kErrorAccessDenied : global[GlobalField::MutexHeldElsewhere] != 0;
    if (secondRun) out.courses.push_back("second copy");
    if (f.ended && secondRun != (out.status == kAlreadyRunning))
        broke("exit status " + std::to_string(out.status) + (secondRun ? " though another run holds the mutex"
                                                                       : " says another run, but none was"));
    if (secondRun && (f.run.calls > 2 || f.d.Count("CreateMutexW") != 1))
        broke("a second copy made " + std::to_string(f.run.calls) + " calls");
    return secondRun;
}

// The folder docs/behaviour.md promises: GetAppPath's answer, else the one folder the running
// Domivane.exe run from (this session's first), else none; or that none can be told.
void FindThePromisedFolder(Facts& f, Outcome& out) {
    const RunFacts& run = f.run;
    const std::wstring answer = f.d.appPathAnswers.empty() ? L"" : TextOf(f.d.appPathAnswers.front());
    if (!answer.empty()) {
        f.folders.push_back(answer);
    } else {
        out.courses.push_back("folder from the process list");
        // What the program's reads of the running images found, each of what held its ID when
        // it was made: the first that gave a Domivane.exe in a folder. Its list of IDs must
        // come before the first look; none, or one that failed, gives no folder.
        std::optional<std::size_t> folderLook;
        bool asked = false;
        for (const Marker& m : run.markers) {
            if (m.type == Marker::Create) asked = true;
            if (!asked) continue;
            if (m.type == Marker::Snapshot) {
                f.folderUnlooked = true;
                break;
            }
            if (m.type == Marker::ProcessIds) {
                folderLook = m.index;
                break;
            }
        }
        // Each Domivane.exe in a folder that the read gave, with the session of what held its
        // ID then; one whose session the program may have failed to read (a fault on the read,
        // or it ended before the first look) may count as this session's.
        struct Read {
            std::wstring folder;
            bool here;
            bool maybeHere;
        };
        std::vector<Read> reads;
        if (folderLook && run.firstIds == folderLook) {
            std::size_t lookAt = run.calls;
            for (const Marker& m : run.markers)
                if (m.index > *folderLook && m.type == Marker::Snapshot) {
                    lookAt = m.index;
                    break;
                }
            const bool sessionsBlurred = f.Touched("ProcessIdToSessionId") || f.Touched("GetCurrentProcessId");
            for (const ImageRead& read : run.readsAfterFirstIds) {
                if (!read.path) continue;
                const std::size_t cut = read.path->find_last_of(L"\\/");
                const std::wstring file = cut == std::wstring::npos ? *read.path : read.path->substr(cut + 1);
                if (cut == std::wstring::npos || cut == 0 || Lower(file) != L"domivane.exe") continue;
                const Process* held = nullptr;
                for (const Process* p : f.d.world().Processes())
                    if (p->pid == read.pid && p->createdAtCall <= read.index && (!p->endedAtCall || *p->endedAtCall > read.index))
                        held = p;
                const bool here = held == nullptr || held->session == f.ownSession;
                const bool endedSoon = held != nullptr && held->endedAtCall && *held->endedAtCall <= lookAt;
                reads.push_back({read.path->substr(0, cut), here, here || sessionsBlurred || endedSoon});
            }
        }
        // docs/behaviour.md, step 5: this session's, else every session's; ambiguous where
        // they run from more than one folder, letter case aside.
        auto rule = [&](bool blurred) {
            std::vector<std::wstring> told;
            for (const Read& r : reads)
                if (blurred ? r.maybeHere : r.here) told.push_back(r.folder);
            if (told.empty())
                for (const Read& r : reads) told.push_back(r.folder);
            for (const std::wstring& folder : told)
                if (Lower(folder) != Lower(told.front())) return std::optional<std::wstring>();
            return std::optional<std::wstring>(told.empty() ? std::wstring() : told.front());
        };
        for (const bool blurred : {false, true}) {
            const std::optional<std::wstring> folder = rule(blurred);
            if (!folder) f.folderMayBeAmbiguous = true;
            else if (std::find(f.folders.begin(), f.folders.end(), *folder) == f.folders.end()) f.folders.push_back(*folder);
        }
        f.folderAmbiguous = f.folders.empty();
        if (f.folderAmbiguous) f.folders.push_back(L"");
    }
    f.folder = f.folders.front();
    if (!run.starts.empty())
        for (const std::wstring& folder : f.folders)
            if (Narrow(folder + L"\\Domivane.exe") == run.starts.front().path) f.folder = folder;
    f.folderKnown = !f.folder.empty();
}

// "Old" is dated by the shutdown call or, when there was none, by the first look: what its last
// list that answered showed ran then. A server started after that list was taken is one no look
// could show.
void DateTheOldServers(Facts& f) {
    const RunFacts& run = f.run;
    f.firstLook = run.calls;
    bool inLook = false;
    // The look before the server's object was asked for only asks whether one runs beyond reach.
    bool created = std::none_of(run.markers.begin(), run.markers.end(), [](const Marker& m) { return m.type == Marker::Create; });
    std::size_t createdAt = 0;
    for (const Marker& m : run.markers) {
        if (m.type == Marker::Create) created = true, createdAt = m.index;
        if (!created) continue;
        const bool look = m.type == Marker::Snapshot || m.type == Marker::ProcessIds;
        if (!look && inLook) break;
        if (!look) continue;
        if (!inLook || !m.failed) {
            f.firstLook = m.index, f.anchorTicks = f.firstLookTicks = m.systemTicks, f.firstLookMs = m.atMs;
            // Its moment: the time read last before that list, once the server was asked for.
            f.lookBegan.reset();
            if (m.clockRead && *m.clockRead > createdAt) f.lookBegan = m.clockRead, f.lookBeganTicks = m.clockReadTicks;
        }
        inLook = true;
    }
    f.anchor = f.shutdownAt = f.firstLook;
    if (run.shutdownIndex) f.shutdownAt = *run.shutdownIndex;
}

// Whether any list or census could tell what ran after the checks, and after the last pause.
void SeeTheLastLook(Facts& f) {
    const RunFacts& r = f.run;
    bool counted = false;
    for (const Marker& m : r.markers) {
        if (!f.checks.endedAt || m.index < *f.checks.endedAt) continue;
        if (m.type == Marker::Snapshot && !m.failed) f.listedAtTheEnd = true;
        if (m.type == Marker::ProcessIds && !m.failed) f.idsAtTheEnd = true;
        if (m.type == Marker::Query && m.told && m.truthful) counted = true;
    }
    // Blind only where the census could not have counted either: a sound service asked would have.
    f.blind = !f.listedAtTheEnd && !counted && !f.serviceSound;
    bool answeredAtTheEnd = false;
    for (const Marker& m : r.markers)
        if (r.lastPauseBeforeStart && m.index > *r.lastPauseBeforeStart && (r.starts.empty() || m.index < r.starts.front().index) &&
            (((m.type == Marker::Snapshot || m.type == Marker::ProcessIds) && !m.failed) ||
             (m.type == Marker::Query && m.told && m.truthful)))
            answeredAtTheEnd = true;
    f.blindAtTheEnd = r.lastPauseBeforeStart && !answeredAtTheEnd && !f.serviceSound;
}

// The course, for the figures.
void NameTheCourses(const Facts& f, const Setup& setup, Outcome& out) {
    const RunFacts& run = f.run;
    if (f.ended) {
        static const char* const kStatus[] = {"restarted", "start failed", "old server remains: not started",
                                              "second copy", "running again: not started", "internal error"};
        if (out.status >= 0 && out.status <= 5) out.courses.push_back(kStatus[out.status]);
    }
    if (f.d.Count("GetDesktopWindow") > 0) out.courses.push_back("escalated");
    if (!run.closes.empty()) out.courses.push_back("asked to close");
    if (!run.terminations.empty()) out.courses.push_back("terminated");
    if (f.checks.fellBack) out.courses.push_back("fell back to the process list");
    for (const Marker& m : run.markers)
        if (m.type == Marker::ServiceGivenUp) {
            out.courses.push_back("census timed out");
            break;
        }
    if (run.serverCallAbandoned) out.courses.push_back("server call abandoned");
    if (f.allowed >= 300) out.courses.push_back("allowance of minutes");
    if (f.allowed == 0) out.courses.push_back("allowance of no check");
    if (setup.externalStart) out.courses.push_back("server started from outside");
    if (f.d.faults.classNotRegistered) out.courses.push_back("class not registered");
    if (f.memoryRanOut) out.courses.push_back("memory ran out");
    if (f.folderMayBeAmbiguous && f.touchedNothing) out.courses.push_back("folder ambiguous: nothing touched");
    if (!setup.busyMember.empty()) out.courses.push_back("server busy");
    for (const Choice& c : f.scenario.choices)
        if (c.kind == Kind::Stranger) out.courses.push_back("another user's Domivane.exe");
        else if (c.kind == Kind::Files) out.courses.push_back("files told apart by their IDs or paths");
}

}  // namespace

Outcome Run(const Scenario& s, bool withTrace) {
    Outcome out;
    SimDesktop d;
    const Setup setup = Apply(s, d);
    const Choice& global = s.choices.at(0);
    const wchar_t separator = global[GlobalField::CommaSeparator] ? L',' : L'.';
    const int allowed = AllowedChecks(ArgumentOf(global), separator);
    const std::int64_t bound = TimeBound(allowed);
    d.clock().SetBudget(bound + 60000);
    // A wait that keeps failing spins a thousand times a second.
    const std::size_t spin = setup.faulted.count("MsgWaitForMultipleObjects") ? 6000 : 60;
    d.callBudget = 400000 + static_cast<std::size_t>(allowed) * spin;
    // The record keeps the last calls, for the report; the facts are gathered as they come.
    d.keepCalls = withTrace ? 20000 : 64;
    RunFacts run;
    const FactGatherer gatherer(d, run);

    auto broke = [&](const std::string& what) { out.broken.push_back(what); };
    const bool strict = std::getenv("SOAK_STRICT") != nullptr && std::string(std::getenv("SOAK_STRICT")) == "1";
    Judgement judgement{broke, [&](const std::string& what, Exemption kind) {
                            const std::string text = what + ": " + KindOf(kind).evidence;
                            const std::string course = std::string("EXEMPT: ") + KindOf(kind).name;
                            if (std::find(out.courses.begin(), out.courses.end(), course) == out.courses.end())
                                out.courses.push_back(course);
                            if (strict) broke(text);
                            else out.known.push_back(text);
                        }};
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
    d.onCall = nullptr;
    d.onServed = nullptr;
    if (withTrace) out.trace = TraceOf(d);

    Facts f(s, setup, d, run);
    f.ended = ended;
    f.status = out.status;
    f.allowed = allowed;
    f.bound = bound;
    f.processes = d.world().Processes();
    f.ownSession = d.world().FindProcess(d.SelfPid())->session;
    f.memoryRanOut = *setup.memoryRanOut;
    f.serviceSound = global[GlobalField::ServiceMode] % 10 == 0 && !f.Touched("GetObject") &&
                     !f.Touched("wmi.ExecQuery") && !f.Touched("wmi.Count") && !f.Touched("wmi.bind");
    for (const Marker& m : run.markers)
        if (m.type == Marker::ServiceGivenUp) f.serviceSound = false;

    EndsWithinItsBound(f, broke);
    HoldsNothing(f, broke);
    if (JudgedAsSecondRun(f, global, out, broke)) return out;
    FindThePromisedFolder(f, out);
    DateTheOldServers(f);
    SeeTheLastLook(f);

    f.touchedNothing = f.status == kOldServerRemains && !run.shutdownIndex && run.closes.empty() &&
                       run.terminations.empty() && run.starts.empty();
    // The run that left an ambiguous folder alone owes that and no more.
    const bool leftAlone = f.folderMayBeAmbiguous && f.touchedNothing;
    // A run that memory cut short owes no more than its end: exit code 5, nothing held, no
    // other program touched.
    if (!f.memoryRanOut) {
        SaysAtOnceWhatItMayNotEnd(f, broke);
        if (!leftAlone) AsksTheServerToShutDown(f, broke);
        TouchesNothingWhereTheFolderIsAmbiguous(f, broke);
    }
    ChecksKeepTheAllowance(f, judgement);
    LeavesAServiceGivenUpOnAlone(f, broke);
    if (!f.memoryRanOut) AsksABusyServerAgain(f, broke);
    StartsOnceFromTheFolder(f, broke);
    TouchesOnlyTheOldServer(f, judgement);
    if (!leftAlone) StatusTellsTheEnd(f, judgement);
    HoldsTheNotedServersIDs(f, broke);
    NameTheCourses(f, setup, out);
    if (!out.known.empty()) out.courses.push_back("EXEMPT (runs)");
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
