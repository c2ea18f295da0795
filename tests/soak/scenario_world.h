// Between the generator and the judge: how a scenario sets up the desktop.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/sim/sim_desktop.h"
#include "soak.h"

namespace soak {

extern const wchar_t kInstallFolder[];
extern const wchar_t kCopyFolder[];
extern const wchar_t kStrangerUser[];  // another user's, who runs a Domivane.exe in this session

// What the set-up tells the judge beyond the desktop itself.
struct Setup {
    std::vector<rd::ProcessId> servers;  // in the order of their choices
    // Set once an allocation failed on purpose: the run must end with exit code 5.
    std::shared_ptr<bool> memoryRanOut = std::make_shared<bool>(false);
    std::set<std::string> faulted;       // operations with an n-th call failure
    std::set<std::string> raced;         // operations with a race before them
    std::map<std::string, int> firstTouched;  // per operation, the first call failed or raced
    std::vector<std::int64_t> clockStepsBackAtMs;  // when the system clock steps back
    bool externalStart = false;
    std::set<std::size_t> imageUnreadable;  // the processes (serial) whose image cannot be read
    std::set<std::size_t> unopenable;       // the processes (serial) that cannot be opened
    std::set<std::size_t> elevated;         // those opened for no more than a query
    std::set<std::size_t> userUnreadable;   // those whose token cannot be opened
    // A member that every server turns away as busy, and until when (ms of the run).
    std::string busyMember;
    std::int64_t busyUntilMs = 0;
};

Setup Apply(const Scenario& scenario, rd::sim::SimDesktop& desktop);
std::wstring ArgumentOf(const Choice& global);
std::string DescribeChoice(const Choice& choice);
std::string Narrow(const std::wstring& text);

}  // namespace soak
