// The system's list of processes, read in one place: the snapshot, taken again when it fails,
// and, where it cannot be had, the list of process IDs with the image each one runs; and what
// the list of a process tells of its user and session.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "processes/process.h"

namespace rd::processes {

struct ListedProcess {
    ProcessId pid = 0;
    std::wstring fileName;  // of its image
    std::optional<std::wstring> image;  // its full path, where the list of IDs answered
};

// Which processes a walk lists.
using ProcessFilter = std::function<bool(const ListedProcess&)>;

// How the one walk of the system's processes is made.
struct ListRequest {
    int snapshotTries = 1;   // how often a failing snapshot is taken (0: never)
    int idsTries = 0;        // how often a failing list of IDs is taken when no snapshot can be had (0: never)
    ProcessFilter keep;      // lists only those it passes; every process when empty
    bool firstOnly = false;  // the walk ends at the first process listed
};

struct ProcessList {
    std::vector<ListedProcess> processes;  // each process the list could name (and keep passed)
    bool fromIds = false;         // the snapshot failed: the list of IDs and their images answered
    std::vector<ProcessId> unread;  // from the list of IDs: those whose image could not be read
    bool Whole() const { return unread.empty(); }
};

// A process that a list named, by the file name of its image, and the system time read right
// before that list: a process of that ID whose start reads later is another.
struct Sighting {
    ProcessId pid = 0;
    std::int64_t listedAfter = 0;
    std::wstring fileName;
};

// The one walk of the processes that run now. Nothing when no list can be had. With sighted,
// each process the walk named is added to it, whether the filter kept it or not.
std::optional<ProcessList> ReadProcessList(Platform& platform, const ListRequest& request,
                                           std::vector<Sighting>* sighted = nullptr);

// A filter that passes the processes of that file name.
ProcessFilter NamedFilter(Platform& platform, const std::wstring& fileName);

// The user and elevation of a process's token, this process's when pid is 0; nothing when
// either cannot be read.
struct ProcessToken {
    TokenUser user;
    bool elevated = false;
};
std::optional<ProcessToken> ReadProcessToken(Platform& platform, ProcessId pid);

// This process's session, read once, and whether another process runs in it.
class OwnSession {
public:
    explicit OwnSession(Platform& platform);
    bool Known() const { return id_.has_value(); }
    const std::optional<std::uint32_t>& Id() const { return id_; }
    // Whether the process runs in this session; none when either session cannot be read
    // (this one's first: then the process's is not asked).
    std::optional<bool> Holds(ProcessId pid) const;

private:
    Platform& platform_;
    std::optional<std::uint32_t> id_;
};

// The processes of that file name that run in this process's session (one whose session
// cannot be read may be in it; so may any when this process's cannot), through the walk the
// request makes; with firstOnly, the first of them alone.
std::vector<ProcessId> InThisSession(Platform& platform, const std::wstring& fileName, ListRequest request);

// Whether a process of that file name runs in this process's session; false when the snapshot
// cannot be had.
bool RunsInThisSession(Platform& platform, const std::wstring& fileName);

// Whether a process of that file name runs in this process's session as this process's user and
// refuses to be opened for termination (it runs elevated, and this process does not); false
// when the snapshot cannot be had or a session cannot be read. A process whose user, or this
// process's own, cannot be read counts as this user's. With sighted, each process the snapshot
// named is added to it.
bool RunsBeyondReach(Platform& platform, const std::wstring& fileName, std::vector<Sighting>* sighted = nullptr);

// Where the processes of that file name run from, as the list of IDs reads their images.
struct RunningFolder {
    std::wstring folder;     // without a trailing separator; empty when none tells one
    bool ambiguous = false;  // they run from more than one folder: none is the server's
};

// The folder of the processes of that file name whose image can be read: those of this
// process's session (one whose session cannot be read may be in it), or, where none of them
// can be read, those of every session. Ambiguous where they run from more than one folder,
// letter case aside. With sighted, each process the list named is added to it.
RunningFolder RunningImageFolder(Platform& platform, const std::wstring& fileName,
                                 std::vector<Sighting>* sighted = nullptr);

}  // namespace rd::processes
