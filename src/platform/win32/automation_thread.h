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

// Binds one object after another on one thread of its own, so that a bind pays for no new
// thread and apartment each time. The thread is a single-threaded apartment, where objects
// that want one are called directly. Each object and what its calls return live on that
// thread; once a call there has been abandoned, the next bind starts a new thread.
class AutomationThread {
public:
    AutomationThread();
    ~AutomationThread();
    AutomationThread(const AutomationThread&) = delete;
    AutomationThread& operator=(const AutomationThread&) = delete;
    std::unique_ptr<AutomationObject> Bind(std::wstring_view moniker, std::uint32_t timeoutMs);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Dispatches every message waiting in this thread's queue. The program ends by unloading its
// window, never through a quit message, so WM_QUIT is dropped.
void DispatchThreadMessages();

}  // namespace rd::win32
