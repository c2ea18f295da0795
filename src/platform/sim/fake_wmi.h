// The simulated management service: bound by its moniker, it answers the program's one
// query from the world's process table. Its faults are the faults' wmi.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/sim/call_gate.h"
#include "platform/sim/clock.h"
#include "platform/sim/faults.h"
#include "platform/sim/world.h"

namespace rd::sim {

// The image name in the program's query, or nullopt for any other query text.
std::optional<std::wstring> ParseProcessQuery(std::wstring_view query);

class FakeWmi {
public:
    FakeWmi(CallGate& gate, const World& world, const VirtualClock& clock, const Faults& faults)
        : gate_(gate), world_(world), clock_(clock), faults_(faults) {}
    // The program's GetObject: the bind by moniker, after its cost; raises as the service
    // would.
    std::unique_ptr<AutomationObject> Bind(std::wstring_view moniker, std::uint32_t timeoutMs);

private:
    CallGate& gate_;
    const World& world_;
    const VirtualClock& clock_;
    const Faults& faults_;
};

}  // namespace rd::sim
