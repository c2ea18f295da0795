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

// What runs now, with the old instances that a partial list, or none, cannot show asked for
// one by one; nothing when nothing can be told.
std::optional<std::vector<ServerInstance>> Current(Platform& platform, const ServerIdentity& identity,
                                                   OldServers& old, bool* partialOut = nullptr,
                                                   Sighting* sighting = nullptr) {
    std::optional<ServerList> list = ListServerInstances(platform, identity);
    const bool partial = !list || list->partial;
    if (partialOut != nullptr) *partialOut = partial;
    std::optional<std::vector<ServerInstance>> now;
    std::vector<ProcessId> unread;
    if (list) now = list->Servers(), unread = std::move(list->unread);
    Sighting seen{list ? list->named : 0, !now};
    const bool idsListed = now.has_value();
    if (now && partial && old.Looked()) {
        for (const ServerInstance& instance : old.Noted())
            if (!Contains(*now, instance) && Listed(unread, instance.pid) && !old.PassedOn(instance.pid) &&
                StillThere(platform, instance)) {
                now->push_back(instance);
                ++seen.shown;
            }
    } else if (!now && old.Looked()) {
        now.emplace();
        for (const ServerInstance& instance : old.Noted())
            if (!old.PassedOn(instance.pid) && StillThere(platform, instance)) now->push_back(instance), ++seen.shown;
        // The first look showed every process: each old one is asked for above, the copies in
        // other folders it saw here, and any other of the server's file name has started since.
        if (!old.Partial()) {
            for (const ServerInstance& copy : old.Copies())
                if (StillThere(platform, copy)) ++seen.shown;
            seen.hidden = false;
            seen.fresh = 1;
        }
    }
    if (idsListed)
        for (const ProcessId pid : unread) {
            // An old instance asked for by its ID is known; one of them that seems gone while its
            // ID is still listed is not.
            if (std::any_of(now->begin(), now->end(), [&](const ServerInstance& i) { return i.pid == pid; })) continue;
            // One the first look's whole list of IDs did not have hidden has started since,
            // unless it is an old instance's ID.
            const std::vector<ServerInstance> noted = old.Noted();
            const bool oldId = old.Looked() && !old.PassedOn(pid) &&
                               std::any_of(noted.begin(), noted.end(),
                                           [&](const ServerInstance& i) { return i.pid == pid; });
            if (oldId || old.HidFromTheLook(pid)) seen.hidden = true;
            else ++seen.fresh;
        }
    if (sighting != nullptr) *sighting = seen;
    return now;
}


struct Sorted {
    std::vector<ServerInstance> ours;       // old, in this session: this run may end them
    std::vector<ServerInstance> untouched;  // old, but in another session or not to be told
    bool fresh = false;                     // a server that was not there before shutdown
    std::vector<ServerInstance> freshOnes;  // those of them the list showed
};

Sorted Sort(Platform& platform, const std::vector<ServerInstance>& now, OldServers& old) {
    const processes::OwnSession own(platform);
    const std::optional<std::uint32_t>& ownSession = own.Id();
    Sorted sorted;
    for (ServerInstance instance : now) {
        old.NotePassing(instance);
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
        if (instance.unverified || !ownSession || !instance.session || *instance.session != *ownSession) {
            // Another session's, or one whose session cannot be told: not this run's to end.
            sorted.untouched.push_back(instance);
        } else {
            sorted.ours.push_back(instance);
        }
    }
    return sorted;
}


// A look at what runs, with the census where the list cannot show every process.
struct CountedLook {
    std::optional<std::vector<ServerInstance>> now;
    bool hidden = false;       // the census counts one that no list shows and that may be old
    bool freshUnseen = false;  // it counts one started since the first look, unreadable
};

