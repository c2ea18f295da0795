// The program entry, apart from the system's own entry point.
#pragma once

#include "platform/platform.h"

namespace rd {

// Unless another run is under way, creates the hidden main window and runs its load handler;
// returns the exit status (ExitStatus).
int RunProgram(Platform& platform);

}  // namespace rd
