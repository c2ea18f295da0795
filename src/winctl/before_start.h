// The last look before the server is started again: an old instance that still runs would
// make the start a second server.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/platform.h"
#include "winctl/server_identity.h"
#include "winctl/server_instances.h"

namespace rd::winctl {

enum class PreStart {
    Clear,               // no server runs: start it
    OldInstanceRemains,  // an instance from before shutdown could not be ended
    RunningAgain,        // a server that was not there before shutdown runs now
};

// What the look before the start could see. Observe gathers it; Decide makes the call.
struct Observation {
    // What runs, with the old servers that no list can show asked for one by one; nothing when
    // nothing can be told.
    std::optional<std::vector<ServerInstance>> now;
    bool whole = false;        // a whole list showed it
    bool hidden = false;       // the census counts one that no list shows and that may be old
    bool freshUnseen = false;  // it counts one started since the first look, unreadable
    std::optional<std::uint32_t> ownSession;  // read where there is something to sort
    // After the old servers were ended, where no list could be had: those the earlier look
    // sorted that are still there, asked for one by one, and whether it saw one started since.
    struct Left {
        std::vector<ServerInstance> ours, untouched;
        bool fresh = false;
    };
    std::optional<Left> left;
    bool earlierFreshRuns = false;  // a server started by others that the earlier look showed
};

// What runs now, sorted against the old servers.
struct Sorted {
    std::vector<ServerInstance> ours;       // old, in this session: this run may end them
    std::vector<ServerInstance> untouched;  // old, but in another session or not to be told
    bool fresh = false;                     // a server that was not there before shutdown
    std::vector<ServerInstance> freshOnes;  // those of them the list showed
};
// The observation's processes sorted; asking changes nothing.
Sorted Sort(const Observation& seen, const OldServers& old);
// Whether the server may be started: an old one still there, or nothing to be told, forbids
// it; a server that was not there before shutdown leaves it out.
PreStart Decide(const Observation& seen, const OldServers& old);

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