CountedLook LookAndCount(Platform& platform, const ServerIdentity& identity, OldServers& old,
                         const std::function<std::optional<int>()>& census) {
    CountedLook look;
    bool partial = false;
    Sighting seen;
    look.now = Current(platform, identity, old, &partial, &seen);
    if (!partial || !census) return look;
    // The list missed processes whose image cannot be read: the census counts every process of
    // the server's file name. One it counts and no list shows cannot be told from the server.
    std::optional<int> counted = census();
    // What the list showed must still run at the count: one that ended or started in between
    // makes the count another moment's. A list right after the count tells; while it shows
    // otherwise, the count is taken again (one that cannot be had leaves the last).
    for (int again = 1; counted && again < kLooks; ++again) {
        Sighting after;
        std::optional<std::vector<ServerInstance>> then = Current(platform, identity, old, &partial, &after);
        if (!partial) {
            look.now = std::move(then);
            return look;
        }
        if (after.shown == seen.shown && after.hidden == seen.hidden) break;
        look.now = std::move(then);
        seen = after;
        const std::optional<int> recounted = census();
        if (!recounted) break;
        counted = recounted;
    }
    // A count below what the list shows is false, and tells nothing of what the list cannot.
    if (counted && *counted < seen.shown) counted.reset();
    // Neither a whole list nor a count: a server may run unseen, and none is started beside it.
    if (!counted) {
        look.hidden = true;
        return look;
    }
    if (*counted > seen.shown) {
        // One may have started or ended between the list and the count: a list and a count
        // taken again, one right after the other, decide.
        look.now = Current(platform, identity, old, &partial, &seen);
        const std::optional<int> recounted = census();
        if (recounted && *recounted < *counted && seen.hidden) {
            // The count went down while a process hidden from the list ran: a third list
            // tells whether it has gone; while it runs, the larger count stands.
            look.now = Current(platform, identity, old, &partial, &seen);
            if (!seen.hidden) counted = recounted;
        } else if (recounted) {
            counted = recounted;
        }
        look.hidden = *counted > seen.shown && seen.hidden;
    }
    if (!look.now && *counted == 0) look.now.emplace();
    // Counted, but by no list shown: one started since the first look whose image cannot be
    // read, which may be the server.
    look.freshUnseen = *counted > seen.shown && seen.fresh > 0;
    return look;
}

}  // namespace

PreStart EndOldInstances(Platform& platform, const ServerIdentity& identity, OldServers& old,
                         ProcessId alreadyAsked, const std::function<std::optional<int>()>& census) {
    CountedLook look = LookAndCount(platform, identity, old, census);
    // Blind: with nothing noted either, a start could make a second server.
    if (look.hidden || !look.now) return PreStart::OldInstanceRemains;
    Sorted sorted = Sort(platform, *look.now, old);
    if (look.freshUnseen) sorted.fresh = true;
    if (!sorted.ours.empty() || !sorted.untouched.empty()) {
        // Only one that was asked (here, or by the escalation) is terminated after its grace.
        std::vector<ServerInstance> asked;
        for (const ServerInstance& instance : sorted.ours)
            if (instance.pid == alreadyAsked || AskTopLevelWindowsToClose(platform, identity, old, instance))
                asked.push_back(instance);
        // A server whose window has gone may still be writing its data; one that is not ours
        // to end may be on its way out.
        std::vector<ServerInstance> waitedFor = sorted.ours;
        waitedFor.insert(waitedFor.end(), sorted.untouched.begin(), sorted.untouched.end());
        // Only one that has had its grace is terminated.
        if (WaitForExit(platform, identity, waitedFor) == Waited::Stayed) {
            const std::vector<ServerInstance> stuck = StillRunning(platform, identity, asked);
            for (const ServerInstance& instance : stuck) TerminateInstance(platform, identity, old, instance);
            if (!stuck.empty()) WaitForExit(platform, identity, waitedFor);
        }
        // What is there now decides, as it would have without the wait.
        const std::vector<ServerInstance> freshBefore = sorted.freshOnes;
        look = LookAndCount(platform, identity, old, census);
        if (look.hidden) return PreStart::OldInstanceRemains;
        if (look.now) {
            sorted = Sort(platform, *look.now, old);
            if (look.freshUnseen) sorted.fresh = true;
        } else {
            sorted.ours = StillRunning(platform, identity, sorted.ours);
            sorted.untouched = StillRunning(platform, identity, sorted.untouched);
        }
        // A server started by others that the first look showed is asked for by itself where
        // this look cannot list it: a census alone does not make it gone.
        if (!sorted.fresh && !freshBefore.empty() && !StillRunning(platform, identity, freshBefore).empty())
            sorted.fresh = true;
    }
    if (!sorted.ours.empty() || !sorted.untouched.empty()) return PreStart::OldInstanceRemains;
    return sorted.fresh ? PreStart::RunningAgain : PreStart::Clear;
}

}  // namespace rd::winctl
