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

namespace {

// A window whose process cannot be told does not pass.
bool OwnedBy(Platform& platform, Hwnd hwnd, const OwnerTest& owner) {
    ProcessId pid = 0;
    platform.GetWindowThreadProcessId(hwnd, &pid);
    return pid != 0 && owner(pid);
}

}  // namespace

Variant fEnumWindows(Platform& platform, Variant DesiredWindow, Variant* windowClass, const OwnerTest& owner) {
    std::wstring prefix = ToText(DesiredWindow);
    platform.CharLowerBuffW(prefix);
    const std::size_t length = prefix.size();
    Variant result(std::int16_t{0});

    Hwnd hwnd = platform.GetWindow(platform.GetDesktopWindow(), kGwChild);
    while (hwnd != 0) {
        std::wstring title = fGetWindowText(platform, hwnd);
        if (!title.empty()) {
            platform.CharLowerBuffW(title);
            // A title shorter than the prefix compares unequal.
            if (title.compare(0, length, prefix) == 0 && (!owner || OwnedBy(platform, hwnd, owner))) {
                if (windowClass != nullptr) *windowClass = Variant(fGetClassName(platform, hwnd));
                result = Variant(std::int32_t{hwnd});
                break;
            }
        }
        hwnd = platform.GetWindow(hwnd, kGwHwndNext);
    }
    return result;
}

}  // namespace rd::winctl
