// Counts the running processes with a given image name, through the management service.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace rd::WindowCount {

// Number of running processes whose image name equals the first 15 characters of imageName;
// 0 when there is none and on every failure. Never raises.
std::int16_t ProcessCount(Platform& platform, const std::wstring& imageName);

}  // namespace rd::WindowCount
