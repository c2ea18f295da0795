#include "winctl/escalation.h"

#include <algorithm>
#include <new>

#include "wait/CWaitNDispatch.h"
#include "winctl/window_search.h"

namespace rd::winctl {

namespace {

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
        if (platform.GetProcessTimes(process.get(), &created)) {
            if (!StartNamesInstance(platform, instance, created)) return {};
        } else if (instance.creationTime) {
            return {};  // a recorded start that can no longer be read proves nothing
        }
    }
    // A process whose image cannot be read is never taken for the server.
    std::wstring image;
    if (!platform.QueryFullProcessImageName(instance.pid, &image) || !identity.IsServerImage(image)) return {};
    return process;
}

}  // namespace

TruthValue fCloseApp(Platform& platform, const Hwnd& hwnd) {
    if (hwnd == 0) return kFalse;
    platform.PostMessageA(hwnd, kWmClose, 0, 0);
    return platform.IsWindow(hwnd) ? kTrue : kFalse;
}

bool AskTopLevelWindowsToClose(Platform& platform, const ServerIdentity& identity, const OldServers& old,
                               const ServerInstance& instance) {
    const ScopedHandle held =
        Hold(platform, identity, instance, kProcessQueryLimitedInformation, old.Holds(instance.pid));
    if (!held) return false;
    // A window that goes while the walk stands on it has no next one, and the walk would end
    // before the server's windows; so would a walk the system fails. Either is taken again
    // from the top, each window asked once.
    std::vector<Hwnd> asked;
    for (int walk = 1; walk <= kWalkTries; ++walk) {
        std::optional<Hwnd> hwnd = WalkStep(platform, [&] { return platform.FindWindowA(nullptr, nullptr); });
        while (hwnd && *hwnd != 0) {
            const Hwnd at = *hwnd;
            const std::optional<ProcessId> owner = WalkOwner(platform, at);
            if (!owner) break;
            if (*owner == instance.pid && std::find(asked.begin(), asked.end(), at) == asked.end()) {
                platform.PostMessageA(at, kWmClose, 0, 0);
                asked.push_back(at);
            }
            hwnd = WalkStep(platform, [&] { return platform.GetWindow(at, kGwHwndNext); });
            if (hwnd && *hwnd == 0 && !platform.IsWindow(at)) hwnd.reset();  // cut short
        }
        if (hwnd && *hwnd == 0) break;
    }
    return true;
}

Variant waitForNoWindow(Platform& platform, WaiterSlot& timer, const std::wstring& Title,
                        const OwnerTest& owner) {
    timer.Set(CWaitNDispatch::Create(platform));
    std::int16_t result = 0;
    for (int pause = 1; pause <= kGracePauses; ++pause) {
        timer.Pause(kGracePauseMilliseconds);
        if (EqualsNumber(fEnumWindows(platform, Variant(Title), nullptr, owner), 0)) {
            result = 1;
            break;
        }
    }
    timer.Set(nullptr);
    return Variant(result);
}

Waited WaitForExit(Platform& platform, const ServerIdentity& identity, const std::vector<ServerInstance>& instances) {
    WaiterSlot waiter;
    waiter.Set(CWaitNDispatch::Create(platform));
    for (int pause = 1; pause <= kGracePauses; ++pause) {
        try {
            waiter.Pause(kGracePauseMilliseconds);
        } catch (const Error&) {
            return StillRunning(platform, identity, instances).empty() ? Waited::Gone : Waited::NoGrace;
        }
        if (StillRunning(platform, identity, instances).empty()) return Waited::Gone;
    }
    return Waited::Stayed;
}

Hwnd InstanceToWnd(Platform& platform, ProcessId target_pid) {
    for (int walk = 1; walk <= kWalkTries; ++walk) {
        std::optional<Hwnd> hwnd = WalkStep(platform, [&] { return platform.FindWindowA(nullptr, nullptr); });
        while (hwnd && *hwnd != 0) {
            const Hwnd at = *hwnd;
            if (platform.GetParent(at) == 0) {
                const std::optional<ProcessId> owner = WalkOwner(platform, at);
                if (!owner) break;
                if (*owner == target_pid) return at;
            }
            hwnd = WalkStep(platform, [&] { return platform.GetWindow(at, kGwHwndNext); });
        }
        if (hwnd && *hwnd == 0) break;
    }
    return 0;
}

bool Terminate(Platform& platform, const ScopedHandle& process) {
    if (!process) return false;
    // A process runs while its handle is not signalled; only when the handle cannot tell does
    // its exit code, 259 while it runs.
    const std::uint32_t wait = platform.WaitForSingleObject(process.get(), 0);
    if (wait == kWaitObject0) return false;
    if (wait != kWaitTimeout) {
        std::uint32_t exitCode = kStillActive;
        if (platform.GetExitCodeProcess(process.get(), &exitCode) && exitCode != kStillActive) return false;
    }
    return platform.TerminateProcess(process.get(), kStillActive) > 0;
}

TruthValue Kill(Platform& platform, ProcessId lProcessID) {
    try {
        return Terminate(platform, ScopedHandle(platform, platform.OpenProcess(kProcessAllAccess, false, lProcessID)))
                   ? kTrue
                   : kFalse;
    } catch (const std::bad_alloc&) {
        throw;  // an exhausted memory ends the run
    } catch (const std::exception&) {
        return kFalse;
    }
}

bool TerminateInstance(Platform& platform, const ServerIdentity& identity, const OldServers& old,
                       const ServerInstance& instance) {
    return Terminate(platform, Hold(platform, identity, instance, kProcessAllAccess, old.Holds(instance.pid)));
}

OldServer::OldServer(Platform& platform, const ServerIdentity& identity, const OldServers& noted)
    : platform_(platform), identity_(identity), noted_(noted), owns_(OldServerTest(platform, identity, noted)) {}

bool OldServer::Terminate(ProcessId pid) const {
    if (pid == 0) return false;
    ServerInstance instance = InstanceNow(platform_, pid);
    if (!noted_.IsOld(instance)) return false;
    // Old, but its start cannot be read: one of its ID started after the look is another.
    if (!instance.creationTime) instance.ranAt = noted_.notedAt;
    return TerminateInstance(platform_, identity_, noted_, instance);
}

}  // namespace rd::winctl
