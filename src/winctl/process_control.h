#pragma once

#include <string>

#include "platform/platform.h"

namespace rd {

// Whether the process's image file name equals imageName, letter case aside; false when the
// name cannot be read.
bool HasImageName(Platform& platform, ProcessId pid, const std::wstring& imageName);

// The folder of the image file of the first running process whose image name is imageName,
// letter case aside, without a trailing separator; empty when no such process can be read.
std::wstring RunningImageFolder(Platform& platform, const std::wstring& imageName);

}  // namespace rd
