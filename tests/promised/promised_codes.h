// The exit codes, and the exit code of a server the program terminates, as README.md and
// docs/behaviour.md tell them to users. Tests judge the program by these numbers, never by its
// own names for them: two of its constants swapped would otherwise pass unseen.
#pragma once

#include <cstdint>

namespace promised {

enum ExitCode : int {
    kRestarted = 0,
    kStartFailed = 1,
    kOldServerRemains = 2,
    kAlreadyRunning = 3,
    kRunningAgain = 4,
    kInternalError = 5,
};

constexpr std::uint32_t kTerminatedExitCode = 259;

}  // namespace promised
