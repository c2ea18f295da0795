#include "census/exit_check.h"

#include <vector>

#include "census/WindowCount.h"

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
    std::vector<ProcessEntry> processes;
    if (!platform.CreateToolhelp32Snapshot(&processes)) return std::nullopt;
    std::wstring wanted = imageName;
    platform.CharLowerBuffW(wanted);
    int count = 0;
    for (ProcessEntry& process : processes) {
        platform.CharLowerBuffW(process.exeFile);
        if (process.exeFile == wanted) ++count;
    }
    return count;
}

}  // namespace rd
