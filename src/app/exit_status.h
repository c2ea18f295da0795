// The exit status of a run: what the user's scheduler shows as its result.
#pragma once

namespace rd {

enum ExitStatus : int {
    kExitRestarted = 0,          // the server was started by this run; no old instance remains
    kExitStartFailed = 1,        // the start failed: no file at the path, access refused
    kExitOldServerRemains = 2,   // an old instance could not be ended, so none was started
    kExitAlreadyRunning = 3,     // another copy of this program was running; nothing was done
    kExitServerRunningAgain = 4, // the server ran again before the start (someone else started
                                 // it), so none was started
    kExitInternalError = 5,      // the program itself failed before it could finish
};

}  // namespace rd
