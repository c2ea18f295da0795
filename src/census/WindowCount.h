// Counts the running processes with a given image name, through the management service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace rd::WindowCount {

// Number of running processes whose image name equals the first 15 characters of imageName;
// 0 when there is none and on every failure. Never raises.
std::int16_t ProcessCount(Platform& platform, const std::wstring& imageName);

// The same count, but nothing when the service could not tell; the bind, the query and the
// count share timeoutMs, and timedOut tells when that ran out. Never raises.
std::optional<std::int16_t> TryProcessCount(Platform& platform, const std::wstring& imageName,
                                            std::uint32_t timeoutMs, bool* timedOut);

}  // namespace rd::WindowCount
