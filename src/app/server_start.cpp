#include "app/server_start.h"

namespace rd {

JobLook LookAtJob(Platform& platform) {
    JobLook look;
    bool inJob = false;
    if (!platform.IsProcessInJob(&inJob)) return look;
    look.inJob = inJob;
    std::uint32_t limitFlags = 0;
    if (inJob && platform.QueryInformationJobObject(&limitFlags)) look.limitFlags = limitFlags;
    return look;
}

std::uint32_t ServerCreationFlags(const JobLook& job) {
    constexpr std::uint32_t kPlain = kNormalPriorityClass;
    constexpr std::uint32_t kBreakaway = kNormalPriorityClass | kCreateBreakawayFromJob;
    if (job.inJob == false) return kPlain;
    // Outside a job the breakaway does nothing, and no limit at all reads the same as limits
    // that could not be read.
    if (!job.inJob.has_value() || !job.limitFlags.has_value() || *job.limitFlags == 0) return kBreakaway;
    if ((*job.limitFlags & kJobObjectLimitSilentBreakawayOk) != 0) return kPlain;
    if ((*job.limitFlags & kJobObjectLimitBreakawayOk) != 0) return kBreakaway;
    return kPlain;
}

bool StartServer(Platform& platform, const std::wstring& path, std::uint32_t creationFlags) {
    if (platform.StartProgram(path, kSwShowMinimized, creationFlags)) return true;
    if ((creationFlags & kCreateBreakawayFromJob) == 0 || platform.GetLastError() != kErrorAccessDenied) return false;
    return platform.StartProgram(path, kSwShowMinimized, creationFlags & ~kCreateBreakawayFromJob);
}

}  // namespace rd
