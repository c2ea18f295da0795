// Window search by title prefix.
#pragma once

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

// The owner of a window of a walk: 0 when the window has gone, nothing when it is still there
// and the system failed the read.
std::optional<ProcessId> WalkOwner(Platform& platform, Hwnd hwnd);

// First top-level window whose title begins with the prefix in any letter case and, when owner
// is given, whose process passes it: its handle as a 32-bit integer (windowClass, when given,
// receives its class name), or the 16-bit 0.
Variant fEnumWindows(Platform& platform, Variant DesiredWindow, Variant* windowClass, const OwnerTest& owner = {});

// The window's title and class name, at most 254 characters each; empty when there is none.
std::wstring fGetWindowText(Platform& platform, const Hwnd& hwnd);
std::wstring fGetClassName(Platform& platform, const Hwnd& hwnd);

}  // namespace rd::winctl
