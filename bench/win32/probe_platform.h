// The real platform with hooks on the calls a benchmark counts or times around. Nothing here
// changes what the program under measurement does.
#pragma once

#include <functional>

#include "platform/platform.h"
#include "platform/win32/win32_platform.h"

namespace bench {

class ProbePlatform final : public rd::win32::Win32Platform {
public:

    // Hooks, each called before the forwarded call; empty means none.
    std::function<void()> onGetObject;            // a census binds the management service
    std::function<void()> onPauseClock;           // a pause reads the interrupt time
    std::function<void()> onGetDesktopWindow;     // a window search begins
    std::function<void()> onDestroyWindow;        // the unload, the program's last step
    std::function<void(std::uint32_t)> onMsgWait; // the time-out handed to the system wait
    // The server object's creation (start and end, NowMs) and what the program is handed.
    std::function<void(double, double)> onCreateObject;
    std::function<void(double, double)> onCreateMainWindow;
    std::function<std::unique_ptr<rd::AutomationObject>(std::unique_ptr<rd::AutomationObject>)> wrapObject;

    std::function<double()> clock;  // for the hooks that are handed times

    long msgWaits = 0;
    long msgWaitWakeups = 0;  // returns other than time-out and event
    long dispatches = 0;
    long peeks = 0;

    rd::Hwnd GetDesktopWindow() override {
        if (onGetDesktopWindow) onGetDesktopWindow();
        return Win32Platform::GetDesktopWindow();
    }
    bool PeekMessageA(std::uint32_t removeFlags) override {
        ++peeks;
        return Win32Platform::PeekMessageA(removeFlags);
    }
    void DispatchPendingMessages() override {
        ++dispatches;
        Win32Platform::DispatchPendingMessages();
    }
    std::uint32_t MsgWaitForMultipleObjects(rd::KernelHandle event, bool waitAll, std::uint32_t milliseconds,
                                            std::uint32_t wakeMask) override {
        ++msgWaits;
        if (onMsgWait) onMsgWait(milliseconds);
        const std::uint32_t r = Win32Platform::MsgWaitForMultipleObjects(event, waitAll, milliseconds, wakeMask);
        if (r != rd::kWaitTimeout && r != rd::kWaitObject0) ++msgWaitWakeups;
        return r;
    }
    std::int64_t QueryUnbiasedInterruptTime() override {
        if (onPauseClock) onPauseClock();
        return Win32Platform::QueryUnbiasedInterruptTime();
    }
    rd::Hwnd CreateMainWindow(std::wstring_view caption) override {
        const double t0 = clock ? clock() : 0;
        const rd::Hwnd hwnd = Win32Platform::CreateMainWindow(caption);
        if (onCreateMainWindow) onCreateMainWindow(t0, clock ? clock() : 0);
        return hwnd;
    }
    bool DestroyWindow(rd::Hwnd hwnd) override {
        if (onDestroyWindow) onDestroyWindow();
        return Win32Platform::DestroyWindow(hwnd);
    }
    std::unique_ptr<rd::AutomationObject> CreateObject(std::wstring_view progId, std::uint32_t timeoutMs) override {
        const double t0 = clock ? clock() : 0;
        struct Done {
            ProbePlatform& self;
            double t0;
            ~Done() { if (self.onCreateObject) self.onCreateObject(t0, self.clock ? self.clock() : 0); }
        } done{*this, t0};
        auto object = Win32Platform::CreateObject(progId, timeoutMs);
        return wrapObject ? wrapObject(std::move(object)) : std::move(object);
    }
    using Win32Platform::GetObject;
    std::unique_ptr<rd::AutomationObject> GetObject(std::wstring_view moniker, std::uint32_t timeoutMs) override {
        if (onGetObject) onGetObject();
        return Win32Platform::GetObject(moniker, timeoutMs);
    }
};

}  // namespace bench
