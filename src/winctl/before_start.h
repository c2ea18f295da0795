// The last look before the server is started again: an old instance that still runs would
// make the start a second server.
#pragma once

#include <functional>
#include <optional>

#include "platform/platform.h"
#include "winctl/server_identity.h"
#include "winctl/server_instances.h"

namespace rd::winctl {

enum class PreStart {
    Clear,               // no server runs: start it
    OldInstanceRemains,  // an instance from before shutdown could not be ended
    RunningAgain,        // a server that was not there before shutdown runs now
};

// Ends the old instances that still run in this session: each of their top-level windows is
// asked to close (unless alreadyAsked is the process, 0 for none), a grace is given for the
// process to end, and then it is terminated, and given as long again to go. Old instances in
// another session, and those whose image cannot be read, are never touched, only waited for.
// Tells whether the start may go ahead; when the processes cannot be told at all, it may not.
// When the list cannot show every process, census (if given) counts the processes of the
// server's file name: one that no list shows cannot be told from the server, and none at all
// lets the start go ahead.
PreStart EndOldInstances(Platform& platform, const ServerIdentity& identity, OldServers& old,
                         ProcessId alreadyAsked, const std::function<std::optional<int>()>& census = {});

}  // namespace rd::winctl
