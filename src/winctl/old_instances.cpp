#include "winctl/old_instances.h"

#include <algorithm>

#include "wait/CWaitNDispatch.h"

namespace rd::winctl {

namespace {

constexpr int kMaxPauses = 50;
constexpr std::int32_t kPauseMilliseconds = 100;

bool Contains(const std::vector<ServerInstance>& list, const ServerInstance& instance) {
    return std::any_of(list.begin(), list.end(),
                       [&](const ServerInstance& other) { return SameInstance(other, instance); });
}

// The process as it runs now: its ID, creation time and session, as far as they can be read.
ServerInstance InstanceOf(Platform& platform, ProcessId pid) {
    ServerInstance instance;
    instance.pid = pid;
    const ScopedHandle handle(platform, platform.OpenProcess(kProcessQueryLimitedInformation, false, pid));
    std::int64_t created = 0;
    if (handle && platform.GetProcessTimes(handle.get(), &created)) instance.creationTime = created;
    std::uint32_t session = 0;
    if (platform.ProcessIdToSessionId(pid, &session)) instance.session = session;
    return instance;
}

void AskTopLevelWindowsToClose(Platform& platform, ProcessId pid) {
    for (Hwnd hwnd = platform.FindWindowA(nullptr, nullptr); hwnd != 0;
         hwnd = platform.GetWindow(hwnd, kGwHwndNext)) {
        ProcessId owner = 0;
        platform.GetWindowThreadProcessId(hwnd, &owner);
        if (owner == pid) platform.PostMessageA(hwnd, kWmClose, 0, 0);
    }
}

// Which of these still run; all of them when the list cannot be read.
std::vector<ServerInstance> StillRunning(Platform& platform, const ServerIdentity& identity,
                                         const std::vector<ServerInstance>& instances) {
    const auto now = ListServerInstances(platform, identity);
    if (!now) return instances;
    std::vector<ServerInstance> out;
    for (const ServerInstance& instance : instances)
        if (Contains(*now, instance)) out.push_back(instance);
    return out;
}

// Pauses, with the queue serviced, until none of them runs; false after 50 pauses.
bool WaitForExit(Platform& platform, const ServerIdentity& identity,
                 const std::vector<ServerInstance>& instances) {
    const std::shared_ptr<CWaitNDispatch> waiter = CWaitNDispatch::Create(platform);
    for (int pause = 1; pause <= kMaxPauses; ++pause) {
        try {
            waiter->Wait(kPauseMilliseconds);
        } catch (const Error&) {
            // A pause that could not be made is lost; the look still counts.
        }
        if (StillRunning(platform, identity, instances).empty()) return true;
    }
    return false;
}

}  // namespace

bool SameInstance(const ServerInstance& a, const ServerInstance& b) {
    if (a.pid != b.pid) return false;
    return !a.creationTime || !b.creationTime || *a.creationTime == *b.creationTime;
}

std::optional<std::vector<ServerInstance>> ListServerInstances(Platform& platform,
                                                               const ServerIdentity& identity) {
    std::vector<ProcessEntry> processes;
    if (!platform.CreateToolhelp32Snapshot(&processes)) return std::nullopt;
    std::vector<ServerInstance> out;
    for (const ProcessEntry& process : processes) {
        if (!identity.HasServerFileName(process.exeFile)) continue;
        bool unverified = false;
        if (identity.FolderKnown()) {
            // A copy in another folder is not the server; one that cannot be told may be. One
            // read decides: a second could tell otherwise.
            std::wstring image;
            if (!platform.QueryFullProcessImageName(process.pid, &image)) unverified = true;
            else if (!identity.IsServerImage(image)) continue;
        }
        ServerInstance instance = InstanceOf(platform, process.pid);
        instance.unverified = unverified;
        out.push_back(instance);
    }
    return out;
}

OwnerTest OldServerTest(Platform& platform, const ServerIdentity& identity,
                        const std::optional<std::vector<ServerInstance>>& noted) {
    return [&platform, &identity, noted](ProcessId pid) {
        if (!identity.IsServerProcess(pid)) return false;
        return !noted || Contains(*noted, InstanceOf(platform, pid));
    };
}

bool TerminateInstance(Platform& platform, const ServerInstance& instance) {
    const ScopedHandle process(platform, platform.OpenProcess(kProcessAllAccess, false, instance.pid));
    if (!process) return false;
    if (instance.creationTime) {
        // Its ID may have passed to another program since it was noted.
        std::int64_t created = 0;
        if (!platform.GetProcessTimes(process.get(), &created) || created != *instance.creationTime)
            return false;
    }
    std::uint32_t exitCode = 0;
    if (!platform.GetExitCodeProcess(process.get(), &exitCode) || exitCode == 0) return false;
    return platform.TerminateProcess(process.get(), exitCode) > 0;
}

PreStart EndOldInstances(Platform& platform, const ServerIdentity& identity,
                         const std::optional<std::vector<ServerInstance>>& noted,
                         const std::set<ProcessId>& alreadyAsked) {
    const auto now = ListServerInstances(platform, identity);
    // Nothing to go by: the checks have said the server is gone.
    if (!now) return PreStart::Clear;

    std::optional<std::uint32_t> ownSession;
    std::uint32_t session = 0;
    if (platform.ProcessIdToSessionId(platform.GetCurrentProcessId(), &session)) ownSession = session;

    std::vector<ServerInstance> ours;  // old instances this run may end
    bool elsewhere = false;            // old instances in another session
    bool fresh = false;                // instances that were not there before shutdown
    for (const ServerInstance& instance : *now) {
        if (noted && !Contains(*noted, instance)) {
            fresh = true;
        } else if (instance.unverified ||
                   (ownSession && instance.session && *instance.session != *ownSession)) {
            elsewhere = true;
        } else {
            ours.push_back(instance);
        }
    }

    if (!ours.empty()) {
        for (const ServerInstance& instance : ours)
            if (alreadyAsked.count(instance.pid) == 0) AskTopLevelWindowsToClose(platform, instance.pid);
        // A server whose window has gone may still be writing its data.
        if (!WaitForExit(platform, identity, ours)) {
            const std::vector<ServerInstance> stuck = StillRunning(platform, identity, ours);
            for (const ServerInstance& instance : stuck) TerminateInstance(platform, instance);
            if (!WaitForExit(platform, identity, stuck)) return PreStart::OldInstanceRemains;
        }
    }
    if (elsewhere) return PreStart::OldInstanceRemains;
    if (fresh) return PreStart::RunningAgain;
    // Someone may have started it again while the old one was being ended.
    if (!ours.empty() && noted) {
        const auto after = ListServerInstances(platform, identity);
        if (after)
            for (const ServerInstance& instance : *after)
                if (!Contains(*noted, instance)) return PreStart::RunningAgain;
    }
    return PreStart::Clear;
}

}  // namespace rd::winctl
