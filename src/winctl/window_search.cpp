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

std::optional<ProcessId> WalkOwner(Platform& platform, Hwnd hwnd) {
    ProcessId pid = 0;
    if (platform.GetWindowThreadProcessId(hwnd, &pid) == 0) {
        if (platform.IsWindow(hwnd)) return std::nullopt;
        return 0;
    }
    return pid;
}

Variant fEnumWindows(Platform& platform, Variant DesiredWindow, Variant* windowClass, const OwnerTest& owner) {
    std::wstring prefix = ToText(DesiredWindow);
    platform.CharLowerBuffW(prefix);
    const std::size_t length = prefix.size();

    for (int walk = 1; walk <= kWalkTries; ++walk) {
        std::optional<Hwnd> hwnd =
            WalkStep(platform, [&] { return platform.GetWindow(platform.GetDesktopWindow(), kGwChild); });
        while (hwnd && *hwnd != 0) {
            std::wstring title = fGetWindowText(platform, *hwnd);
            if (!title.empty()) {
                platform.CharLowerBuffW(title);
                // A title shorter than the prefix compares unequal; a window whose process
                // cannot be told does not pass.
                if (title.compare(0, length, prefix) == 0) {
                    const std::optional<ProcessId> pid = owner ? WalkOwner(platform, *hwnd) : ProcessId{0};
                    if (!pid) break;  // a failed read: the walk is taken again
                    if (!owner || (*pid != 0 && owner(*pid))) {
                        if (windowClass != nullptr) *windowClass = Variant(fGetClassName(platform, *hwnd));
                        return Variant(std::int32_t{*hwnd});
                    }
                }
            }
            const Hwnd at = *hwnd;
            hwnd = WalkStep(platform, [&] { return platform.GetWindow(at, kGwHwndNext); });
        }
        if (hwnd && *hwnd == 0) break;  // the whole walk, with no window found
    }
    return Variant(std::int16_t{0});
}

}  // namespace rd::winctl
