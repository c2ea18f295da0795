// Close request and window-vanish wait.
#pragma once

#include <string>

#include "platform/platform.h"
#include "wait/waiter_slot.h"
#include "winctl/server_identity.h"

namespace rd::winctl {

// Posts WM_CLOSE; True when hwnd still names a window right after.
TruthValue fCloseApp(Platform& platform, const Hwnd& hwnd);

// 1 once no window with the prefix (of a process that passes owner, when given) is left, 0
// after 50 pauses of 100 ms. The pauses go through
// a new waiter in timer, which holds nothing afterwards; an error leaves the waiter there
// until the next wait replaces it.
Variant waitForNoWindow(Platform& platform, WaiterSlot& timer, const std::wstring& Title,
                        const OwnerTest& owner = {});

}  // namespace rd::winctl
