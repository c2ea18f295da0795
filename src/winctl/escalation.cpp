#include "winctl/escalation.h"

#include <algorithm>
#include <new>

#include "wait/CWaitNDispatch.h"
#include "winctl/window_search.h"

namespace rd::winctl {

namespace {

constexpr int kWalks = 3;  // a walk of the windows cut short is taken again

}  // namespace

TruthValue fCloseApp(Platform& platform, const Hwnd& hwnd) {
    if (hwnd == 0) return kFalse;
    platform.PostMessageA(hwnd, kWmClose, 0, 0);
    return platform.IsWindow(hwnd) ? kTrue : kFalse;
}

bool AskTopLevelWindowsToClose(Platform& platform, const ServerIdentity& identity, const OldServers& old,
                               const ServerInstance& instance) {
    const processes::Process held = old.OpenChecked(platform, identity, instance, processes::Access::Query);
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

Variant waitForNoWindow(Platform& platform, WaiterSlot& timer, const std::wstring& Title,
                        const OwnerTest& owner) {
    timer.Set(CWaitNDispatch::Create(platform));
    std::int16_t result = 0;
    for (int pause = 1; pause <= kGracePauses; ++pause) {
        timer.Pause(platform, kGracePauseMilliseconds);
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
            waiter.Pause(platform, kGracePauseMilliseconds);
        } catch (const Error&) {
            return StillRunning(platform, identity, instances).empty() ? Waited::Gone : Waited::NoGrace;
        }
        if (StillRunning(platform, identity, instances).empty()) return Waited::Gone;
    }
    return Waited::Stayed;
}

Hwnd InstanceToWnd(Platform& platform, ProcessId target_pid) {
    Hwnd hwnd = platform.FindWindowA(nullptr, nullptr);
    while (hwnd != 0) {
        if (platform.GetParent(hwnd) == 0) {
            ProcessId owner = 0;
            platform.GetWindowThreadProcessId(hwnd, &owner);
            if (owner == target_pid) return hwnd;
        }
        hwnd = platform.GetWindow(hwnd, kGwHwndNext);
    }
    return 0;
}

TruthValue Kill(Platform& platform, ProcessId lProcessID) {
    try {
        return processes::Process::Open(platform, lProcessID, processes::Access::Everything).Terminate() ? kTrue
                                                                                                         : kFalse;
    } catch (const std::bad_alloc&) {
        throw;  // an exhausted memory ends the run
    } catch (const std::exception&) {
        return kFalse;
    }
}

bool TerminateInstance(Platform& platform, const ServerIdentity& identity, const OldServers& old,
                       const ServerInstance& instance) {
    return old.OpenChecked(platform, identity, instance, processes::Access::Everything).Terminate();
}

OldServer::OldServer(Platform& platform, const ServerIdentity& identity, OldServers& noted)
    : platform_(platform), identity_(identity), noted_(noted), owns_(OldServerTest(platform, identity, noted)) {}

bool OldServer::Terminate(ProcessId pid) {
    if (pid == 0) return false;
    const ServerInstance instance = InstanceNow(platform_, pid);
    noted_.NotePassing(instance);
    if (noted_.Classify(instance) != Age::Old) return false;
    return TerminateInstance(platform_, identity_, noted_, noted_.DatedByTheLook(instance));
}

}  // namespace rd::winctl
