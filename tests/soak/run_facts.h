// What the judge knows of one run: taken from the desktop while the program's calls are made
// (the desktop's own state at each call, never the program's reasoning), kept compact so that
// the longest run holds only a few facts per check, and summed up once the run has ended.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "scenario_world.h"

namespace soak {

// A call that matters for the checks, in the order made.
struct Marker {
    enum Type { Bind, Query, ServiceGivenUp, Snapshot, ProcessIds, Pause, Escalation, Start, Shutdown, Create };
    Type type;
    std::int64_t atMs;
    std::size_t index;                // of the call among all the program's calls
    std::int64_t atTicks = 0;         // the virtual time in 100-ns ticks
    bool failed = false;              // the desktop failed the call on purpose
    std::optional<int> told;          // the count a census or a process list gave
    bool truthful = true;             // a census's count was the desktop's
    std::int64_t systemTicks = 0;     // the system time when it was made
    // For a list: the program's last read of the system time before it, and the time it read.
    std::optional<std::size_t> clockRead;
    std::int64_t clockReadTicks = 0;
};

struct CloseRequest {
    std::size_t index;  // the call that posted it
    std::int64_t atMs;
    std::int64_t atTicks;
    std::size_t owner;  // the serial of the window's process when the request was posted
    std::string title;
};

struct Termination {
    std::size_t index;
    std::int64_t atMs;
    std::int64_t atTicks;
    std::set<std::size_t> windowOwners;  // serials owning a top-level window right before it
};

struct StartCall {
    std::size_t index;
    std::string path;
    int show = 0;
    unsigned long priority = 0;  // the creation flags
};

// A read of a process's image: what the desktop held under the ID when it was made.
struct ImageRead {
    std::size_t index;
    rd::ProcessId pid;
    std::optional<std::wstring> path;  // the image it gave; nothing when the read failed
};

// What the run shows, gathered as it goes.
struct RunFacts {
    std::vector<Marker> markers;
    std::vector<CloseRequest> closes;
    std::vector<Termination> terminations;
    std::vector<StartCall> starts;

    // The server's automation calls.
    bool objectCreated = false;              // the server handed over its object
    std::optional<std::int64_t> appPathDoneMs;  // when GetAppPath returned or raised
    std::optional<std::size_t> firstAppPath;
    bool serverCallAbandoned = false;
    std::optional<std::size_t> shutdownIndex;
    std::int64_t shutdownSystemTicks = 0;

    // Looks at the processes: the last of any kind, and the last list of them before the start.
    std::optional<std::size_t> lastLook;
    std::optional<std::size_t> lastListBeforeStart;
    // The last process list before the start that answered (a snapshot or a list of IDs, no
    // census): the images the last look could tell are those read from it on.
    std::optional<std::size_t> lastProcessListBeforeStart;
    // Censuses of the last phase (after the checks): whether the service could tell.
    int liveObjectsAtFirstCensus = 0;
    // When each operation was last failed on purpose.
    std::map<std::string, std::int64_t> firstFailureMs, lastFailureMs;
    std::size_t calls = 0;
    bool createAsked = false;  // the server's object was asked for
    std::map<std::string, int> madeBeforeCreate;  // calls of each operation before it was
    // The calls to OpenProcess that no fault failed (the process may still have refused).
    std::vector<std::pair<std::size_t, rd::ProcessId>> opensUnfaulted;  // the call, and the ID asked for
    // The calls to GetProcessTimes that no fault failed, and the ID of the process whose handle each read.
    std::vector<std::pair<std::size_t, rd::ProcessId>> startReadsUnfaulted;
    // Per operation of a walk of the windows, the calls failed since the last one that no
    // fault failed: the first of them, and how many (a walk that keeps failing ends the run so).
    struct FailingStreak {
        std::size_t from = 0, last = 0;
        int calls = 0;
    };
    std::map<std::string, FailingStreak> walkFailing;
    std::vector<std::size_t> walkFailures;  // every failed call of a walk of the windows
    // The calls of the route to the windows by their threads: the thread list (pid 0) and
    // the windows of one process's thread.
    struct ThreadRouteCall {
        std::size_t index = 0;
        bool failed = false;
        rd::ProcessId pid = 0;
    };
    std::vector<ThreadRouteCall> threadRoute;
    // The reads of images right after the first list of IDs, when it came before any process
    // list: where the folder of a running Domivane.exe was read.
    std::optional<std::size_t> firstIds;
    std::vector<ImageRead> readsAfterFirstIds;
    // The processes (serial) whose image some read gave, each with the last call that gave it.
    std::map<std::size_t, std::size_t> imageRead;
    // When each of the server's members was called (a busy server turns calls away).
    std::map<std::string, std::vector<std::int64_t>> memberCallsMs;
    // When the member was first called (server.create: where the calls' 30 s begin).
    std::optional<std::int64_t> FirstCallMs(const std::string& member) const {
        const auto calls = memberCallsMs.find(member);
        if (calls == memberCallsMs.end()) return std::nullopt;
        return calls->second.front();
    }
    // The last pause of any length before the start: the look before the start follows it.
    std::optional<std::size_t> lastPauseBeforeStart;
};

// Hooks the facts' gathering into the desktop; lives as long as the run.
class FactGatherer {
public:
    FactGatherer(rd::sim::SimDesktop& desktop, RunFacts& facts);

private:
    void OnCall(const rd::sim::CallRecord& record);
    void OnServed(const std::string& op, const rd::Variant& answer);

    rd::sim::SimDesktop& d_;
    RunFacts& f_;
    std::string previous_;
    std::optional<std::size_t> clockRead_;  // the last read of the system time
    std::int64_t clockReadTicks_ = 0;
    std::map<std::string, int> made_;  // per operation, as the desktop counts them
    bool createAsked_ = false;
    bool snapshotMade_ = false;  // after the server's object was asked for
};

// The checks the run made, read from its markers: each census (a bind, or a query of a service
// kept bound) or, once the service has been given up, the first process list after a pause
// starts one (the lists taken again within it are its fallback count); a pause ends it. What
// follows the last check (the escalation, the look before the start) ends them, and no list
// of that look is ever taken for a check.
struct CheckSummary {
    int checks = 0;
    std::vector<std::int64_t> startedAtMs;
    std::vector<std::int64_t> startedAtTicks;
    std::vector<std::size_t> startedAt;  // the call that began each
    std::optional<int> lastTold;  // what the last check was told; nothing: it could not tell
    bool fellBack = false;        // a check was answered by the process list
    std::optional<std::int64_t> endedAtMs;  // when the phase after the checks began
    std::optional<std::int64_t> endedAtTicks;
    std::optional<std::size_t> endedAt;     // and with which call
};
CheckSummary SummariseChecks(const RunFacts& facts);

}  // namespace soak
