// Process window lookup and forced termination.
#include "winctl/process_control.h"

#include "app/RestartDomivaneForm.h"

namespace rd {

Hwnd RestartDomivaneForm::InstanceToWnd(ProcessId target_pid) {
    Hwnd hwnd = platform_.FindWindowA(nullptr, nullptr);
    while (hwnd != 0) {
        if (platform_.GetParent(hwnd) == 0) {
            ProcessId owner = 0;
            platform_.GetWindowThreadProcessId(hwnd, &owner);
            if (owner == target_pid) return hwnd;
        }
        hwnd = platform_.GetWindow(hwnd, kGwHwndNext);
    }
    return 0;
}

TruthValue RestartDomivaneForm::Kill(ProcessId lProcessID) {
    try {
        const ScopedHandle process(platform_,
                                   platform_.OpenProcess(kProcessAllAccess, false, lProcessID));
        if (!process) return kFalse;
        std::uint32_t exitCode = 0;
        if (!platform_.GetExitCodeProcess(process.get(), &exitCode)) exitCode = 0;
        if (exitCode == 0) return kFalse;
        // The code it reports while it runs (259) becomes its exit code.
        return platform_.TerminateProcess(process.get(), exitCode) > 0 ? kTrue : kFalse;
    } catch (const std::exception&) {
        return kFalse;
    }
}

bool HasImageName(Platform& platform, ProcessId pid, const std::wstring& imageName) {
    std::wstring actual;
    if (!platform.QueryProcessImageName(pid, &actual)) return false;
    std::wstring expected = imageName;
    platform.CharLowerBuffW(actual);
    platform.CharLowerBuffW(expected);
    return actual == expected;
}

}  // namespace rd
