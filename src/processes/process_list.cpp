#include "processes/process_list.h"

namespace rd::processes {

namespace {
constexpr int kOpenTries = 3;

// Reads what read takes from an opened process's token, tried twice before it counts as
// unreadable.
template <class Read>
bool ReadToken(Platform& platform, KernelHandle process, const Read& read) {
    for (int attempt = 1; attempt <= 2; ++attempt) {
        KernelHandle opened = 0;
        if (!platform.OpenProcessToken(process, kTokenQuery, &opened)) continue;
        const ScopedHandle token(platform, opened);
        if (read(token.get())) return true;
    }
    return false;
}

std::optional<TokenUser> TokenUserOf(Platform& platform, KernelHandle process) {
    TokenUser user;
    if (!ReadToken(platform, process, [&](KernelHandle token) { return platform.GetTokenInformation(token, &user); }))
        return std::nullopt;
    return user;
}

}  // namespace

std::optional<ProcessToken> ReadProcessToken(Platform& platform, ProcessId pid) {
    Process opened;
    if (pid != 0) opened = Process::Open(platform, pid, Access::Query);
    if (pid != 0 && !opened) return std::nullopt;
    const KernelHandle process = pid == 0 ? platform.GetCurrentProcess() : opened.Handle();
    ProcessToken read;
    TokenElevation elevation;
    // One token tells both.
    if (!ReadToken(platform, process, [&](KernelHandle token) {
            return platform.GetTokenInformation(token, &read.user) && platform.GetTokenInformation(token, &elevation);
        }))
        return std::nullopt;
    read.elevated = elevation.elevated;
    return read;
}

namespace {
// The user of a process: its token's, or, where the process may not be opened (another
// user's usually may not), what the sessions' list tells of it.
std::optional<TokenUser> UserOf(Platform& platform, ProcessId pid) {
    const Process process = Process::Open(platform, pid, Access::Query);
    if (process)
        if (std::optional<TokenUser> user = TokenUserOf(platform, process.Handle())) return user;
    std::vector<SessionProcess> listed;
    if (!platform.WTSEnumerateProcessesW(&listed)) return std::nullopt;
    for (SessionProcess& p : listed)
        if (p.pid == pid && !p.user.sid.empty()) return std::move(p.user);
    return std::nullopt;
}

// Whether the process runs as another user than own; false when either user cannot be read.
bool RunsAsAnotherUser(Platform& platform, ProcessId pid, const std::optional<TokenUser>& own) {
    if (!own) return false;
    const std::optional<TokenUser> user = UserOf(platform, pid);
    return user && *user != *own;
}
}  // namespace

namespace {

// The IDs and their images: another way to the same list, a whole one when every image could
// be read.
bool ListByIds(Platform& platform, const ListRequest& request, ProcessList* list) {
    list->fromIds = true;
    std::vector<ProcessId> pids;
    if (!platform.EnumProcesses(&pids)) return false;
    for (const ProcessId pid : pids) {
        std::optional<std::wstring> image = ReadImage(platform, pid);
        if (!image) {
            list->unread.push_back(pid);
            continue;
        }
        ListedProcess process{pid, FileNameOf(*image), std::move(image)};
        if (request.keep && !request.keep(process)) continue;
        list->processes.push_back(std::move(process));
        if (request.firstOnly) break;
    }
    return true;
}

std::optional<ProcessList> ListProcesses(Platform& platform, const ListRequest& request) {
    ProcessList list;
    std::vector<ProcessEntry> entries;
    bool listed = false;
    // A snapshot that fails is taken again before anything less will do.
    for (int attempt = 1; attempt <= request.snapshotTries && !listed; ++attempt)
        listed = platform.CreateToolhelp32Snapshot(&entries);
    if (listed) {
        for (ProcessEntry& entry : entries) {
            ListedProcess process{entry.pid, std::move(entry.exeFile), std::nullopt};
            if (request.keep && !request.keep(process)) continue;
            list.processes.push_back(std::move(process));
            if (request.firstOnly) break;
        }
        return list;
    }
    // So is the list of IDs: a failure that passes costs no look.
    for (int attempt = 1; attempt <= request.idsTries; ++attempt)
        if (ListByIds(platform, request, &list)) return list;
    return std::nullopt;
}
}  // namespace

std::optional<ProcessList> ReadProcessList(Platform& platform, const ListRequest& request,
                                           std::vector<Sighting>* sighted) {
    if (sighted == nullptr) return ListProcesses(platform, request);
    const std::int64_t listedAfter = platform.GetSystemTimeAsFileTime();
    // What the walk named of a process it passes over tells as much of it as of one it keeps.
    ListRequest noting = request;
    noting.keep = [&](const ListedProcess& process) {
        sighted->push_back(Sighting{process.pid, listedAfter, process.fileName});
        return !request.keep || request.keep(process);
    };
    return ListProcesses(platform, noting);
}

ProcessFilter NamedFilter(Platform& platform, const std::wstring& fileName) {
    return [&platform, fileName](const ListedProcess& process) {
        return SameFileName(platform, process.fileName, fileName);
    };
}

OwnSession::OwnSession(Platform& platform) : platform_(platform) {
    std::uint32_t session = 0;
    if (platform.ProcessIdToSessionId(platform.GetCurrentProcessId(), &session)) id_ = session;
}

std::optional<bool> OwnSession::Holds(ProcessId pid) const {
    if (!id_) return std::nullopt;
    std::uint32_t session = 0;
    if (!platform_.ProcessIdToSessionId(pid, &session)) return std::nullopt;
    return session == *id_;
}

std::vector<ProcessId> InThisSession(Platform& platform, const std::wstring& fileName, ListRequest request) {
    const bool firstOnly = request.firstOnly;
    request.keep = NamedFilter(platform, fileName);
    request.firstOnly = false;  // the first of them in this session, not the first listed
    std::vector<ProcessId> found;
    const std::optional<ProcessList> list = ReadProcessList(platform, request);
    if (!list) return found;
    const OwnSession own(platform);
    for (const ListedProcess& process : list->processes) {
        if (!own.Holds(process.pid).value_or(true)) continue;
        found.push_back(process.pid);
        if (firstOnly) break;
    }
    return found;
}

bool RunsInThisSession(Platform& platform, const std::wstring& fileName) {
    return !InThisSession(platform, fileName, {.snapshotTries = 1, .idsTries = 0, .keep = {}, .firstOnly = true}).empty();
}

namespace {

// Whether this process may not open it for termination: a refusal is taken again, and only
// one that stays counts; a process gone, or another failure, is no refusal.
bool RefusesTermination(Platform& platform, ProcessId pid) {
    bool refused = true;
    for (int attempt = 1; attempt <= kOpenTries && refused; ++attempt) {
        const Process process = Process::Open(platform, pid, Access::TerminateOnly);
        refused = !process && process.Failure() == OpenFailure::Refused;
        if (!process && !refused) break;
    }
    return refused;
}

}  // namespace

bool RunsBeyondReach(Platform& platform, const std::wstring& fileName, std::vector<Sighting>* sighted) {
    const std::optional<ProcessList> list = ReadProcessList(
        platform, {.snapshotTries = 1, .idsTries = 0, .keep = NamedFilter(platform, fileName), .firstOnly = false},
        sighted);
    if (!list) return false;
    const OwnSession own(platform);
    if (!own.Known()) return false;
    std::optional<std::optional<TokenUser>> ownUser;  // read once, when first needed
    for (const ListedProcess& process : list->processes) {
        if (!own.Holds(process.pid).value_or(false)) continue;
        if (!RefusesTermination(platform, process.pid)) continue;
        // Another user's process was never this run's to end, and it is not the server this
        // run's calls would reach; one whose user cannot be read may be this user's.
        if (!ownUser) ownUser = TokenUserOf(platform, platform.GetCurrentProcess());
        if (!RunsAsAnotherUser(platform, process.pid, *ownUser)) return true;
    }
    return false;
}

RunningFolder RunningImageFolder(Platform& platform, const std::wstring& fileName, std::vector<Sighting>* sighted) {
    // One whose image cannot be read (another user's, elevated) tells no folder.
    const auto inAFolder = [&platform, &fileName](const ListedProcess& process) {
        return process.image->size() > process.fileName.size() + 1 &&
               SameFileName(platform, process.fileName, fileName);
    };
    const std::optional<ProcessList> list = ReadProcessList(
        platform, {.snapshotTries = 0, .idsTries = 1, .keep = inAFolder, .firstOnly = false}, sighted);
    if (!list) return {};
    // A copy in another session (another user's, a test install) is not the one this run's
    // calls reached; only where this session shows none do the others tell.
    const OwnSession own(platform);
    std::vector<std::wstring> here, anywhere;
    for (const ListedProcess& process : list->processes) {
        std::wstring folder = process.image->substr(0, process.image->size() - process.fileName.size() - 1);
        if (own.Holds(process.pid).value_or(true)) here.push_back(folder);
        anywhere.push_back(std::move(folder));
    }
    const std::vector<std::wstring>& told = here.empty() ? anywhere : here;
    if (told.empty()) return {};
    // Which of two folders is the server's cannot be told: a wrong one would restart a copy.
    for (const std::wstring& folder : told)
        if (!SameFileName(platform, folder, told.front())) return {.folder = {}, .ambiguous = true};
    return {.folder = told.front(), .ambiguous = false};
}

}  // namespace rd::processes
