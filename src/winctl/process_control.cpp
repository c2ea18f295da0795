// Process window lookup and forced termination.
#include "winctl/process_control.h"

#include "winctl/server_identity.h"

#include <vector>

namespace rd::winctl {

Hwnd InstanceToWnd(Platform& platform, ProcessId target_pid) {
    Hwnd hwnd = platform.FindWindowA(nullptr, nullptr);
    while (hwnd != 0) {
        if (platform.GetParent(hwnd) == 0) {
            ProcessId owner = 0;
            platform.GetWindowThreadProcessId(hwnd, &owner);
            if (owner == target_pid) return hwnd;
        }
        hwnd = platform.GetWindow(hwnd, kGwHwndNext);
    }
    return 0;
}

TruthValue Kill(Platform& platform, ProcessId lProcessID) {
    try {
        const ScopedHandle process(platform,
                                   platform.OpenProcess(kProcessAllAccess, false, lProcessID));
        if (!process) return kFalse;
        // The code it reports while it runs (259) becomes its exit code; one that cannot be read
        // is taken for that. Any other code says it has ended already.
        std::uint32_t exitCode = kStillActive;
        if (platform.GetExitCodeProcess(process.get(), &exitCode) && exitCode != kStillActive) return kFalse;
        return platform.TerminateProcess(process.get(), kStillActive) > 0 ? kTrue : kFalse;
    } catch (const std::exception&) {
        return kFalse;
    }
}

namespace {

struct ImagePath {
    std::wstring folder;
    std::wstring fileName;
};

bool ReadImagePath(Platform& platform, ProcessId pid, ImagePath* image) {
    std::wstring path;
    if (!platform.QueryFullProcessImageName(pid, &path)) return false;
    image->fileName = FileNameOf(path);
    image->folder = path.substr(0, path.size() - image->fileName.size());
    if (!image->folder.empty()) image->folder.pop_back();  // the separator
    return true;
}

bool SameName(Platform& platform, std::wstring a, std::wstring b) {
    platform.CharLowerBuffW(a);
    platform.CharLowerBuffW(b);
    return a == b;
}

}  // namespace

std::wstring RunningImageFolder(Platform& platform, const std::wstring& imageName) {
    std::vector<ProcessId> pids;
    if (!platform.EnumProcesses(&pids)) return {};
    for (const ProcessId pid : pids) {
        ImagePath image;
        // One that cannot be read (another user's, elevated) gives way to the next.
        if (ReadImagePath(platform, pid, &image) && !image.folder.empty() &&
            SameName(platform, image.fileName, imageName))
            return image.folder;
    }
    return {};
}

bool RunsInThisSession(Platform& platform, const std::wstring& imageName) {
    std::vector<ProcessEntry> processes;
    if (!platform.CreateToolhelp32Snapshot(&processes)) return false;
    std::uint32_t ownSession = 0;
    const bool ownKnown = platform.ProcessIdToSessionId(platform.GetCurrentProcessId(), &ownSession);
    for (const ProcessEntry& entry : processes) {
        if (!SameName(platform, entry.exeFile, imageName)) continue;
        std::uint32_t session = 0;
        if (!ownKnown || !platform.ProcessIdToSessionId(entry.pid, &session) || session == ownSession) return true;
    }
    return false;
}

}  // namespace rd::winctl
