// What an instance of the server is: the processes of its image as they run at one moment, the
// ones noted right before shutdown (the only ones ever asked to close or ended), and whether a
// noted one still runs.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/platform.h"
#include "winctl/server_identity.h"

namespace rd::winctl {

// Whether two records name the same process: the same ID and, where both are known, the
// same creation time (or, for one whose start could not be read, a start no later than when
// it was seen).
bool SameInstance(const ServerInstance& a, const ServerInstance& b);
// Whether the start just read of the process that holds the instance's ID (under a handle)
// still makes it that instance.
bool StartNamesInstance(Platform& platform, const ServerInstance& instance, std::int64_t created);
bool Contains(const std::vector<ServerInstance>& list, const ServerInstance& instance);
// Whether the ID is among them.
bool Listed(const std::vector<ProcessId>& pids, ProcessId pid);

// One look at the server's processes.
struct ServerList {
    // Of the server's image, or of its file name with an image that cannot be read.
    std::vector<ServerInstance> servers;
    std::vector<ServerInstance> notServer;  // of the server's file name, but read as another folder's
    int named = 0;                          // processes of the server's file name the list showed
    // From the list of IDs: those whose image could not be read (one may be the server); the
    // list is partial then.
    std::vector<ProcessId> unread;
    bool partial = false;
    // With keepHandles: a handle on each listed process of the file name, and its ID.
    std::vector<ScopedHandle> held;
    std::vector<ProcessId> heldPids;
};

// The server's processes that run now, from the system's process list (taken again when it
// fails) or, when it cannot be had, from the list of process IDs and their images; nothing
// when neither can be read. With the time the look began, a process whose start reads as
// later took a listed ID since, and is not one the list showed.
std::optional<ServerList> ListServerInstances(Platform& platform, const ServerIdentity& identity,
                                              bool keepHandles = false,
                                              std::optional<std::int64_t> lookBegan = std::nullopt);

// The process of that ID as it runs now: its start and session, as far as they can be read.
ServerInstance InstanceNow(Platform& platform, ProcessId pid);

// The server's processes as they ran right before shutdown.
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

// The test for the old server: a process of the server's image that ran before shutdown. One
// that was started since is left alone.
OwnerTest OldServerTest(Platform& platform, const ServerIdentity& identity, const OldServers& old);

// Asked directly, for when no list can show it: whether the recorded process still runs.
bool StillThere(Platform& platform, const ServerInstance& instance);

// Which of these still run: from the list, or asked one by one where it cannot show them.
std::vector<ServerInstance> StillRunning(Platform& platform, const ServerIdentity& identity,
                                         const std::vector<ServerInstance>& instances);

}  // namespace rd::winctl
