// The start of the new server, made so that it outlives the job this run may be in: a
// scheduler runs a task's program in a job and ends the job's processes when it stops the
// task (its time limit, "End"), and a console or terminal window may end its job's processes
// when it closes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace rd {

// What the system told of the job this run is in; nullopt where it could not tell.
struct JobLook {
    std::optional<bool> inJob;
    std::optional<std::uint32_t> limitFlags;  // of this run's own job, read only in one
};

// Reads IsProcessInJob and, in a job, its limit flags.
JobLook LookAtJob(Platform& platform);

// The creation flags of the server's start: the normal priority class (a scheduled task runs
// below it by default, and the server would inherit that), with a breakaway from the job
// unless it is known to be needless (no job; a job that lets its children go silently) or
// known to be refused (limits read that allow none). Where the system cannot tell, the
// breakaway is asked for: Wine 8, for one, reads every job's limits as none, and a refused
// breakaway costs only a start without it (StartServer).
std::uint32_t ServerCreationFlags(const JobLook& job);

// Starts the server's program minimised with those flags. A start refused for its breakaway
// (access denied: the job, or one that holds it, allows none) is made again without it, as
// the server is better started in the job than not at all.
bool StartServer(Platform& platform, const std::wstring& path, std::uint32_t creationFlags);

}  // namespace rd
