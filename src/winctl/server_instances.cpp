#include "winctl/server_instances.h"

#include <algorithm>

#include "processes/process_list.h"

namespace rd::winctl {

namespace {

constexpr int kSnapshotTries = 3;  // a look at the process list that fails is taken again

ServerInstance InstanceOf(const processes::ProcessFacts& facts) {
    ServerInstance instance;
    instance.pid = facts.pid;
    instance.creationTime = facts.creationTime;
    instance.startAhead = facts.startAhead;
    instance.startReadAtTick = facts.startReadAtTick;
    instance.session = facts.session;
    return instance;
}

}  // namespace

bool Listed(const std::vector<ProcessId>& pids, ProcessId pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

bool SameInstance(const ServerInstance& a, const ServerInstance& b) {
    if (a.pid != b.pid) return false;
    if (a.creationTime && b.creationTime) return *a.creationTime == *b.creationTime;
    if (a.creationTime && b.ranAt && !a.startAhead) return *a.creationTime <= *b.ranAt;
    if (b.creationTime && a.ranAt && !b.startAhead) return *b.creationTime <= *a.ranAt;
    return true;
}

bool StartNamesInstance(Platform& platform, const ServerInstance& instance, std::int64_t created) {
    ServerInstance now = instance;
    now.creationTime = created;
    now.startAhead = created > platform.GetSystemTimeAsFileTime();
    now.ranAt.reset();
    return SameInstance(instance, now);
}

bool Contains(const std::vector<ServerInstance>& list, const ServerInstance& instance) {
    return std::any_of(list.begin(), list.end(),
                       [&](const ServerInstance& other) { return SameInstance(other, instance); });
}

std::optional<ServerList> ListServerInstances(Platform& platform, const ServerIdentity& identity, bool keepHandles,
                                              std::optional<std::int64_t> lookBegan) {
    std::optional<processes::ProcessList> list = processes::ReadProcessList(platform, kSnapshotTries, true);
    if (!list) return std::nullopt;
    ServerList out;
    out.unread = list->unread;
    out.partial = !list->Whole();
    for (const processes::ListedProcess& process : list->processes) {
        if (!identity.HasServerFileName(process.fileName)) continue;
        // A copy in another folder is not the server; one whose image cannot be read may be,
        // and is never ended. One read decides, made while a handle holds the ID.
        processes::ProcessFacts facts = processes::ReadProcess(platform, process.pid, true, keepHandles, true);
        if (facts.gone) continue;  // it ended after the list was taken
        if (facts.image && !identity.HasServerFileName(processes::FileNameOf(*facts.image))) continue;  // its ID has passed on
        ++out.named;
        if (lookBegan && facts.creationTime && !facts.startAhead && *facts.creationTime > *lookBegan) continue;
        ServerInstance instance = InstanceOf(facts);
        if (facts.handle) {
            out.held.push_back(std::move(facts.handle));
            out.heldPids.push_back(process.pid);
        }
        if (facts.image && identity.FolderKnown() && !identity.IsServerImage(*facts.image)) {
            out.notServer.push_back(instance);
            continue;
        }
        instance.unverified = !facts.image;
        out.servers.push_back(instance);
    }
    return out;
}

ServerInstance InstanceNow(Platform& platform, ProcessId pid) {
    return InstanceOf(processes::ReadProcess(platform, pid, false, false, false));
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

bool OldServers::Holds(ProcessId pid) const { return Listed(heldPids, pid); }

bool OldServers::PassedOn(ProcessId pid) const { return Listed(passedOn, pid); }

bool OldServers::Undated(const ServerInstance& instance) const {
    return !IsOld(instance) && (!noted || partial) && HidFromTheLook(instance.pid) && !instance.creationTime;
}

bool OldServers::HidFromTheLook(ProcessId pid) const { return !idsAtLook || Listed(unreadAtLook, pid); }

OldServers NoteOldServers(Platform& platform, const ServerIdentity& identity) {
    OldServers old;
    old.notedAt = platform.GetSystemTimeAsFileTime();
    old.notedAtTick = platform.GetTickCount64();
    std::optional<ServerList> list = ListServerInstances(platform, identity, true, old.notedAt);
    old.partial = !list || list->partial;
    if (list) {
        old.noted = std::move(list->servers);
        old.notServer = std::move(list->notServer);
        old.held = std::move(list->held);
        old.heldPids = std::move(list->heldPids);
        old.unreadAtLook = std::move(list->unread);
    }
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
        return identity.IsServerProcess(pid) && old.IsOld(InstanceNow(platform, pid));
    };
}

bool StillThere(Platform& platform, const ServerInstance& instance) {
    const ScopedHandle process(
        platform, platform.OpenProcess(kProcessQueryLimitedInformation | kSynchronize, false, instance.pid));
    // Refused: it is there, but not ours to look at. No such process: it has gone.
    if (!process) return platform.GetLastError() != kErrorInvalidParameter;
    std::int64_t created = 0;
    if ((instance.creationTime || instance.ranAt) && platform.GetProcessTimes(process.get(), &created) &&
        !StartNamesInstance(platform, instance, created))
        return false;
    // A process runs while its handle is not signalled; its exit code says nothing, for a
    // terminated server ends with 259 as well.
    const std::uint32_t wait = platform.WaitForSingleObject(process.get(), 0);
    if (wait == kWaitObject0) return false;
    if (wait == kWaitTimeout) return true;
    std::uint32_t code = kStillActive;
    return !platform.GetExitCodeProcess(process.get(), &code) || code == kStillActive;
}

std::vector<ServerInstance> StillRunning(Platform& platform, const ServerIdentity& identity,
                                         const std::vector<ServerInstance>& instances) {
    const std::optional<ServerList> now = ListServerInstances(platform, identity);
    std::vector<ServerInstance> out;
    for (const ServerInstance& instance : instances) {
        const bool listed = now && Contains(now->servers, instance);
        // An ID the list lacks, or whose image it read (another program's now), is no longer its.
        const bool mayRun = !now || (now->partial && Listed(now->unread, instance.pid));
        if (listed || (mayRun && StillThere(platform, instance))) out.push_back(instance);
    }
    return out;
}

}  // namespace rd::winctl
