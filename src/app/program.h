// The program entry, apart from the system's own entry point.
#pragma once

#include "platform/platform.h"

namespace rd {

// Creates the hidden main window, runs its load handler and returns the exit status (0).
int RunProgram(Platform& platform);

}  // namespace rd
