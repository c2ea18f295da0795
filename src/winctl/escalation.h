// The escalation's tools, for the form's escalation and for the look before the start alike:
// a close request, one wait for a process to end and one for its windows to go, and one
// termination. Each wait gives 50 pauses of 100 ms.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "wait/waiter_slot.h"
#include "winctl/server_identity.h"
#include "winctl/server_instances.h"

namespace rd::winctl {

constexpr int kGracePauses = 50;
constexpr std::int32_t kGracePauseMilliseconds = 100;

// Posts WM_CLOSE; True when hwnd still names a window right after.
TruthValue fCloseApp(Platform& platform, const Hwnd& hwnd);

// Asks each top-level window of the old instances to close, in one walk for all of them, but
// for the one the escalation asked already (alreadyAsked, 0 for none). Tells those that may be
// ended: the one asked already, and each that could be told for the server's (one that cannot
// has nothing asked).
std::vector<ServerInstance> AskTopLevelWindowsToClose(Platform& platform, const ServerIdentity& identity,
                                                      const OldServers& old,
                                                      const std::vector<ServerInstance>& instances,
                                                      ProcessId alreadyAsked);

// 1 once no window with the prefix (of a process that passes owner, when given) is left, 0
// after the pauses of a grace. The pauses go through a new waiter in timer, which holds
// nothing afterwards; an error leaves the waiter there until the next wait replaces it.
Variant waitForNoWindow(Platform& platform, WaiterSlot& timer, const std::wstring& Title,
                        const OwnerTest& owner = {});

enum class Waited { Gone, Stayed, NoGrace };

// Pauses, with the queue serviced, until none of them runs, for the pauses of a grace. A pause
// that raises (an error while the queue is serviced) ends the wait: the grace it was to give
// was not given. A system that gives no event still has each pause made.
Waited WaitForExit(Platform& platform, const ServerIdentity& identity, const std::vector<ServerInstance>& instances);

// The one order in which an old server is ended, by the escalation and before the start alike:
// it is asked to close, given its grace, and terminated only when it has had the whole grace
// and stayed. A grace that could not be given ends nothing.
struct EndingSteps {
    std::function<void()> ask;
    std::function<Waited()> grace;
    std::function<void()> terminate;
};
void AskGraceTerminate(const EndingSteps& steps);

// First top-level window without a parent owned by the process, or 0.
Hwnd InstanceToWnd(Platform& platform, ProcessId target_pid);

// Terminates the process of that ID; absorbs every failure.
TruthValue Kill(Platform& platform, ProcessId lProcessID);

// Terminates the old instance if it is still the one recorded and the server's.
bool TerminateInstance(Platform& platform, const ServerIdentity& identity, const OldServers& old,
                       const ServerInstance& instance);

// The old server as the escalation sees it: its windows and its process. Which process is the
// old server is told here, by what was noted before shutdown, never by those who use it.
class OldServer {
public:
    OldServer(Platform& platform, const ServerIdentity& identity, OldServers& noted);
    // Whether a window's process is the old server's: of the server's image, and noted.
    const OwnerTest& Owns() const { return owns_; }
    // Terminates the process if it is still the old server, holding it from the test to the
    // end; true when the termination call succeeded.
    bool Terminate(ProcessId pid);

private:
    Platform& platform_;
    const ServerIdentity& identity_;
    OldServers& noted_;
    OwnerTest owns_;
};

}  // namespace rd::winctl
