// What an instance of the server is: the processes of its image as they run at one moment, and
// the old servers, noted right before shutdown (the only ones ever asked to close or ended):
// which process a fresh read shows is one of them, and whether a noted one still runs.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/platform.h"
#include "processes/process.h"
#include "processes/process_list.h"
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

// One process of the server's file name as a look saw it.
struct SeenServer {
    ServerInstance instance;  // its ID, its start (or when it ran), its session
    std::optional<std::wstring> image;
    processes::Process held;  // when the look keeps it: open to the end of the run
    // Of the server's file name, but read as another folder's: not the server.
    bool copy = false;
};

// One look at the server's processes.
struct ServerList {
    // In the list's order: of the server's image, of its file name with an image that cannot
    // be read, and the copies.
    std::vector<SeenServer> seen;
    int named = 0;                      // processes of the server's file name the list showed
    // From the list of IDs: those whose image could not be read (one may be the server), this
    // process aside; the list is partial then.
    std::vector<ProcessId> unread;
    bool partial = false;
    std::vector<ServerInstance> Servers() const;
    std::vector<ServerInstance> Copies() const;
};

// The server's processes that run now, from the system's process list (taken again when it
// fails) or, when it cannot be had, from the list of process IDs and their images; nothing
// when neither can be read. With keepHandles, each is held. With the time the look began, a
// process whose start reads as later took a listed ID since, and is not one the list showed.
// An ID whose image cannot be read that an earlier list named (sighted) is of the server's
// file name still, unless its start reads later than that list; one such a list named as
// another program is that program, no server, where its start reads no later than that list.
std::optional<ServerList> ListServerInstances(Platform& platform, const ServerIdentity& identity,
                                              bool keepHandles = false,
                                              std::optional<std::int64_t> lookBegan = std::nullopt,
                                              const std::vector<processes::Sighting>& sighted = {});

// The process of that ID as it runs now: its start and session, as far as they can be read.
ServerInstance InstanceNow(Platform& platform, ProcessId pid);

// What a fresh read of a process is, set against the old servers.
enum class Age {
    Old,           // it ran at the first look: it may be asked to close and be ended
    StartedSince,  // someone started it after the look
    Undated,       // neither can be told: it is left alone, and none is started beside it
    NotTheServer,  // read at the look as a copy in another folder
};

// The server's processes as they ran right before shutdown, each held by a handle (where it
// could be opened) from that look to the end of the look before the start, so that an old
// server's ID passes to no other process meanwhile.
class OldServers {
public:
    // Whether the look had a list at all.
    bool Looked() const { return looked_; }
    // The look could not show processes whose image is unreadable.
    bool Partial() const { return partial_; }
    std::int64_t NotedAt() const { return notedAt_; }  // the system time of the look
    std::vector<ServerInstance> Noted() const;         // the old servers
    std::vector<ServerInstance> Copies() const;        // of the file name, another folder's
    // Whether an old server, not a copy, had that ID at the look.
    bool NotedId(ProcessId pid) const;
    // Whether a handle holds the ID: then it names the process noted, whatever else is known.
    bool Holds(ProcessId pid) const;
    // Whether the process held under that ID still runs, as its handle tells; none when no
    // handle holds the ID.
    std::optional<bool> HeldRunning(ProcessId pid) const;
    // Whether what holds the ID of a noted one has been seen not to be it (NotePassing).
    bool PassedOn(ProcessId pid) const;
    // Whether the look could have missed a process of this ID: it had no list, or could not
    // read that ID's image.
    bool HidFromTheLook(ProcessId pid) const;

    // What a fresh read of a process is; asking changes nothing.
    Age Classify(const ServerInstance& read) const;
    // Records that the ID of a noted instance has passed to another process, if the read
    // shows it (or, under a held ID, that the process held started after the look began):
    // whatever holds the ID now is not that instance, even once its start can no longer be
    // read.
    void NotePassing(const ServerInstance& read);
    // The instance, with the look's time as when it ran where its start cannot be read: a
    // process of its ID started later is another.
    ServerInstance DatedByTheLook(ServerInstance instance) const;
    // The one open of a noted instance that checks it is still the server: none when its ID
    // may have passed to another process (its start, where recorded, and its image must still
    // be the server's). An ID held since the look names the process noted.
    processes::Process OpenChecked(Platform& platform, const ServerIdentity& identity,
                                   const ServerInstance& instance, processes::Access access) const;
    // Once the look before the start has decided, the IDs are held no longer.
    void LetGo();

private:
    friend OldServers NoteOldServers(Platform& platform, const ServerIdentity& identity,
                                     const std::vector<processes::Sighting>& sighted);
    // A start ahead of the clock but no later than the look's clock carried on to the read is
    // one after the look, before a step back: it can be set against the look after all.
    ServerInstance SetAgainstTheLook(ServerInstance read) const;
    bool ShowsPassing(const ServerInstance& read) const;
    const processes::Process* HeldUnder(ProcessId pid) const;  // the handle on that ID, if any
    // Whether the look noted that instance: as an old server, or as a copy in another folder.
    bool NotedAs(const ServerInstance& read, bool copy) const;
    bool IsOld(const ServerInstance& read) const;

    bool looked_ = false;
    bool partial_ = false;
    std::int64_t notedAt_ = 0;       // in 100-ns units
    std::uint64_t notedAtTick_ = 0;  // and the tick count, which never steps
    std::vector<SeenServer> seen_;  // in the look's order, the copies among them
    std::vector<ProcessId> unreadAtLook_;  // IDs of the look's list whose image could not be read
    std::vector<ProcessId> passedOn_;
};
// The lists before it (sighted) tell the processes whose image it cannot read: those they
// named by the server's file name, and those they named as other programs.
OldServers NoteOldServers(Platform& platform, const ServerIdentity& identity,
                          const std::vector<processes::Sighting>& sighted = {});

// The test for the old server: a process of the server's image that ran before shutdown. One
// that was started since is left alone.
OwnerTest OldServerTest(Platform& platform, const ServerIdentity& identity, OldServers& old);

// What a list of IDs taken just before says of the ID asked for.
enum class IdList {
    Unknown,     // none was taken, or it could not show that ID
    ShowsItNow,  // it names the ID: an open that finds no such process then says nothing
};
// Asked directly, for when no list can show it: whether the recorded process still runs.
bool StillThere(Platform& platform, const ServerInstance& instance, IdList ids = IdList::Unknown);

// Which of these still run: from the list, or asked one by one where it cannot show them.
std::vector<ServerInstance> StillRunning(Platform& platform, const ServerIdentity& identity,
                                         const std::vector<ServerInstance>& instances);

}  // namespace rd::winctl
