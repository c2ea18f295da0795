#pragma once

#include <string>

#include "platform/platform.h"

namespace rd {

// Whether the process's image file name equals imageName, letter case aside; false when the
// name cannot be read.
bool HasImageName(Platform& platform, ProcessId pid, const std::wstring& imageName);

}  // namespace rd
