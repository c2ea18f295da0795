// Window search by title prefix.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "winctl/server_identity.h"

namespace rd::winctl {

// A walk of the top-level windows that the system fails is taken again from the top, as the
// other reads are, this many times in all.
constexpr int kWalkTries = 3;

// One call of a walk of the windows: the window it gives, 0 at the walk's end, or nothing when
// the system failed it (no window, and an error told).
template <class Call>
std::optional<Hwnd> WalkStep(Platform& platform, Call&& call) {
    platform.SetLastError(0);
    const Hwnd hwnd = call();
    if (hwnd == 0 && platform.GetLastError() != 0) return std::nullopt;
    return hwnd;
}

// What a visit of the window walk tells it: go on to the next window, stop at this one, or
// take the walk again from the top (a read the system failed).
enum class Visit { Next, Found, Again };
// Where a walk begins: the desktop's first child, or the first top-level window found.
enum class WalkFrom { DesktopChild, FirstFound };
struct WindowWalk {
    WalkFrom from = WalkFrom::DesktopChild;
    // A walk whose last window went while it stood there was cut short, and is taken again.
    bool againWhenCutShort = false;
};

// A window as the walk visits it; where the walk went by the threads, with its process.
struct TopLevelWindow {
    Hwnd hwnd = 0;
    std::optional<ProcessId> owner;
};

// The one walk of the top-level windows: each is visited in turn; a walk that the system
// fails, or that a visit asks for again, is taken again from the top, kWalkTries walks in all.
// Where every try failed, the windows are visited once more by the threads that own them, a
// route through other calls. True when a visit found its window.
bool WalkTopLevelWindows(Platform& platform, WindowWalk walk, const std::function<Visit(const TopLevelWindow&)>& visit);

// The owner of a window of a walk: 0 when the window has gone, nothing when it is still there
// and the system failed the read.
std::optional<ProcessId> WalkOwner(Platform& platform, const TopLevelWindow& window);

// First top-level window whose title begins with the prefix in any letter case and, when owner
// is given, whose process passes it: its handle as a 32-bit integer (windowClass, when given,
// receives its class name), or the 16-bit 0.
Variant fEnumWindows(Platform& platform, Variant DesiredWindow, Variant* windowClass, const OwnerTest& owner = {});

// The window's title and class name, at most 254 characters each; empty when there is none.
std::wstring fGetWindowText(Platform& platform, const Hwnd& hwnd);
std::wstring fGetClassName(Platform& platform, const Hwnd& hwnd);

}  // namespace rd::winctl
