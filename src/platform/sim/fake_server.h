// The simulated server behind the automation class "domivane.application". Each server
// process follows its own script: how long each call takes, whether it raises, what it does
// on shutdown and on WM_CLOSE, and whether its exit code can be read and it can be ended.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/sim/call_gate.h"
#include "platform/sim/clock.h"
#include "platform/sim/faults.h"
#include "platform/sim/world.h"

namespace rd::sim {

struct ServerScript {
    std::wstring folder = L"C:\\Program Files\\Domivane";
    std::wstring image = L"Domivane.exe";
    std::wstring title = L"Domivane Home Server";
    bool hasWindow = true;
    // Each call's cost (kNever: it never returns), what it raises, while it turns calls away,
    // and which calls fail at once.
    Reply create;
    Reply getAppPath;
    Reply shutdown;
    std::optional<Variant> appPath;  // what GetAppPath answers; the folder when unset
    std::optional<std::int64_t> exitAfterShutdownMs = 2000;  // nullopt: stays after shutdown
    OnClose onClose = OnClose::ExitProcess;  // its window's reaction to WM_CLOSE
    std::int64_t closeDelayMs = 300;
    bool exitCodeReadable = true;
    bool terminable = true;
};

class FakeServer {
public:
    FakeServer(CallGate& gate, World& world, VirtualClock& clock, Faults& faults)
        : gate_(gate), world_(world), clock_(clock), faults_(faults) {}

    // A server process per script, its window on top; its exit-code and termination faults
    // go to the faults.
    ProcessId Start(const ServerScript& script);
    // The script of a running or ended server process, to change as it runs; nullptr for
    // any other process.
    ServerScript* ScriptOf(ProcessId pid);
    void Forget(ProcessId pid) { scripts_.erase(pid); }
    // The running server process that answers the class: the one with the lowest ID.
    ProcessId Answering() const;
    // Creation of the automation object; activation starts a server per defaults when none
    // runs.
    std::unique_ptr<AutomationObject> Create(std::uint32_t timeoutMs, const ServerScript& defaults);

private:
    CallGate& gate_;
    World& world_;
    VirtualClock& clock_;
    Faults& faults_;
    std::map<ProcessId, ServerScript> scripts_;
};

}  // namespace rd::sim
