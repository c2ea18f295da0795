// The system's list of processes, read in one place: the snapshot, taken again when it fails,
// and, where it cannot be had, the list of process IDs with the image each one runs. The facts
// of one process (its start, session and image) are read here as well.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "processes/process.h"

namespace rd::processes {

// The file name part of a path: what follows its last separator.
std::wstring FileNameOf(const std::wstring& path);
// Whether two file names are the same, letter case aside, as the system compares them.
bool SameFileName(Platform& platform, std::wstring a, std::wstring b);

struct ListedProcess {
    ProcessId pid = 0;
    std::wstring fileName;  // of its image
    std::optional<std::wstring> image;  // its full path, where the list of IDs answered
};

// Which processes a walk lists.
using ProcessFilter = std::function<bool(const ListedProcess&)>;

// How the one walk of the system's processes is made.
struct ListRequest {
    int snapshotTries = 1;     // how often a failing snapshot is taken (0: never)
    bool idsFallback = false;  // whether the list of IDs answers when no snapshot can be had
    ProcessFilter keep;        // lists only those it passes; every process when empty
    bool firstOnly = false;    // the walk ends at the first process listed
};

struct ProcessList {
    std::vector<ListedProcess> processes;  // each process the list could name (and keep passed)
    bool fromIds = false;         // the snapshot failed: the list of IDs and their images answered
    std::vector<ProcessId> unread;  // from the list of IDs: those whose image could not be read
    bool Whole() const { return unread.empty(); }
};

// The one walk of the processes that run now. Nothing when no list can be had.
std::optional<ProcessList> ReadProcessList(Platform& platform, const ListRequest& request);

// A filter that passes the processes of that file name.
ProcessFilter NamedFilter(Platform& platform, const std::wstring& fileName);

// One process as it runs now, as far as it can be read.
struct ProcessFacts {
    ProcessId pid = 0;
    std::optional<std::int64_t> creationTime;
    bool startAhead = false;  // its start reads later than the clock: the clock stepped back since
    std::uint64_t startReadAtTick = 0;  // the tick count when its start was read
    std::optional<std::uint32_t> session;
    std::optional<std::wstring> image;  // when asked for and readable
    bool gone = false;                  // the handle shows it has ended meanwhile
    Process held;                       // when kept: while open, the ID passes to no other process
};

// What a read of one process takes beside its start and session.
struct ProcessRead {
    bool image = false;       // its image
    bool keepHandle = false;  // the handle it is read under, kept open
    bool checkGone = false;   // the handle asked, last, whether it has ended meanwhile
};

// The image is read while a handle holds the ID, so that what is read is of one process, not
// of one that took its ID in between; a read of the start or image that fails is taken again.
ProcessFacts ReadProcess(Platform& platform, ProcessId pid, const ProcessRead& read = {});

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
// process's own, cannot be read counts as this user's.
bool RunsBeyondReach(Platform& platform, const std::wstring& fileName);

// The folder of the image of the first process in the list of IDs whose file name it is,
// without a trailing separator; empty when none can be read.
std::wstring RunningImageFolder(Platform& platform, const std::wstring& fileName);

}  // namespace rd::processes
