#include "processes/process_list.h"

namespace rd::processes {

namespace {
constexpr int kOpenTries = 3;

// The user of an opened process's token, read twice before it counts as unreadable.
std::optional<TokenUser> TokenUserOf(Platform& platform, KernelHandle process) {
    for (int attempt = 1; attempt <= 2; ++attempt) {
        KernelHandle opened = 0;
        if (!platform.OpenProcessToken(process, kTokenQuery, &opened)) continue;
        const ScopedHandle token(platform, opened);
        TokenUser user;
        if (platform.GetTokenInformation(token.get(), &user)) return user;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ProcessToken> ReadProcessToken(Platform& platform, ProcessId pid) {
    ScopedHandle opened;
    if (pid != 0) opened = ScopedHandle(platform, platform.OpenProcess(kProcessQueryLimitedInformation, false, pid));
    if (pid != 0 && !opened) return std::nullopt;
    const KernelHandle process = pid == 0 ? platform.GetCurrentProcess() : opened.get();
    const std::optional<TokenUser> user = TokenUserOf(platform, process);
    if (!user) return std::nullopt;
    KernelHandle read = 0;
    if (!platform.OpenProcessToken(process, kTokenQuery, &read)) return std::nullopt;
    const ScopedHandle token(platform, read);
    TokenElevation elevation;
    if (!platform.GetTokenInformation(token.get(), &elevation)) return std::nullopt;
    return ProcessToken{*user, elevation.elevated};
}

namespace {
// The user of a process: its token's, or, where the process may not be opened (another
// user's usually may not), what the sessions' list tells of it.
std::optional<TokenUser> UserOf(Platform& platform, ProcessId pid) {
    const ScopedHandle process(platform, platform.OpenProcess(kProcessQueryLimitedInformation, false, pid));
    if (process)
        if (std::optional<TokenUser> user = TokenUserOf(platform, process.get())) return user;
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

std::wstring FileNameOf(const std::wstring& path) {
    const std::size_t last = path.find_last_of(L"\\/");
    return last == std::wstring::npos ? path : path.substr(last + 1);
}

bool SameFileName(Platform& platform, std::wstring a, std::wstring b) {
    platform.CharLowerBuffW(a);
    platform.CharLowerBuffW(b);
    return a == b;
}

std::optional<ProcessList> ReadProcessList(Platform& platform, int snapshotTries, bool idsFallback) {
    ProcessList list;
    std::vector<ProcessEntry> entries;
    bool listed = false;
    // A snapshot that fails is taken again before anything less will do.
    for (int attempt = 1; attempt <= snapshotTries && !listed; ++attempt)
        listed = platform.CreateToolhelp32Snapshot(&entries);
    if (listed) {
        for (ProcessEntry& entry : entries) list.processes.push_back({entry.pid, std::move(entry.exeFile)});
        return list;
    }
    if (!idsFallback) return std::nullopt;
    // The IDs and their images are another way to the same list, a whole one when every image
    // could be read.
    list.fromIds = true;
    std::vector<ProcessId> pids;
    if (!platform.EnumProcesses(&pids)) return std::nullopt;
    for (const ProcessId pid : pids) {
        std::wstring image;
        if (platform.QueryFullProcessImageName(pid, &image)) list.processes.push_back({pid, FileNameOf(image)});
        else list.unread.push_back(pid);
    }
    return list;
}

ProcessFacts ReadProcess(Platform& platform, ProcessId pid, bool readImage, bool keepHandle, bool checkGone) {
    ProcessFacts facts;
    facts.pid = pid;
    ScopedHandle handle(platform, platform.OpenProcess(kProcessQueryLimitedInformation | kSynchronize, false, pid));
    std::int64_t created = 0;
    // Its start tells it from a process that took its ID.
    if (handle && (platform.GetProcessTimes(handle.get(), &created) || platform.GetProcessTimes(handle.get(), &created))) {
        facts.creationTime = created;
        facts.startAhead = created > platform.GetSystemTimeAsFileTime();
        facts.startReadAtTick = platform.GetTickCount64();
    }
    if (readImage) {
        std::wstring path;
        if (platform.QueryFullProcessImageName(pid, &path) || platform.QueryFullProcessImageName(pid, &path))
            facts.image = path;
    }
    std::uint32_t session = 0;
    if (platform.ProcessIdToSessionId(pid, &session)) facts.session = session;
    if (checkGone) facts.gone = handle && platform.WaitForSingleObject(handle.get(), 0) == kWaitObject0;
    if (keepHandle) facts.handle = std::move(handle);
    return facts;
}

bool RunsInThisSession(Platform& platform, const std::wstring& fileName) {
    const std::optional<ProcessList> list = ReadProcessList(platform, 1, false);
    if (!list) return false;
    std::uint32_t ownSession = 0;
    const bool ownKnown = platform.ProcessIdToSessionId(platform.GetCurrentProcessId(), &ownSession);
    for (const ListedProcess& process : list->processes) {
        if (!SameFileName(platform, process.fileName, fileName)) continue;
        std::uint32_t session = 0;
        if (!ownKnown || !platform.ProcessIdToSessionId(process.pid, &session) || session == ownSession) return true;
    }
    return false;
}

bool RunsBeyondReach(Platform& platform, const std::wstring& fileName) {
    const std::optional<ProcessList> list = ReadProcessList(platform, 1, false);
    if (!list) return false;
    std::uint32_t ownSession = 0;
    if (!platform.ProcessIdToSessionId(platform.GetCurrentProcessId(), &ownSession)) return false;
    std::optional<std::optional<TokenUser>> ownUser;  // read once, when first needed
    for (const ListedProcess& process : list->processes) {
        if (!SameFileName(platform, process.fileName, fileName)) continue;
        std::uint32_t session = 0;
        if (!platform.ProcessIdToSessionId(process.pid, &session) || session != ownSession) continue;
        // A refusal is taken again: only one that stays says the process is beyond reach.
        bool refused = true;
        for (int attempt = 1; attempt <= kOpenTries && refused; ++attempt) {
            const ScopedHandle handle(platform, platform.OpenProcess(kProcessTerminate, false, process.pid));
            refused = !handle && platform.GetLastError() == kErrorAccessDenied;
            if (!handle && !refused) break;  // gone, or another failure: not a refusal
        }
        if (!refused) continue;
        // Another user's process was never this run's to end, and it is not the server this
        // run's calls would reach; one whose user cannot be read may be this user's.
        if (!ownUser) ownUser = TokenUserOf(platform, platform.GetCurrentProcess());
        if (!RunsAsAnotherUser(platform, process.pid, *ownUser)) return true;
    }
    return false;
}

std::wstring RunningImageFolder(Platform& platform, const std::wstring& fileName) {
    std::vector<ProcessId> pids;
    if (!platform.EnumProcesses(&pids)) return {};
    for (const ProcessId pid : pids) {
        // One that cannot be read (another user's, elevated) gives way to the next.
        std::wstring path;
        if (!platform.QueryFullProcessImageName(pid, &path)) continue;
        const std::wstring name = FileNameOf(path);
        std::wstring folder = path.substr(0, path.size() - name.size());
        if (!folder.empty()) folder.pop_back();  // the separator
        if (!folder.empty() && SameFileName(platform, name, fileName)) return folder;
    }
    return {};
}

}  // namespace rd::processes
