// Process window lookup, forced termination, and the image a process runs.
#pragma once

#include <string>

#include "platform/platform.h"

namespace rd::winctl {

// First top-level window without a parent owned by the process, or 0.
Hwnd InstanceToWnd(Platform& platform, ProcessId target_pid);

// Terminates the process with the exit code it reports; absorbs every failure.
TruthValue Kill(Platform& platform, ProcessId lProcessID);

// The folder of the image file of the first running process whose image name is imageName,
// letter case aside, without a trailing separator; empty when no such process can be read.
std::wstring RunningImageFolder(Platform& platform, const std::wstring& imageName);

// Whether a process whose image name is imageName, letter case aside, runs in this process's
// session (one whose session cannot be read may be in it); false when the system's process
// list cannot be had.
bool RunsInThisSession(Platform& platform, const std::wstring& imageName);

}  // namespace rd::winctl
