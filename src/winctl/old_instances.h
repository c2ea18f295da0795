// The server's processes as they run at one moment, and the last look before the server is
// started again: an instance that ran before shutdown and still runs would make the start a
// second server.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/platform.h"
#include "winctl/server_identity.h"

namespace rd::winctl {

// Whether two records name the same process: the same ID and, where both are known, the
// same creation time.
bool SameInstance(const ServerInstance& a, const ServerInstance& b);

// The server's processes that run now, from the system's process list (or, when that cannot
// be had, from the list of process IDs and their images, which misses those whose image
// cannot be read: partial then says so); nothing when neither can be read.
// namedSeen counts the processes of the server's file name that the list showed, any folder;
// notServer receives those of them whose image was read and is not the server's; held, a
// handle on each process listed that could be opened; unread, the ID of each process the list
// of IDs gave whose image could not be read (it may be the server).
std::optional<std::vector<ServerInstance>> ListServerInstances(Platform& platform,
                                                               const ServerIdentity& identity,
                                                               bool* partial = nullptr, int* namedSeen = nullptr,
                                                               std::vector<ServerInstance>* notServer = nullptr,
                                                               std::vector<ScopedHandle>* held = nullptr,
                                                               std::vector<ProcessId>* heldPids = nullptr,
                                                               std::vector<ProcessId>* unread = nullptr);

// The server's processes as they ran right before shutdown: only these are ever asked to
// close or ended.
struct OldServers {
    std::optional<std::vector<ServerInstance>> noted;  // nothing when no look succeeded
    bool partial = false;      // the look could not show processes whose image is unreadable
    std::int64_t notedAt = 0;  // the system time of the look, in 100-ns units
    std::uint64_t notedAtTick = 0;  // and the tick count, which never steps
    std::vector<ServerInstance> notServer;  // of the server's file name, but read as another folder's
    // Open on each of them to the end of the run: an ID noted here passes to no other process,
    // so an old instance's ID always names it.
    std::vector<ScopedHandle> held;
    std::vector<ProcessId> heldPids;

    // The IDs of the look's list whose image could not be read, when the look had a list of IDs.
    bool idsAtLook = false;
    std::vector<ProcessId> unreadAtLook;

    // Whether a handle holds the ID: then it names the process noted, whatever else is known.
    bool Holds(ProcessId pid) const;
    // The IDs of noted instances that a later process has been seen to hold: those instances
    // have ended, and whatever holds the ID now is not one of them, even once its start can no
    // longer be read. Learnt as instances are told (IsOld).
    mutable std::vector<ProcessId> passedOn;
    bool PassedOn(ProcessId pid) const;
    // Whether the look could have missed a process of this ID: it had no list, or could not
    // read that ID's image.
    bool HidFromTheLook(ProcessId pid) const;
    // Once the look before the start has decided, the IDs are held no longer.
    void LetGo() {
        held.clear();
        heldPids.clear();
    }

    // Whether the instance ran then. Without the list, one created after the look is new.
    bool IsOld(const ServerInstance& instance) const;
    // Whether the look could not show it and its start cannot be read either.
    bool Undated(const ServerInstance& instance) const;
};
OldServers NoteOldServers(Platform& platform, const ServerIdentity& identity);

enum class PreStart {
    Clear,               // no server runs: start it
    OldInstanceRemains,  // an instance from before shutdown could not be ended
    RunningAgain,        // a server that was not there before shutdown runs now
};

// Ends the old instances that still run in this session: each of their top-level windows is
// asked to close (unless alreadyAsked is the process, 0 for none), up to 50 pauses of 100 ms are given
// for the process to end, and then it is terminated with the exit code it reports, and given
// as long again to go. Old instances in another session, and those whose image cannot be
// read, are never touched, only waited for. Tells whether the start may go ahead; when the
// processes cannot be told at all, it may not. When the list cannot show every process,
// census (if given) counts the processes of the server's file name: one that no list shows
// cannot be told from the server, and none at all lets the start go ahead.
PreStart EndOldInstances(Platform& platform, const ServerIdentity& identity, const OldServers& old,
                         ProcessId alreadyAsked, const std::function<std::optional<int>()>& census = {});

// The test for the old server: a process of the server's image that ran before shutdown. One
// that was started since is left alone.
OwnerTest OldServerTest(Platform& platform, const ServerIdentity& identity, const OldServers& old);

// Terminates the process if it is still the one recorded and the server's, with the exit code
// it reports, as Kill does; true when the termination call succeeded.
bool TerminateInstance(Platform& platform, const ServerIdentity& identity, const OldServers& old,
                       const ServerInstance& instance);

}  // namespace rd::winctl
