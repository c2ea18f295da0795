// Window search by title prefix.
#include "winctl/window_search.h"

#include <climits>

namespace rd::winctl {

namespace {

constexpr int kTextCharacters = 254;

using TextCall = int (Platform::*)(Hwnd, char*, int);

std::wstring ReadWindowText(Platform& platform, Hwnd hwnd, TextCall call) {
    std::string buffer(kTextCharacters + 1, '\0');
    int n = (platform.*call)(hwnd, buffer.data(), kTextCharacters + 1);
    if (n > SHRT_MAX || n < SHRT_MIN) throw Error(kOverflow, L"RestartDomivane", L"Overflow");
    if (n <= 0) return {};
    if (n > kTextCharacters) n = kTextCharacters;
    // Convert just the bytes copied: in a double-byte code page n bytes are fewer characters.
    return platform.MultiByteToWideChar(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

}  // namespace

std::wstring fGetWindowText(Platform& platform, const Hwnd& hwnd) {
    return ReadWindowText(platform, hwnd, &Platform::GetWindowTextA);
}

std::wstring fGetClassName(Platform& platform, const Hwnd& hwnd) {
    return ReadWindowText(platform, hwnd, &Platform::GetClassNameA);
}

std::optional<ProcessId> WalkOwner(Platform& platform, const TopLevelWindow& window) {
    if (window.owner) return window.owner;
    ProcessId pid = 0;
    platform.SetLastError(0);
    if (platform.GetWindowThreadProcessId(window.hwnd, &pid) == 0) {
        // A window that has gone tells so by its error; any other is the system failing the
        // read, whatever IsWindow says then.
        const std::uint32_t error = platform.GetLastError();
        if ((error != 0 && error != kErrorInvalidWindowHandle) || platform.IsWindow(window.hwnd)) return std::nullopt;
        return 0;
    }
    return pid;
}

namespace {

// Each thread's windows, with the thread's process: no step of this route is a call of the walk.
bool WalkByThreads(Platform& platform, const std::function<Visit(const TopLevelWindow&)>& visit) {
    std::vector<ThreadEntry> threads;
    if (!platform.CreateToolhelp32ThreadSnapshot(&threads)) return false;
    for (const ThreadEntry& thread : threads)
        for (const Hwnd hwnd : platform.EnumThreadWindows(thread.threadId))
            if (visit(TopLevelWindow{hwnd, thread.ownerPid}) == Visit::Found) return true;
    return false;
}

}  // namespace

bool WalkTopLevelWindows(Platform& platform, WindowWalk walk, const std::function<Visit(const TopLevelWindow&)>& visit) {
    const auto first = [&] {
        return walk.from == WalkFrom::DesktopChild ? platform.GetWindow(platform.GetDesktopWindow(), kGwChild)
                                                   : platform.FindWindowA(nullptr, nullptr);
    };
    for (int attempt = 1; attempt <= kWalkTries; ++attempt) {
        std::optional<Hwnd> hwnd = WalkStep(platform, first);
        while (hwnd && *hwnd != 0) {
            const Hwnd at = *hwnd;
            const Visit seen = visit(TopLevelWindow{at, std::nullopt});
            if (seen == Visit::Found) return true;
            if (seen == Visit::Again) break;
            hwnd = WalkStep(platform, [&] { return platform.GetWindow(at, kGwHwndNext); });
            if (walk.againWhenCutShort && hwnd && *hwnd == 0 && !platform.IsWindow(at)) hwnd.reset();
        }
        if (hwnd && *hwnd == 0) return false;  // the whole walk
    }
    return WalkByThreads(platform, visit);
}

Variant fEnumWindows(Platform& platform, Variant DesiredWindow, Variant* windowClass, const OwnerTest& owner) {
    std::wstring prefix = ToText(DesiredWindow);
    platform.CharLowerBuffW(prefix);
    const std::size_t length = prefix.size();
    Hwnd found = 0;
    WalkTopLevelWindows(platform, {}, [&](const TopLevelWindow& window) {
        const Hwnd hwnd = window.hwnd;
        std::wstring title = fGetWindowText(platform, hwnd);
        if (title.empty()) return Visit::Next;
        platform.CharLowerBuffW(title);
        // A title shorter than the prefix compares unequal; a window whose process cannot be
        // told does not pass.
        if (title.compare(0, length, prefix) != 0) return Visit::Next;
        const std::optional<ProcessId> pid = owner ? WalkOwner(platform, window) : ProcessId{0};
        if (!pid) return Visit::Again;  // a failed read: the walk is taken again
        if (owner && (*pid == 0 || !owner(*pid))) return Visit::Next;
        if (windowClass != nullptr) *windowClass = Variant(fGetClassName(platform, hwnd));
        found = hwnd;
        return Visit::Found;
    });
    if (found != 0) return Variant(std::int32_t{found});
    return Variant(std::int16_t{0});
}

}  // namespace rd::winctl
