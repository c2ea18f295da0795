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
    const std::optional<processes::ProcessList> list = processes::ReadProcessList(platform, 1, false);
    if (!list) return std::nullopt;
    int count = 0;
    for (const processes::ListedProcess& process : list->processes)
        if (processes::SameFileName(platform, process.fileName, imageName)) ++count;
    return count;
}

}  // namespace rd
