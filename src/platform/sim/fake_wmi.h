// The simulated management service: bound by its moniker, it answers the program's one
// query from the desktop's process table. Its faults are the desktop's faults.wmi.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace rd::sim {

class SimDesktop;

// The image name in the program's query, or nullopt for any other query text.
std::optional<std::wstring> ParseProcessQuery(std::wstring_view query);

class FakeWmi {
public:
    explicit FakeWmi(SimDesktop& desktop) : desktop_(desktop) {}
    // The bind by moniker, after its cost; raises as the service would.
    std::unique_ptr<AutomationObject> Bind(std::wstring_view moniker, std::uint32_t timeoutMs);

private:
    SimDesktop& desktop_;
};

}  // namespace rd::sim
