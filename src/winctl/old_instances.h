// The server's processes as they run at one moment, and the last look before the server is
// started again: an instance that ran before shutdown and still runs would make the start a
// second server.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "platform/platform.h"
#include "winctl/server_identity.h"

namespace rd::winctl {

// Whether two records name the same process: the same ID and, where both are known, the
// same creation time.
bool SameInstance(const ServerInstance& a, const ServerInstance& b);

// The server's processes that run now; nothing when the process list cannot be read.
std::optional<std::vector<ServerInstance>> ListServerInstances(Platform& platform,
                                                               const ServerIdentity& identity);

enum class PreStart {
    Clear,               // no server runs: start it
    OldInstanceRemains,  // an instance from before shutdown could not be ended
    RunningAgain,        // a server that was not there before shutdown runs now
};

// Ends the instances noted before shutdown that still run in this session: each of their
// top-level windows is asked to close (unless alreadyAsked holds the process), up to 50
// pauses of 100 ms are given for the process to end, and then it is terminated with the exit
// code it reports. noted is nothing when the list could not be read then: every instance
// that runs now counts as old. Instances in another session, and those whose image cannot
// be read, are not touched.
PreStart EndOldInstances(Platform& platform, const ServerIdentity& identity,
                         const std::optional<std::vector<ServerInstance>>& noted,
                         const std::set<ProcessId>& alreadyAsked);

// The test for the old server: a process of the server's image that ran before shutdown
// (every one of that image when nothing was noted then). One that was started since is left
// alone.
OwnerTest OldServerTest(Platform& platform, const ServerIdentity& identity,
                        const std::optional<std::vector<ServerInstance>>& noted);

// Terminates the process if it is still the one recorded, with the exit code it reports, as
// Kill does; true when the termination call succeeded.
bool TerminateInstance(Platform& platform, const ServerInstance& instance);

}  // namespace rd::winctl
