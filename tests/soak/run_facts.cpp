#include "run_facts.h"


namespace soak {

using rd::sim::CallRecord;

namespace {

std::optional<int> CountOf(const rd::Variant& v) {
    if (v.Holds<std::int16_t>()) return v.Get<std::int16_t>();
    if (v.Holds<std::int32_t>()) {
        const std::int32_t n = v.Get<std::int32_t>();
        if (n >= -32768 && n <= 32767) return n;
    }
    return std::nullopt;  // what the program cannot take for a count
}

bool ReadsProcesses(const std::string& name) {
    static const std::set<std::string> kReads = {
        "CreateToolhelp32Snapshot", "EnumProcesses", "QueryFullProcessImageName", "OpenProcess",
        "GetExitCodeProcess", "GetProcessTimes", "ProcessIdToSessionId", "GetObject", "wmi.ExecQuery", "wmi.Count"};
    return kReads.count(name) != 0;
}

// The calls every walk of the windows makes: the first window, the next, a window's process.
bool WalksTheWindows(const std::string& name) {
    return name == "FindWindowA" || name == "GetWindow" || name == "GetWindowThreadProcessId";
}

}  // namespace

FactGatherer::FactGatherer(rd::sim::SimDesktop& desktop, RunFacts& facts) : d_(desktop), f_(facts) {
    d_.onCall = [this](const CallRecord& record) { OnCall(record); };
    d_.onServed = [this](const std::string& op, const rd::Variant& answer) { OnServed(op, answer); };
    d_.faults.Before("GetObject", 1, [this] { f_.liveObjectsAtFirstCensus = d_.LiveAutomationObjects(); });
}

void FactGatherer::OnCall(const CallRecord& record) {
    const std::string& name = record.name;
    const std::size_t index = d_.CallsMade() - 1;
    f_.calls = d_.CallsMade();
    ++made_[name];
    const bool failed = record.failed;
    if (failed) {
        f_.firstFailureMs.emplace(name, record.atMs);
        f_.lastFailureMs[name] = record.atMs;
    }
    auto mark = [&](Marker::Type type) {
        f_.markers.push_back(Marker{type, record.atMs, index, record.atTicks, failed, std::nullopt, true, record.systemTicks, std::nullopt, 0});
        return &f_.markers.back();
    };
    if (WalksTheWindows(name)) {
        RunFacts::FailingStreak& streak = f_.walkFailing[name];
        if (failed) f_.walkFailures.push_back(index);
        if (!failed) streak = {};
        else if (streak.calls++ == 0) streak.from = streak.last = index;
        else streak.last = index;
    }
    if (name == "CreateToolhelp32ThreadSnapshot" || name == "EnumThreadWindows")
        f_.threadRoute.push_back(RunFacts::ThreadRouteCall{index, failed, name == "EnumThreadWindows" ? record.args.pid : 0});
    if (name == "GetSystemTimeAsFileTime") clockRead_ = index, clockReadTicks_ = record.systemTicks;
    if (ReadsProcesses(name)) {
        if (!failed) f_.lastLook = index;  // a look the system failed showed nothing
        const bool list = name == "CreateToolhelp32Snapshot" || name == "EnumProcesses" || name == "wmi.ExecQuery";
        if (list && f_.starts.empty()) f_.lastListBeforeStart = index;
        if (list && name != "wmi.ExecQuery" && !failed && f_.starts.empty()) f_.lastProcessListBeforeStart = index;
    }
    if (name == "server.create" || name == "server.GetAppPath" || name == "server.shutdown")
        f_.memberCallsMs[name].push_back(record.atMs);
    if (name == "GetObject") {
        mark(Marker::Bind);
    } else if (name == "wmi.ExecQuery") {
        mark(Marker::Query);
    } else if (name == "abandoned") {
        if (record.args.call.rfind("wmi.", 0) == 0) mark(Marker::ServiceGivenUp);
        else f_.serverCallAbandoned = true;
        if (record.args.call == "server.GetAppPath") f_.appPathDoneMs = record.atMs;
    } else if (name == "CreateToolhelp32Snapshot") {
        // The look before the server's object is asked for only asks whether one runs beyond reach.
        if (createAsked_) snapshotMade_ = true;
        Marker* m = mark(Marker::Snapshot);
        m->clockRead = clockRead_, m->clockReadTicks = clockReadTicks_;
        if (!failed) m->told = static_cast<int>(d_.RunningWithImage(L"domivane.exe").size());
    } else if (name == "OpenProcess") {
        if (!failed) f_.opensUnfaulted.emplace_back(index, record.args.pid);
    } else if (name == "GetProcessTimes") {
        if (!failed) f_.startReadsUnfaulted.emplace_back(index, record.args.pid);
    } else if (name == "CreateEventA") {
        // A pause that could not get its event was still begun: what follows is the next check.
        if (failed) mark(Marker::Pause);
    } else if (name == "EnumProcesses") {
        Marker* m = mark(Marker::ProcessIds);
        m->clockRead = clockRead_, m->clockReadTicks = clockReadTicks_;
        if (!f_.firstIds && !snapshotMade_) f_.firstIds = index;
    } else if (name == "QueryFullProcessImageName") {
        const rd::ProcessId pid = record.args.pid;
        const rd::sim::Process* p = d_.world().FindProcess(pid);
        ImageRead read{index, pid, std::nullopt};
        if (!failed && p != nullptr && p->running && !d_.faults.Of(pid).imageUnreadable) {
            read.path = p->folder + L"\\" + p->image;
            f_.imageRead[p->serial] = index;
        }
        // Only the reads that follow the first list of IDs without another call between.
        if (f_.firstIds &&
            (f_.readsAfterFirstIds.empty() ? *f_.firstIds : f_.readsAfterFirstIds.back().index) + 1 == index)
            f_.readsAfterFirstIds.push_back(std::move(read));
    } else if (name == "MsgWaitForMultipleObjects") {
        if (f_.starts.empty()) f_.lastPauseBeforeStart = index;
        // A pause of the checks begins with a wait of its whole second (with its event or, when
        // the system made none, on the message queue alone).
        if (record.args.number >= 1000 && previous_ != "MsgWaitForMultipleObjects") mark(Marker::Pause);
    } else if (name == "GetDesktopWindow") {
        mark(Marker::Escalation);
    } else if (name == "StartProgram") {
        mark(Marker::Start);
        f_.starts.push_back(StartCall{index, rd::sim::Narrow(record.args.path), static_cast<int>(record.args.number),
                                      static_cast<unsigned long>(record.args.flags)});
    } else if (name == "CreateObject") {
        if (!createAsked_) {
            mark(Marker::Create);
            f_.madeBeforeCreate = made_;
        }
        createAsked_ = f_.createAsked = true;
    } else if (name == "server.GetAppPath") {
        if (!f_.firstAppPath) f_.firstAppPath = index;
        f_.appPathDoneMs.reset();  // a call turned away as busy is made again
    } else if (name == "server.shutdown") {
        if (!f_.shutdownIndex) {
            f_.shutdownIndex = index;
            f_.shutdownSystemTicks = d_.clock().SystemTicks();
            mark(Marker::Shutdown);
        }
    } else if (name == "PostMessageA") {
        const rd::sim::Window* w = d_.world().FindWindowRecord(record.args.hwnd);
        // A request the system refused was still made: its grace runs from it.
        if (record.args.number == rd::kWmClose && w != nullptr && w->owner != d_.SelfPid())
            f_.closes.push_back(CloseRequest{index, record.atMs, record.atTicks, w->ownerSerial, w->title});
    } else if (name == "TerminateProcess") {
        Termination t{index, record.atMs, record.atTicks, {}};
        for (const rd::Hwnd hwnd : d_.world().ZOrder()) t.windowOwners.insert(d_.world().FindWindowRecord(hwnd)->ownerSerial);
        f_.terminations.push_back(std::move(t));
    }
    // GetAppPath that raised: it returned when the next call was made.
    if (name != "server.GetAppPath" && f_.firstAppPath && !f_.appPathDoneMs) f_.appPathDoneMs = record.atMs;
    previous_ = name;
}

void FactGatherer::OnServed(const std::string& op, const rd::Variant& answer) {
    if (op == "wmi.Count") {
        for (auto m = f_.markers.rbegin(); m != f_.markers.rend(); ++m)
            if (m->type == Marker::Query) {
                m->told = CountOf(answer);
                m->truthful = m->told && *m->told == static_cast<int>(d_.RunningWithImage(L"domivane.exe").size());
                break;
            }
    } else if (op == "server.create") {
        f_.objectCreated = true;
    } else if (op == "server.GetAppPath") {
        f_.appPathDoneMs = d_.NowMs();
    }
}

CheckSummary SummariseChecks(const RunFacts& f) {
    CheckSummary s;
    // The checks follow the shutdown call or, when there was none, the first look at the list.
    std::size_t i = 0;
    bool seenShutdown = false;
    for (std::size_t j = 0; j < f.markers.size(); ++j)
        if (f.markers[j].type == Marker::Shutdown) i = j + 1, seenShutdown = true;
    if (!seenShutdown) {
        // The look before the server's object is asked for is no check.
        for (std::size_t j = 0; j < f.markers.size(); ++j)
            if (f.markers[j].type == Marker::Create) i = j + 1;
        while (i < f.markers.size() && f.markers[i].type != Marker::Snapshot && f.markers[i].type != Marker::ProcessIds &&
               f.markers[i].type != Marker::Bind && f.markers[i].type != Marker::Escalation &&
               f.markers[i].type != Marker::Start)
            ++i;
        while (i < f.markers.size() && (f.markers[i].type == Marker::Snapshot || f.markers[i].type == Marker::ProcessIds))
            ++i;
    }
    bool inCheck = false, givenUp = false, awaitingQuery = false, listAnswered = false, listFailed = false;
    std::optional<int> told;
    auto begin = [&](const Marker& m) {
        if (s.checks > 0) s.lastTold = told;
        ++s.checks;
        s.startedAtMs.push_back(m.atMs);
        s.startedAtTicks.push_back(m.atTicks);
        s.startedAt.push_back(m.index);
        inCheck = true;
        awaitingQuery = false;
        listAnswered = false;
        listFailed = false;
        told.reset();
    };
    for (; i < f.markers.size(); ++i) {
        const Marker& m = f.markers[i];
        bool end = false;
        switch (m.type) {
        case Marker::Escalation:
        case Marker::Start: end = true; break;
        case Marker::Query:
            if (inCheck && awaitingQuery) {  // the query of this check's bind
                awaitingQuery = false;
                told = m.told;
                break;
            }
            [[fallthrough]];
        case Marker::Bind:
            // A census right after a check that was told none is the look before the start.
            if (inCheck && told && *told == 0) {
                end = true;
                break;
            }
            begin(m);  // a census with no pause before it is a check of its own all the same
            awaitingQuery = m.type == Marker::Bind;
            told = m.told;
            break;
        case Marker::ServiceGivenUp: givenUp = true; break;
        case Marker::Snapshot:
            if (inCheck && !told && (!listAnswered || listFailed)) {
                // The process list answers for a census that could not; one the system failed is
                // taken again within the same check.
                awaitingQuery = false;
                listAnswered = true;
                listFailed = m.failed;
                told = m.told;
                if (!m.failed) s.fellBack = true;
                break;
            }
            if (inCheck && told && *told == 0) {
                end = true;
                break;
            }
            if (givenUp) {  // once the service is given up, the list alone is the check
                begin(m);
                listAnswered = true;
                listFailed = m.failed;
                told = m.told;
                if (!m.failed) s.fellBack = true;
                break;
            }
            end = true;  // the look before the start
            break;
        case Marker::ProcessIds:
            if (!inCheck || (told && *told == 0)) end = true;
            break;
        case Marker::Pause:
            inCheck = false;
            break;
        case Marker::Shutdown:
        case Marker::Create: break;
        }
        if (end) {
            s.endedAtMs = m.atMs;
            s.endedAtTicks = m.atTicks;
            s.endedAt = m.index;
            break;
        }
    }
    if (s.checks > 0) s.lastTold = told;
    return s;
}

}  // namespace soak
