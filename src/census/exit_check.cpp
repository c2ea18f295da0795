#include "census/exit_check.h"

#include "census/WindowCount.h"
#include "processes/process_list.h"

namespace rd {

ExitCheck::ExitCheck(Platform& platform, std::wstring imageName, std::uint32_t serviceLimitMs)
    : platform_(platform), imageName_(std::move(imageName)), serviceLimitMs_(serviceLimitMs) {}

std::optional<int> ExitCheck::Count() {
    if (!serviceLate_) {
        bool late = false;
        const std::optional<std::int16_t> counted =
            WindowCount::TryProcessCount(platform_, imageName_, serviceLimitMs_, &late);
        if (counted) return *counted;
        serviceLate_ = late;
    }
    return CountInProcessList(platform_, imageName_);
}

std::optional<int> CountInProcessList(Platform& platform, const std::wstring& imageName) {
    const std::optional<processes::ProcessList> list =
        processes::ReadProcessList(platform, {.snapshotTries = 1, .idsTries = 0, .keep = processes::NamedFilter(platform, imageName), .firstOnly = false});
    if (!list) return std::nullopt;
    return static_cast<int>(list->processes.size());
}

}  // namespace rd
