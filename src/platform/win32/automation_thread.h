// Automation objects that live on a thread of their own, so that a program which has stopped
// answering holds up that thread only: the caller waits for each call at most the time it
// gives, servicing its own message queue meanwhile, and then abandons it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/platform.h"

namespace rd::win32 {

// Creates the object on a new thread in the process's multithreaded apartment. Raises
// kCallTimedOut when the creation has not returned within timeoutMs.
std::unique_ptr<AutomationObject> CreateAutomationObjectOnItsOwnThread(std::wstring_view progId,
                                                                       std::uint32_t timeoutMs);

// Binds to the object that the moniker names, on a new thread in the same way. The objects
// that its calls return stay on that thread and are called there too.
std::unique_ptr<AutomationObject> BindAutomationObjectOnItsOwnThread(std::wstring_view moniker,
                                                                     std::uint32_t timeoutMs);

// Dispatches every message waiting in this thread's queue. The program ends by unloading its
// window, never through a quit message, so WM_QUIT is dropped.
void DispatchThreadMessages();

}  // namespace rd::win32
