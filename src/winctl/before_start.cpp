// The last look before the server is started again: an old instance that still runs would
// make the start a second server, so it is ended first, or the start is left out.
#include "winctl/before_start.h"

#include <algorithm>

#include "processes/process_list.h"
#include "winctl/escalation.h"

namespace rd::winctl {

namespace {

constexpr int kLooks = 3;  // lists and counts taken together, at most

// What a look that could not read every image showed of the processes of the server's file name.
struct Sighting {
    int shown = 0;        // those it found, by their image or as an old instance still there
    bool hidden = false;  // a process whose image cannot be read, and not an old instance: it may be one
    int fresh = 0;        // processes it could not read, or not list, that have started since the first look
};

// One look at what runs, with the old instances that a partial list, or none, cannot show
// asked for one by one; nothing when nothing can be told.
struct Look {
    std::optional<std::vector<ServerInstance>> now;
    bool partial = false;
    Sighting seen;
    std::vector<ProcessId> copies;  // unread IDs that are still the first look's copies
};

using Census = std::function<std::optional<int>()>;

// The look before the start, with what it looks through: the system, the server's identity,
// the old servers noted and the census.
class LookBeforeStart {
public:
    LookBeforeStart(Platform& platform, const ServerIdentity& identity, OldServers& old, const Census& census)
        : platform_(platform), identity_(identity), old_(old), census_(census) {}

    // What can be seen before the start. After an end (earlier, the look before it, sorted),
    // the earlier look's servers are asked for by themselves where this look cannot list them.
    Observation Observe(const Sorted* earlier = nullptr);
    // Each old server of this session is asked to close (one asked already, by the escalation,
    // is not asked again), all are given their grace, and those asked are terminated after it.
    void EndTheOld(const Sorted& sorted, ProcessId alreadyAsked);

private:
    Look Current() const;
    void AddUnlisted(const std::vector<ProcessId>& unread, Look& look) const;
    void AskForEach(Look& look) const;
    void CountUnread(const std::vector<ProcessId>& unread, Look& look) const;
    bool Settle(Look& look, std::optional<int>& counted) const;
    bool Recount(Look& look, int& counted) const;
    Observation LookAndCount() const;
    void AddStillRunning(const Sorted& earlier, std::vector<ServerInstance>& now) const;

