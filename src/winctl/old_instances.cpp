#include "winctl/old_instances.h"

#include <algorithm>

#include "wait/CWaitNDispatch.h"
#include "wait/waiter_slot.h"

namespace rd::winctl {

namespace {

constexpr int kMaxPauses = 50;
constexpr std::int32_t kPauseMilliseconds = 100;
constexpr int kLooks = 3;  // a look at the process list that fails is taken again
constexpr int kWalks = 3;  // a walk of the windows cut short is taken again

bool Contains(const std::vector<ServerInstance>& list, const ServerInstance& instance) {
    return std::any_of(list.begin(), list.end(),
                       [&](const ServerInstance& other) { return SameInstance(other, instance); });
}

// The process as it runs now: its ID, creation time and session, as far as they can be read.
// When image is given, the image is read while a handle holds the ID, so that what is read of
// it is of one process, not of one that took its ID in between.
// When kept is given, it receives the handle: while it is open the ID passes to no other process.
// gone tells that the handle shows the process has ended meanwhile.
ServerInstance InstanceOf(Platform& platform, ProcessId pid, std::optional<std::wstring>* image = nullptr,
                          ScopedHandle* kept = nullptr, bool* gone = nullptr) {
    ServerInstance instance;
    instance.pid = pid;
    ScopedHandle handle(platform, platform.OpenProcess(kProcessQueryLimitedInformation | kSynchronize, false, pid));
    std::int64_t created = 0;
    // Its start tells it from a process that took its ID: a read that fails is taken again.
    if (handle && (platform.GetProcessTimes(handle.get(), &created) || platform.GetProcessTimes(handle.get(), &created))) {
        instance.creationTime = created;
        instance.startAhead = created > platform.GetSystemTimeAsFileTime();
        instance.startReadAtTick = platform.GetTickCount64();
    }
    if (image != nullptr) {
        // What it runs decides whether it may be ended: a read that fails is taken again.
        std::wstring path;
        if (platform.QueryFullProcessImageName(pid, &path) || platform.QueryFullProcessImageName(pid, &path)) *image = path;
        else image->reset();
    }
    std::uint32_t session = 0;
    if (platform.ProcessIdToSessionId(pid, &session)) instance.session = session;
    if (gone != nullptr) *gone = handle && platform.WaitForSingleObject(handle.get(), 0) == kWaitObject0;
    if (kept != nullptr) *kept = std::move(handle);
    return instance;
}

// A handle on the recorded process, or none when its ID may have passed to another: its
// creation time, where it was recorded, and its image must still be the server's. While the
// handle is open the system gives the ID to no other process.
// A pinned ID (held since the look) names the process noted, which was read as the server then.
ScopedHandle Hold(Platform& platform, const ServerIdentity& identity, const ServerInstance& instance,
                  std::uint32_t access, bool pinned) {
    ScopedHandle process(platform, platform.OpenProcess(access, false, instance.pid));
    if (!process || pinned) return process;
    if (instance.creationTime || instance.ranAt) {
        std::int64_t created = 0;
        const bool read = platform.GetProcessTimes(process.get(), &created);
        if (instance.creationTime && (!read || created != *instance.creationTime)) return {};
        if (instance.ranAt && read && created > *instance.ranAt && created <= platform.GetSystemTimeAsFileTime())
            return {};
    }
    // A process whose image cannot be read is never taken for the server.
    std::wstring image;
    if (!platform.QueryFullProcessImageName(instance.pid, &image) || !identity.IsServerImage(image)) return {};
    return process;
}

bool Listed(const std::vector<ProcessId>& pids, ProcessId pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// Asked directly, for when no list can be had: whether the recorded process still runs.
bool StillThere(Platform& platform, const ServerInstance& instance) {
    const ScopedHandle process(
        platform, platform.OpenProcess(kProcessQueryLimitedInformation | kSynchronize, false, instance.pid));
    // Refused: it is there, but not ours to look at. No such process: it has gone.
    if (!process) return platform.GetLastError() != kErrorInvalidParameter;
    std::int64_t created = 0;
    if ((instance.creationTime || instance.ranAt) && platform.GetProcessTimes(process.get(), &created)) {
        ServerInstance now = instance;
        now.creationTime = created;
        now.startAhead = created > platform.GetSystemTimeAsFileTime();
        now.ranAt.reset();
        if (!SameInstance(instance, now)) return false;
    }
    // A process runs while its handle is not signalled; its exit code says nothing, for a
    // terminated server ends with 259 as well.
    const std::uint32_t wait = platform.WaitForSingleObject(process.get(), 0);
    if (wait == kWaitObject0) return false;
    if (wait == kWaitTimeout) return true;
    std::uint32_t code = kStillActive;
    return !platform.GetExitCodeProcess(process.get(), &code) || code == kStillActive;
}

// What runs now, with the old instances that a partial list, or none, cannot show asked for
// one by one; nothing when nothing can be told.
// What a look that could not read every image showed of the processes of the server's file name.
struct Sighting {
    int shown = 0;        // those it found, by their image or as an old instance still there
    bool hidden = false;  // a process whose image cannot be read, and not an old instance: it may be one
    int fresh = 0;        // processes it could not read, or not list, that have started since the first look
};

std::optional<std::vector<ServerInstance>> Current(Platform& platform, const ServerIdentity& identity,
                                                   const OldServers& old, bool* partialOut = nullptr,
                                                   Sighting* sighting = nullptr) {
    bool partial = false;
    int namedSeen = 0;
    std::vector<ProcessId> unread;
    std::optional<std::vector<ServerInstance>> now =
        ListServerInstances(platform, identity, &partial, &namedSeen, nullptr, nullptr, nullptr, &unread);
    if (partialOut != nullptr) *partialOut = partial || !now;
    Sighting seen{namedSeen, !now};
    const bool idsListed = now.has_value();
    if (now && partial && old.noted) {
        for (const ServerInstance& instance : *old.noted)
            if (!Contains(*now, instance) && Listed(unread, instance.pid) && !old.PassedOn(instance.pid) &&
                StillThere(platform, instance)) {
                now->push_back(instance);
                ++seen.shown;
            }
    } else if (!now && old.noted) {
        now.emplace();
        for (const ServerInstance& instance : *old.noted)
            if (!old.PassedOn(instance.pid) && StillThere(platform, instance)) now->push_back(instance), ++seen.shown;
        // The first look showed every process: each old one is asked for above, the copies in
        // other folders it saw here, and any other of the server's file name has started since.
        if (!old.partial) {
            for (const ServerInstance& copy : old.notServer)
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
            const bool oldId = old.noted && !old.PassedOn(pid) &&
                               std::any_of(old.noted->begin(), old.noted->end(),
                                           [&](const ServerInstance& i) { return i.pid == pid; });
            if (oldId || old.HidFromTheLook(pid)) seen.hidden = true;
            else ++seen.fresh;
        }
    if (sighting != nullptr) *sighting = seen;
    return now;
}

// Whether the process could be told for the server's and its windows were asked.
bool AskTopLevelWindowsToClose(Platform& platform, const ServerIdentity& identity, const OldServers& old,
                               const ServerInstance& instance) {
    const ScopedHandle held =
        Hold(platform, identity, instance, kProcessQueryLimitedInformation, old.Holds(instance.pid));
    if (!held) return false;
    // A window that goes while the walk stands on it has no next one, and the walk would end
    // before the server's windows: it is taken again from the top, each window asked once.
    std::vector<Hwnd> asked;
    for (int walk = 1; walk <= kWalks; ++walk) {
        Hwnd hwnd = platform.FindWindowA(nullptr, nullptr);
        while (hwnd != 0) {
            ProcessId owner = 0;
            platform.GetWindowThreadProcessId(hwnd, &owner);
            if (owner == instance.pid && std::find(asked.begin(), asked.end(), hwnd) == asked.end()) {
                platform.PostMessageA(hwnd, kWmClose, 0, 0);
                asked.push_back(hwnd);
            }
            const Hwnd next = platform.GetWindow(hwnd, kGwHwndNext);
            if (next == 0 && !platform.IsWindow(hwnd)) break;
            hwnd = next;
        }
        if (hwnd == 0) break;
    }
    return true;
}

// Which of these still run: from the list, or asked one by one when it cannot show them.
std::vector<ServerInstance> StillRunning(Platform& platform, const ServerIdentity& identity,
                                         const std::vector<ServerInstance>& instances) {
    bool partial = false;
    std::vector<ProcessId> unread;
    const auto now = ListServerInstances(platform, identity, &partial, nullptr, nullptr, nullptr, nullptr, &unread);
    std::vector<ServerInstance> out;
    for (const ServerInstance& instance : instances) {
        const bool listed = now && Contains(*now, instance);
        // An ID the list lacks, or whose image it read (another program's now), is no longer its.
        const bool mayRun = !now || (partial && Listed(unread, instance.pid));
        if (listed || (mayRun && StillThere(platform, instance))) out.push_back(instance);
    }
    return out;
}

enum class Waited { Gone, Stayed, NoGrace };

// Pauses, with the queue serviced, until none of them runs, for up to 50 pauses. A pause
// that could not be made ends the wait: the grace it was to give was not given.
Waited WaitForExit(Platform& platform, const ServerIdentity& identity, const std::vector<ServerInstance>& instances) {
    WaiterSlot waiter;
    waiter.Set(CWaitNDispatch::Create(platform));
    for (int pause = 1; pause <= kMaxPauses; ++pause) {
        try {
            waiter.Pause(platform, kPauseMilliseconds);
        } catch (const Error&) {
            return StillRunning(platform, identity, instances).empty() ? Waited::Gone : Waited::NoGrace;
        }
        if (StillRunning(platform, identity, instances).empty()) return Waited::Gone;
    }
    return Waited::Stayed;
}

struct Sorted {
    std::vector<ServerInstance> ours;       // old, in this session: this run may end them
    std::vector<ServerInstance> untouched;  // old, but in another session or not to be told
    bool fresh = false;                     // a server that was not there before shutdown
    std::vector<ServerInstance> freshOnes;  // those of them the list showed
};

Sorted Sort(Platform& platform, const std::vector<ServerInstance>& now, const OldServers& old) {
    std::optional<std::uint32_t> ownSession;
    std::uint32_t session = 0;
    if (platform.ProcessIdToSessionId(platform.GetCurrentProcessId(), &session)) ownSession = session;
    Sorted sorted;
    for (ServerInstance instance : now) {
        // Read then as a copy in another folder: the same process is no server now. With nothing
        // to tell it from one that took its ID, it is left alone, and none is started beside it.
        if (instance.unverified && Contains(old.notServer, instance)) {
            if (!instance.creationTime && !old.Holds(instance.pid)) sorted.untouched.push_back(instance);
            continue;
        }
        if (old.Undated(instance)) {
            sorted.untouched.push_back(instance);  // neither old nor new can be told: left alone, none beside
            continue;
        }
        if (!old.IsOld(instance)) {
            sorted.fresh = true;
            sorted.freshOnes.push_back(instance);
            continue;
        }
        // Old, but its start cannot be read: one of its ID started after the look is another.
        if (!instance.creationTime) instance.ranAt = old.notedAt;
        if (instance.unverified || !ownSession || !instance.session || *instance.session != *ownSession) {
            // Another session's, or one whose session cannot be told: not this run's to end.
            sorted.untouched.push_back(instance);
        } else {
            sorted.ours.push_back(instance);
        }
    }
    return sorted;
}

}  // namespace

bool SameInstance(const ServerInstance& a, const ServerInstance& b) {
    if (a.pid != b.pid) return false;
    if (a.creationTime && b.creationTime) return *a.creationTime == *b.creationTime;
    if (a.creationTime && b.ranAt && !a.startAhead) return *a.creationTime <= *b.ranAt;
    if (b.creationTime && a.ranAt && !b.startAhead) return *b.creationTime <= *a.ranAt;
    return true;
}

bool OldServers::IsOld(const ServerInstance& read) const {
    // A start ahead of the clock but no later than the look's clock carried on to the read is
    // one after the look, before a step back: it can be set against the look after all.
    ServerInstance instance = read;
    if (instance.startAhead && instance.startReadAtTick >= notedAtTick &&
        *instance.creationTime <= notedAt + static_cast<std::int64_t>(instance.startReadAtTick - notedAtTick) * 10000)
        instance.startAhead = false;
    // A start read as another's than the noted instance's of that ID: the instance has ended.
    if (noted && instance.creationTime && !Holds(instance.pid) && !PassedOn(instance.pid) &&
        std::any_of(noted->begin(), noted->end(), [&](const ServerInstance& then) {
            return then.pid == instance.pid && !SameInstance(then, instance);
        }))
        passedOn.push_back(instance.pid);
    if (PassedOn(instance.pid)) return false;
    // A handle held since the look keeps the ID on the process noted.
    if (noted && (Contains(*noted, instance) || (Holds(instance.pid) && std::any_of(noted->begin(), noted->end(),
                                                    [&](const ServerInstance& then) { return then.pid == instance.pid; }))))
        return true;
    if (noted && !partial) return false;
    if (noted && !HidFromTheLook(instance.pid)) return false;
    // What the look could not show is told by its start; one whose start cannot be read is
    // not taken for old.
    return instance.creationTime && *instance.creationTime <= notedAt;
}

bool OldServers::Holds(ProcessId pid) const {
    return std::find(heldPids.begin(), heldPids.end(), pid) != heldPids.end();
}

bool OldServers::PassedOn(ProcessId pid) const {
    return std::find(passedOn.begin(), passedOn.end(), pid) != passedOn.end();
}

bool OldServers::Undated(const ServerInstance& instance) const {
    return !IsOld(instance) && (!noted || partial) && HidFromTheLook(instance.pid) && !instance.creationTime;
}

bool OldServers::HidFromTheLook(ProcessId pid) const {
    return !idsAtLook || std::find(unreadAtLook.begin(), unreadAtLook.end(), pid) != unreadAtLook.end();
}

std::optional<std::vector<ServerInstance>> ListServerInstances(Platform& platform,
                                                               const ServerIdentity& identity,
                                                               bool* partial, int* namedSeen,
                                                               std::vector<ServerInstance>* notServer,
                                                               std::vector<ScopedHandle>* held,
                                                               std::vector<ProcessId>* heldPids,
                                                               std::vector<ProcessId>* unread) {
    if (unread != nullptr) unread->clear();
    if (partial != nullptr) *partial = false;
    if (namedSeen != nullptr) *namedSeen = 0;
    struct Candidate {
        ProcessId pid;
        std::wstring exeFile;  // the image's file name
    };
    std::vector<Candidate> candidates;
    std::vector<ProcessEntry> processes;
    bool listed = false;
    // A look at the process list that fails is taken again before anything less will do.
    for (int look = 1; look <= kLooks && !listed; ++look) listed = platform.CreateToolhelp32Snapshot(&processes);
    if (listed) {
        for (ProcessEntry& process : processes) candidates.push_back({process.pid, std::move(process.exeFile)});
    } else {
        // The IDs and their images are another way to the same list, a whole one when every
        // image could be read.
        std::vector<ProcessId> pids;
        if (!platform.EnumProcesses(&pids)) {
            if (partial != nullptr) *partial = true;
            return std::nullopt;
        }
        for (const ProcessId pid : pids) {
            std::wstring image;
            const bool read = platform.QueryFullProcessImageName(pid, &image);
            if (read) {
                candidates.push_back({pid, FileNameOf(image)});
            } else {
                if (partial != nullptr) *partial = true;
                if (unread != nullptr) unread->push_back(pid);
            }
        }
    }
    std::vector<ServerInstance> out;
    for (Candidate& candidate : candidates) {
        if (!identity.HasServerFileName(candidate.exeFile)) continue;
        // A copy in another folder is not the server; one whose image cannot be read may be,
        // and is never ended. One read decides, made while a handle holds the ID.
        std::optional<std::wstring> image;
        ScopedHandle handle;
        bool gone = false;
        ServerInstance instance = InstanceOf(platform, candidate.pid, &image, held != nullptr ? &handle : nullptr, &gone);
        if (gone) continue;  // it ended after the list was taken
        if (image && !identity.HasServerFileName(FileNameOf(*image))) continue;  // its ID has passed on
        if (namedSeen != nullptr) ++*namedSeen;
        if (handle) {
            held->push_back(std::move(handle));
            if (heldPids != nullptr) heldPids->push_back(candidate.pid);
        }
        if (image && identity.FolderKnown() && !identity.IsServerImage(*image)) {
            if (notServer != nullptr) notServer->push_back(instance);
            continue;
        }
        instance.unverified = !image;
        out.push_back(instance);
    }
    return out;
}

OldServers NoteOldServers(Platform& platform, const ServerIdentity& identity) {
    OldServers old;
    old.notedAt = platform.GetSystemTimeAsFileTime();
    old.notedAtTick = platform.GetTickCount64();
    old.noted = ListServerInstances(platform, identity, &old.partial, nullptr, &old.notServer, &old.held, &old.heldPids,
                                    &old.unreadAtLook);
    // A list of IDs (whole, or with the images it could not read) tells what the look could not see.
    old.idsAtLook = old.noted.has_value();
    // One whose start could not be read ran at the look: a later process of its ID is another.
    if (old.noted)
        for (ServerInstance& instance : *old.noted)
            if (!instance.creationTime) instance.ranAt = old.notedAt;
    for (ServerInstance& instance : old.notServer)
        if (!instance.creationTime) instance.ranAt = old.notedAt;
    return old;
}

OwnerTest OldServerTest(Platform& platform, const ServerIdentity& identity, const OldServers& old) {
    return [&platform, &identity, &old](ProcessId pid) {
        return identity.IsServerProcess(pid) && old.IsOld(InstanceOf(platform, pid));
    };
}

bool TerminateInstance(Platform& platform, const ServerIdentity& identity, const OldServers& old,
                       const ServerInstance& instance) {
    const ScopedHandle process = Hold(platform, identity, instance, kProcessAllAccess, old.Holds(instance.pid));
    if (!process) return false;
    // The code it reports while it runs (259) becomes its exit code; one that cannot be read is
    // taken for that. Any other code says it has ended already.
    std::uint32_t exitCode = kStillActive;
    if (platform.GetExitCodeProcess(process.get(), &exitCode) && exitCode != kStillActive) return false;
    return platform.TerminateProcess(process.get(), kStillActive) > 0;
}

namespace {

// A look at what runs, with the census where the list cannot show every process.
struct CountedLook {
    std::optional<std::vector<ServerInstance>> now;
    bool hidden = false;       // the census counts one that no list shows and that may be old
    bool freshUnseen = false;  // it counts one started since the first look, unreadable
};

CountedLook LookAndCount(Platform& platform, const ServerIdentity& identity, const OldServers& old,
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

PreStart EndOldInstances(Platform& platform, const ServerIdentity& identity, const OldServers& old,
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
