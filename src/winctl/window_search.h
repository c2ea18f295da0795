// Window search by title prefix.
#pragma once

#include <string>

#include "platform/platform.h"
#include "winctl/server_identity.h"

namespace rd::winctl {

// First top-level window whose title begins with the prefix in any letter case and, when owner
// is given, whose process passes it: its handle as a 32-bit integer (windowClass, when given,
// receives its class name), or the 16-bit 0.
Variant fEnumWindows(Platform& platform, Variant DesiredWindow, Variant* windowClass, const OwnerTest& owner = {});

// The window's title and class name, at most 254 characters each; empty when there is none.
std::wstring fGetWindowText(Platform& platform, const Hwnd& hwnd);
std::wstring fGetClassName(Platform& platform, const Hwnd& hwnd);

}  // namespace rd::winctl
