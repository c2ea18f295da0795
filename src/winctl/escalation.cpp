#include "winctl/escalation.h"

#include <algorithm>
#include <new>

#include "wait/CWaitNDispatch.h"
#include "winctl/window_search.h"

namespace rd::winctl {

namespace {


}  // namespace

TruthValue fCloseApp(Platform& platform, const Hwnd& hwnd) {
    if (hwnd == 0) return kFalse;
    platform.PostMessageA(hwnd, kWmClose, 0, 0);
    return platform.IsWindow(hwnd) ? kTrue : kFalse;
}

std::vector<ServerInstance> AskTopLevelWindowsToClose(Platform& platform, const ServerIdentity& identity,
                                                      const OldServers& old,
                                                      const std::vector<ServerInstance>& instances,
                                                      ProcessId alreadyAsked) {
    std::vector<ServerInstance> endable;
    // Each held through the walk, so that its ID passes to no other process meanwhile.
    std::vector<processes::Process> held;
    for (const ServerInstance& instance : instances) {
        if (instance.pid == alreadyAsked) {
            endable.push_back(instance);
            continue;
        }
        processes::Process process = old.OpenChecked(platform, identity, instance, processes::Access::Query);
        if (!process) continue;
        endable.push_back(instance);
        held.push_back(std::move(process));
    }
    if (held.empty()) return endable;
    // A window that goes while the walk stands on it has no next one, and the walk would end
    // before the server's windows; so would a walk the system fails. Either is taken again
    // from the top, each window asked once. One walk for all: what one walk shows of any of
    // them is asked.
    std::vector<Hwnd> asked;
    WalkTopLevelWindows(platform, {WalkFrom::FirstFound, true}, [&](const TopLevelWindow& window) {
        const Hwnd at = window.hwnd;
        const std::optional<ProcessId> owner = WalkOwner(platform, window);
        if (!owner) return Visit::Again;
        const bool ours = std::any_of(held.begin(), held.end(),
                                      [&](const processes::Process& process) { return process.Pid() == *owner; });
        if (ours && std::find(asked.begin(), asked.end(), at) == asked.end()) {
            platform.PostMessageA(at, kWmClose, 0, 0);
            asked.push_back(at);
        }
        return Visit::Next;
    });
    return endable;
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

void AskGraceTerminate(const EndingSteps& steps) {
    steps.ask();
    if (steps.grace() == Waited::Stayed) steps.terminate();
}

Hwnd InstanceToWnd(Platform& platform, ProcessId target_pid) {
    Hwnd found = 0;
    WalkTopLevelWindows(platform, {WalkFrom::FirstFound, false}, [&](const TopLevelWindow& window) {
        const Hwnd at = window.hwnd;
        if (platform.GetParent(at) != 0) return Visit::Next;
        const std::optional<ProcessId> owner = WalkOwner(platform, window);
        if (!owner) return Visit::Again;
        if (*owner != target_pid) return Visit::Next;
        found = at;
        return Visit::Found;
    });
    return found;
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
