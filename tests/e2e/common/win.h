// The Windows headers for the end-to-end fixtures: the program's own settings, and the shell's
// command-line splitter.
#pragma once

#include "platform/win32/windows_api.h"

#include <shellapi.h>