    Platform& platform_;
    const ServerIdentity& identity_;
    OldServers& old_;
    const Census& census_;
};

// A partial list: the old instances it cannot show, whose IDs it lists unread, asked for; so
// are the copies in other folders the first look read, which a census counts as well.
void LookBeforeStart::AddUnlisted(const std::vector<ProcessId>& unread, Look& look) const {
    for (const ServerInstance& instance : old_.Noted()) {
        if (Contains(*look.now, instance) || !Listed(unread, instance.pid) || old_.PassedOn(instance.pid)) continue;
        // One held since the first look is asked through its handle: an open of its ID that
        // fails cannot tell it gone while the handle keeps it.
        const std::optional<bool> held = old_.HeldRunning(instance.pid);
        if (held ? *held : StillThere(platform_, instance, IdList::ShowsItNow)) {
            look.now->push_back(instance);
            ++look.seen.shown;
        }
    }
    for (const ServerInstance& copy : old_.Copies())
        if (Listed(unread, copy.pid) && StillThere(platform_, copy)) {
            look.copies.push_back(copy.pid);
            ++look.seen.shown;
        }
}

// No list: each old instance asked for by itself.
void LookBeforeStart::AskForEach(Look& look) const {
    look.now.emplace();
    for (const ServerInstance& instance : old_.Noted())
        if (!old_.PassedOn(instance.pid) && StillThere(platform_, instance))
            look.now->push_back(instance), ++look.seen.shown;
    // The first look showed every process: each old one is asked for above, the copies in
    // other folders it saw here, and any other of the server's file name has started since.
    if (!old_.Partial()) {
        for (const ServerInstance& copy : old_.Copies())
            if (StillThere(platform_, copy)) ++look.seen.shown;
        look.seen.hidden = false;
        look.seen.fresh = 1;
    }
}

void LookBeforeStart::CountUnread(const std::vector<ProcessId>& unread, Look& look) const {
    for (const ProcessId pid : unread) {
        // An old instance asked for by its ID is known; one of them that seems gone while its
        // ID is still listed is not.
        if (std::any_of(look.now->begin(), look.now->end(), [&](const ServerInstance& i) { return i.pid == pid; }) ||
            Listed(look.copies, pid))
            continue;
        // One the first look's whole list of IDs did not have hidden has started since,
        // unless it is an old instance's ID.
        const bool oldId = old_.Looked() && !old_.PassedOn(pid) && old_.NotedId(pid);
        if (oldId || old_.HidFromTheLook(pid)) look.seen.hidden = true;
        else ++look.seen.fresh;
    }
}

// One look at what runs, with the old instances that a partial list, or none, cannot show
// asked for one by one; nothing when nothing can be told.
Look LookBeforeStart::Current() const {
    std::optional<ServerList> list = ListServerInstances(platform_, identity_);
    Look look;
    look.partial = !list || list->partial;
    std::vector<ProcessId> unread;
    if (list) look.now = list->Servers(), unread = std::move(list->unread);
    look.seen = Sighting{list ? list->named : 0, !look.now};
    const bool idsListed = look.now.has_value();
    if (look.now && look.partial && old_.Looked()) {
        AddUnlisted(unread, look);
        // An ID held since the first look is that old instance's, asked for above through its
        // handle: what runs under every ID it could not read is known then.
        if (std::all_of(unread.begin(), unread.end(), [&](ProcessId pid) { return old_.Holds(pid); }))
            look.partial = false;
    } else if (!look.now && old_.Looked()) AskForEach(look);
    if (idsListed) CountUnread(unread, look);
    return look;
}

// What the list showed must still run at the count: one that ended or started in between
// makes the count another moment's. A list right after the count tells; while it shows
// otherwise, the count is taken again. Where that cannot be had, there is no count: a list is
// never set against a count of another moment. False when a whole list came, which is then the
// look.
bool LookBeforeStart::Settle(Look& look, std::optional<int>& counted) const {
    for (int again = 1; counted && again < kLooks; ++again) {
        Look then = Current();
        if (!then.partial) {
            look = std::move(then);
            return false;
        }
        if (then.seen.shown == look.seen.shown && then.seen.hidden == look.seen.hidden) break;
        look = std::move(then);
        counted = census_();
    }
    return true;
}

// One may have started or ended between the list and the count: a list and a count taken
// again, one right after the other, and settled by a list after them, decide. Tells whether
// one counted may be old.
bool LookBeforeStart::Recount(Look& look, int& counted) const {
    Look again = Current();
    look.now = std::move(again.now), look.seen = again.seen;
    std::optional<int> recounted = census_();
    // A whole list after the recount is the look.
    if (!Settle(look, recounted)) return false;
    // No count to set against this list: one it cannot show may be old.
    if (!recounted) return look.seen.hidden;
    if (*recounted < counted && look.seen.hidden) {
        // The count went down while a process hidden from the list ran: a third list tells
        // whether it has gone. While it runs, the larger count stands, set against the list
        // taken beside it, which showed fewer: never against this one of another moment.
        again = Current();
        look.now = std::move(again.now), look.seen = again.seen;
        if (look.seen.hidden) return true;
    }
    counted = *recounted;
    return counted > look.seen.shown && look.seen.hidden;
}

// A look at what runs, with the census where the list cannot show every process.
Observation LookBeforeStart::LookAndCount() const {
    Observation seen;
    Look look = Current();
    const auto takeLook = [&] {
        seen.now = look.now;
        seen.whole = !look.partial;
    };
    takeLook();
    if (!look.partial || !census_) return seen;
    // The list missed processes whose image cannot be read: the census counts every process of
    // the server's file name. One it counts and no list shows cannot be told from the server.
    std::optional<int> counted = census_();
    const bool settled = Settle(look, counted);
    takeLook();
    if (!settled) return seen;
    // A count below what the list shows is false, and tells nothing of what the list cannot.
    if (counted && *counted < look.seen.shown) counted.reset();
    // Neither a whole list nor a count: a server may run unseen, and none is started beside it.
    if (!counted) {
        seen.hidden = true;
        return seen;
    }
    if (*counted > look.seen.shown) {
        seen.hidden = Recount(look, *counted);
        takeLook();
    }
    if (!seen.now && *counted == 0) seen.now.emplace();
    // Counted, but by no list shown: one started since the first look whose image cannot be
    // read, which may be the server.
    seen.freshUnseen = *counted > look.seen.shown && look.seen.fresh > 0;
    return seen;
}

// The earlier look's old servers that now lacks and that still run, asked for by themselves.
void LookBeforeStart::AddStillRunning(const Sorted& earlier, std::vector<ServerInstance>& now) const {
    std::vector<ServerInstance> unseen;
    for (const std::vector<ServerInstance>* sorted : {&earlier.ours, &earlier.untouched})
        for (const ServerInstance& instance : *sorted)
            if (!Contains(now, instance)) unseen.push_back(instance);
    if (unseen.empty()) return;
    for (ServerInstance& instance : StillRunning(platform_, identity_, unseen)) now.push_back(std::move(instance));
}

Observation LookBeforeStart::Observe(const Sorted* earlier) {
    Observation seen = LookAndCount();
    if (seen.hidden) return seen;
    if (seen.now) {
        // Without a whole list, what runs is a partial list, the old servers noted asked for by
        // themselves, or a count of none: the earlier look's old servers that it does not show
        // are asked for by themselves too, since a census alone does not make one gone.
        if (earlier != nullptr && !seen.whole) AddStillRunning(*earlier, *seen.now);
        seen.ownSession = processes::OwnSession(platform_).Id();
        for (const ServerInstance& instance : *seen.now) old_.NotePassing(instance);
    } else if (earlier != nullptr) {
        seen.left = Observation::Left{StillRunning(platform_, identity_, earlier->ours),
                                      StillRunning(platform_, identity_, earlier->untouched), earlier->fresh};
    }
    if (earlier == nullptr || (!seen.now && !seen.left)) return seen;
    // A server started by others that the earlier look showed is asked for by itself where
    // this look cannot list it: a census alone does not make it gone.
    const bool fresh = seen.now ? Sort(seen, old_).fresh : seen.left->fresh;
    if (!fresh && !earlier->freshOnes.empty())
        seen.earlierFreshRuns = !StillRunning(platform_, identity_, earlier->freshOnes).empty();
    return seen;
}

void LookBeforeStart::EndTheOld(const Sorted& sorted, ProcessId alreadyAsked) {
    std::vector<ServerInstance> asked;
    // A server whose window has gone may still be writing its data; one that is not ours
    // to end may be on its way out.
    std::vector<ServerInstance> waitedFor = sorted.ours;
    waitedFor.insert(waitedFor.end(), sorted.untouched.begin(), sorted.untouched.end());
    AskGraceTerminate({
        .ask = [&] { asked = AskTopLevelWindowsToClose(platform_, identity_, old_, sorted.ours, alreadyAsked); },
        .grace = [&] { return WaitForExit(platform_, identity_, waitedFor); },
        .terminate =
            [&] {
                const std::vector<ServerInstance> stuck = StillRunning(platform_, identity_, asked);
                for (const ServerInstance& instance : stuck) TerminateInstance(platform_, identity_, old_, instance);
                if (!stuck.empty()) WaitForExit(platform_, identity_, waitedFor);
            },
    });
}

}  // namespace

Sorted Sort(const Observation& seen, const OldServers& old) {
    Sorted sorted;
    sorted.fresh = seen.freshUnseen;
    if (!seen.now) return sorted;
    for (ServerInstance instance : *seen.now) {
        const Age age = old.Classify(instance);
        if (age == Age::NotTheServer) continue;
        if (age == Age::Undated) {
            sorted.untouched.push_back(instance);  // neither old nor new can be told: left alone, none beside
            continue;
        }
        if (age == Age::StartedSince) {
            sorted.fresh = true;
            sorted.freshOnes.push_back(instance);
            continue;
        }
        instance = old.DatedByTheLook(instance);
        const bool ownSession = seen.ownSession && instance.session && *instance.session == *seen.ownSession;
        // Another session's, or one whose session cannot be told: not this run's to end.
        (instance.unverified || !ownSession ? sorted.untouched : sorted.ours).push_back(instance);
    }
    return sorted;
}

PreStart Decide(const Observation& seen, const OldServers& old) {
    // Blind: with nothing noted either, a start could make a second server.
    if (seen.hidden || (!seen.now && !seen.left)) return PreStart::OldInstanceRemains;
    Sorted sorted;
    if (seen.now) sorted = Sort(seen, old);
    else sorted.ours = seen.left->ours, sorted.untouched = seen.left->untouched, sorted.fresh = seen.left->fresh;
    if (seen.earlierFreshRuns) sorted.fresh = true;
    if (!sorted.ours.empty() || !sorted.untouched.empty()) return PreStart::OldInstanceRemains;
    return sorted.fresh ? PreStart::RunningAgain : PreStart::Clear;
}

PreStart EndOldInstances(Platform& platform, const ServerIdentity& identity, OldServers& old,
                         ProcessId alreadyAsked, const std::function<std::optional<int>()>& census) {
    LookBeforeStart look(platform, identity, old, census);
    const Observation first = look.Observe();
    const PreStart verdict = Decide(first, old);
    if (verdict != PreStart::OldInstanceRemains || first.hidden || !first.now) return verdict;
    // What is there after the end decides, as it would have without it.
    const Sorted sorted = Sort(first, old);
    look.EndTheOld(sorted, alreadyAsked);
    return Decide(look.Observe(&sorted), old);
}

}  // namespace rd::winctl
