// One exit check of the restart: how many processes with the server's image run now.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace rd {

class ExitCheck {
public:
    // The management service gets serviceLimitMs for each census.
    ExitCheck(Platform& platform, std::wstring imageName, std::uint32_t serviceLimitMs);

    // The management service's count; when it fails or is late, the count from the system's
    // process list; nothing when neither can tell. After the service has been late once it is
    // not asked again: its thread may still be stuck, and each check would wait out the
    // limit anew.
    std::optional<int> Count();

private:
    Platform& platform_;
    std::wstring imageName_;
    std::uint32_t serviceLimitMs_;
    bool serviceLate_ = false;
};

// The processes whose image file name is imageName, letter case aside, in the system's
// process list; nothing when the list cannot be read.
std::optional<int> CountInProcessList(Platform& platform, const std::wstring& imageName);

}  // namespace rd
