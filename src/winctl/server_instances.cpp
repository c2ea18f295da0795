#include "winctl/server_instances.h"

#include <algorithm>

#include "processes/process_list.h"

namespace rd::winctl {

namespace {

constexpr int kListTries = 3;  // a look at the process list that fails is taken again, by either route

ServerInstance InstanceOf(const processes::ProcessFacts& facts) {
    ServerInstance instance;
    instance.pid = facts.pid;
    instance.creationTime = facts.creationTime;
    instance.startAhead = facts.startAhead;
    instance.startReadAtTick = facts.startReadAtTick;
    instance.session = facts.session;
    return instance;
}

// Whether the process that holds the ID started no later than the moment, as its start read
// under a handle tells: then it is the one a list made after that moment named.
bool RanBefore(Platform& platform, ProcessId pid, std::int64_t moment) {
    const processes::ProcessFacts facts = processes::ReadProcess(platform, pid, {.image = false, .keepHandle = false, .checkGone = true});
    return !facts.gone && facts.creationTime && !facts.startAhead && *facts.creationTime <= moment;
}

std::vector<ServerInstance> InstancesOf(const std::vector<SeenServer>& seen, bool copies) {
    std::vector<ServerInstance> out;
    for (const SeenServer& server : seen)
        if (server.copy == copies) out.push_back(server.instance);
    return out;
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

namespace {
// What the start of an opened process says of it: the instance recorded (true), another that
// took its ID (false), or nothing, where none was recorded or it cannot be read now.
std::optional<bool> StartSays(Platform& platform, const processes::Process& process, const ServerInstance& instance) {
    if (!instance.creationTime && !instance.ranAt) return std::nullopt;
    const std::optional<std::int64_t> created = process.CreationTime();
    if (!created) return std::nullopt;
    return StartNamesInstance(platform, instance, *created);
}
}  // namespace

bool Contains(const std::vector<ServerInstance>& list, const ServerInstance& instance) {
    return std::any_of(list.begin(), list.end(),
                       [&](const ServerInstance& other) { return SameInstance(other, instance); });
}

std::vector<ServerInstance> ServerList::Servers() const { return InstancesOf(seen, false); }

std::vector<ServerInstance> ServerList::Copies() const { return InstancesOf(seen, true); }

std::optional<ServerList> ListServerInstances(Platform& platform, const ServerIdentity& identity, bool keepHandles,
                                              std::optional<std::int64_t> lookBegan,
                                              const std::vector<processes::Sighting>& sighted) {
    const auto named = [&identity](const processes::ListedProcess& process) {
        return identity.HasServerFileName(process.fileName);
    };
    std::optional<processes::ProcessList> list = processes::ReadProcessList(
        platform, {.snapshotTries = kListTries, .idsTries = kListTries, .keep = named, .firstOnly = false});
    if (!list) return std::nullopt;
    ServerList out;
    out.unread = list->unread;
    // This process runs this program, never the server: its image unread leaves the list whole.
    if (!out.unread.empty()) std::erase(out.unread, platform.GetCurrentProcessId());
    // A copy in another folder is not the server; one whose image cannot be read may be,
    // and is never ended. One read decides, made while a handle holds the ID. A start later
    // than the moment given is another process's, which took the ID since.
    const auto take = [&](ProcessId pid, std::optional<std::int64_t> namedAt) {
        processes::ProcessFacts facts = processes::ReadProcess(
            platform, pid, {.image = true, .keepHandle = keepHandles, .checkGone = true});
        if (facts.gone) return;  // it ended after the list was taken
        if (facts.image && !identity.HasServerFileName(processes::FileNameOf(*facts.image))) return;  // its ID has passed on
        const auto startedAfter = [&facts](std::optional<std::int64_t> moment) {
            return moment && facts.creationTime && !facts.startAhead && *facts.creationTime > *moment;
        };
        if (startedAfter(namedAt)) return;
        ++out.named;
        if (startedAfter(lookBegan)) return;
        SeenServer seen{InstanceOf(facts), facts.image, std::move(facts.held)};
        seen.copy = facts.image && identity.FolderKnown() && !identity.IsServerImage(*facts.image);
        seen.instance.unverified = !seen.copy && !facts.image;
        out.seen.push_back(std::move(seen));
    };
    for (const processes::ListedProcess& process : list->processes) take(process.pid, std::nullopt);
    std::vector<ProcessId> others;
    for (const ProcessId pid : out.unread) {
        std::optional<std::int64_t> namedAt, otherAt;
        for (const processes::Sighting& earlier : sighted) {
            if (earlier.pid != pid) continue;
            std::optional<std::int64_t>& at = identity.HasServerFileName(earlier.fileName) ? namedAt : otherAt;
            if (!at || earlier.listedAfter > *at) at = earlier.listedAfter;
        }
        if (namedAt) take(pid, namedAt);
        else if (otherAt && RanBefore(platform, pid, *otherAt)) others.push_back(pid);
    }
    // Named as another program, and started before that list: that program still, no server.
    std::erase_if(out.unread, [&others](ProcessId pid) { return Listed(others, pid); });
    out.partial = !out.unread.empty();
    return out;
}

ServerInstance InstanceNow(Platform& platform, ProcessId pid) {
    return InstanceOf(processes::ReadProcess(platform, pid));
}

std::vector<ServerInstance> OldServers::Noted() const { return InstancesOf(seen_, false); }

std::vector<ServerInstance> OldServers::Copies() const { return InstancesOf(seen_, true); }

const processes::Process* OldServers::HeldUnder(ProcessId pid) const {
    for (const SeenServer& server : seen_)
        if (server.held && server.instance.pid == pid) return &server.held;
    return nullptr;
}

bool OldServers::Holds(ProcessId pid) const { return HeldUnder(pid) != nullptr; }

std::optional<bool> OldServers::HeldRunning(ProcessId pid) const {
    const processes::Process* held = HeldUnder(pid);
    if (held == nullptr) return std::nullopt;
    return held->IsRunning();
}

bool OldServers::PassedOn(ProcessId pid) const { return Listed(passedOn_, pid); }

bool OldServers::HidFromTheLook(ProcessId pid) const { return !looked_ || Listed(unreadAtLook_, pid); }

ServerInstance OldServers::SetAgainstTheLook(ServerInstance read) const {
    if (read.startAhead && read.startReadAtTick >= notedAtTick_ &&
        *read.creationTime <= notedAt_ + static_cast<std::int64_t>(read.startReadAtTick - notedAtTick_) * 10000)
        read.startAhead = false;
    return read;
}

bool OldServers::ShowsPassing(const ServerInstance& read) const {
    // A start read as another's than the noted instance's of that ID: the instance has ended,
    // or, under an ID held since the look, the look listed one that started after it began
    // and could not read its start then. Either way no later read that fails makes it old.
    return looked_ && read.creationTime && !PassedOn(read.pid) &&
           std::any_of(seen_.begin(), seen_.end(), [&](const SeenServer& then) {
               return !then.copy && then.instance.pid == read.pid && !SameInstance(then.instance, read);
           });
}

bool OldServers::IsOld(const ServerInstance& read) const {
    const ServerInstance instance = SetAgainstTheLook(read);
    if (PassedOn(instance.pid) || ShowsPassing(instance)) return false;
    // A handle held since the look keeps the ID on the process noted, where its start tells
    // nothing against it: one that reads as later than the look took the listed ID before the
    // look's open, which could not read its start then.
    const bool datable = instance.creationTime && !instance.startAhead;
    if (looked_ && (NotedAs(instance, false) || (Holds(instance.pid) && NotedId(instance.pid) && !datable)))
        return true;
    if (looked_ && !partial_) return false;
    if (looked_ && !HidFromTheLook(instance.pid)) return false;
    // What the look could not show is told by its start; one whose start cannot be read is
    // not taken for old.
    return instance.creationTime && *instance.creationTime <= notedAt_;
}

Age OldServers::Classify(const ServerInstance& read) const {
    // Read then as a copy in another folder: the same process is no server now. With nothing
    // to tell it from one that took its ID, it is left alone, and none is started beside it.
    if (read.unverified && NotedAs(read, true))
        return !read.creationTime && !Holds(read.pid) ? Age::Undated : Age::NotTheServer;
    if (IsOld(read)) return Age::Old;
    // What the look could not show, with no start to date it by.
    if ((!looked_ || partial_) && HidFromTheLook(read.pid) && !read.creationTime) return Age::Undated;
    return Age::StartedSince;
}

void OldServers::NotePassing(const ServerInstance& read) {
    if (read.unverified && NotedAs(read, true)) return;
    if (ShowsPassing(SetAgainstTheLook(read))) passedOn_.push_back(read.pid);
}

ServerInstance OldServers::DatedByTheLook(ServerInstance instance) const {
    if (!instance.creationTime) instance.ranAt = notedAt_;
    return instance;
}

processes::Process OldServers::OpenChecked(Platform& platform, const ServerIdentity& identity,
                                           const ServerInstance& instance, processes::Access access) const {
    const bool pinned = Holds(instance.pid);
    processes::Process process = processes::Process::Open(platform, instance.pid, access);
    if (!process || pinned) return process;
    const std::optional<bool> start = StartSays(platform, process, instance);
    if (start.has_value() && !*start) return {};
    // A recorded start that can no longer be read proves nothing.
    if (!start.has_value() && instance.creationTime) return {};
    // A process whose image cannot be read is never taken for the server.
    const std::optional<std::wstring> image = process.Image();
    if (!image || !identity.IsServerImage(*image)) return {};
    return process;
}

void OldServers::LetGo() {
    for (SeenServer& server : seen_) server.held.Close();
}

bool OldServers::NotedAs(const ServerInstance& read, bool copy) const {
    return std::any_of(seen_.begin(), seen_.end(), [&](const SeenServer& server) {
        return server.copy == copy && SameInstance(server.instance, read);
    });
}

bool OldServers::NotedId(ProcessId pid) const {
    return std::any_of(seen_.begin(), seen_.end(),
                       [pid](const SeenServer& server) { return !server.copy && server.instance.pid == pid; });
}

OldServers NoteOldServers(Platform& platform, const ServerIdentity& identity,
                          const std::vector<processes::Sighting>& sighted) {
    OldServers old;
    old.notedAt_ = platform.GetSystemTimeAsFileTime();
    old.notedAtTick_ = platform.GetTickCount64();
    std::optional<ServerList> list = ListServerInstances(platform, identity, true, old.notedAt_, sighted);
    old.partial_ = !list || list->partial;
    if (list) {
        old.looked_ = true;
        old.seen_ = std::move(list->seen);
        old.unreadAtLook_ = std::move(list->unread);
    }
    for (SeenServer& server : old.seen_) server.instance = old.DatedByTheLook(server.instance);
    return old;
}

OwnerTest OldServerTest(Platform& platform, const ServerIdentity& identity, OldServers& old) {
    return [&platform, &identity, &old](ProcessId pid) {
        if (!identity.IsServerProcess(pid)) return false;
        const ServerInstance now = InstanceNow(platform, pid);
        old.NotePassing(now);
        return old.Classify(now) == Age::Old;
    };
}

bool StillThere(Platform& platform, const ServerInstance& instance, IdList ids) {
    const processes::Process process = processes::Process::Open(platform, instance.pid, processes::Access::Watch);
    // Refused: it is there, but not ours to look at. No such process: it has gone, unless a
    // list has just shown its ID.
    if (!process) return ids == IdList::ShowsItNow || process.Failure() != processes::OpenFailure::Gone;
    const std::optional<bool> start = StartSays(platform, process, instance);
    if (start.has_value() && !*start) return false;
    return process.IsRunning();
}

std::vector<ServerInstance> StillRunning(Platform& platform, const ServerIdentity& identity,
                                         const std::vector<ServerInstance>& instances) {
    const std::optional<ServerList> now = ListServerInstances(platform, identity);
    const std::vector<ServerInstance> listed = now ? now->Servers() : std::vector<ServerInstance>{};
    std::vector<ServerInstance> out;
    for (const ServerInstance& instance : instances) {
        // An ID the list lacks, or whose image it read (another program's now), is no longer its.
        const bool mayRun = !now || (now->partial && Listed(now->unread, instance.pid));
        if (Contains(listed, instance) || (mayRun && StillThere(platform, instance))) out.push_back(instance);
    }
    return out;
}

}  // namespace rd::winctl
