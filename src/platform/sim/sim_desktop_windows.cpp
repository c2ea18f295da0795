// The simulated desktop's windows, its text conversions and the program's message queue.
#include "platform/sim/sim_desktop.h"

#include <algorithm>
#include <cstring>

#include "platform/base/failure_codes.h"

namespace rd::sim {

namespace {

// No Window record exists under this handle, so GetWindow and IsWindow compare with it directly.
// The world numbers its windows from 0x10012 upwards in steps of 2 and so never gives it out.
constexpr Hwnd kDesktop = 0x10010;

// Returns the number of characters copied, without the terminator. A 10-character text with
// maxCount 5 gives 4 characters, a terminator and the result 4; with maxCount 0 or less the buffer
// is not touched.
int CopyText(const std::string& text, char* buffer, int maxCount) {
    if (maxCount <= 0) return 0;
    const int n = std::min(static_cast<int>(text.size()), maxCount - 1);
    std::memcpy(buffer, text.data(), static_cast<std::size_t>(n));
    buffer[n] = '\0';
    return n;
}

}  // namespace

// ---- windows -----------------------------------------------------------------------------

Hwnd SimDesktop::GetDesktopWindow() {
    SystemCall("GetDesktopWindow");
    return kDesktop;
}

Hwnd SimDesktop::GetWindow(Hwnd hwnd, std::uint32_t cmd) {
    if (auto code = SystemCall("GetWindow", std::to_string(cmd))) return Failed<Hwnd>(*code, 0);
    const auto& zorder = world_.ZOrder();
    // Only the desktop has children here; any other window answers 0.
    if (cmd == kGwChild) return hwnd == kDesktop && !zorder.empty() ? zorder.front() : 0;
    if (cmd == kGwHwndNext) {
        auto it = std::find(zorder.begin(), zorder.end(), hwnd);
        // A window that closed during a caller's walk is no longer in the z-order and ends the
        // walk with 0, just as the bottom window does.
        if (it == zorder.end() || ++it == zorder.end()) return 0;
        return *it;
    }
    return 0;
}

Hwnd SimDesktop::FindWindowA(const char* className, const char* windowName) {
    if (auto code = SystemCall("FindWindowA")) return Failed<Hwnd>(*code, 0);
    // Only a search with neither class nor title is answered, with the top window. A given name
    // finds nothing, even if a window bears it.
    if (className != nullptr || windowName != nullptr) return 0;
    return world_.ZOrder().empty() ? 0 : world_.ZOrder().front();
}

Hwnd SimDesktop::GetParent(Hwnd hwnd) {
    if (auto code = SystemCall("GetParent")) return Failed<Hwnd>(*code, 0);
    const Window* w = world_.FindWindowRecord(hwnd);
    return w == nullptr ? 0 : w->ownerWindow;
}

std::uint32_t SimDesktop::GetWindowThreadProcessId(Hwnd hwnd, ProcessId* processId) {
    if (auto code = SystemCall("GetWindowThreadProcessId", std::to_string(hwnd), CallArgs{0, hwnd, 0, 0, {}, {}}))
        return Failed<std::uint32_t>(*code, 0);
    const Window* w = world_.FindWindowRecord(hwnd);
    if (w == nullptr) return Failed<std::uint32_t>(kErrorInvalidWindowHandle, 0);
    if (processId != nullptr) *processId = w->owner;
    // A process has one thread, numbered one above its process ID: process 1000 has thread 1001.
    // EnumThreadWindows relies on the same rule to match windows to a thread.
    return static_cast<std::uint32_t>(w->owner + 1);
}

int SimDesktop::GetWindowTextA(Hwnd hwnd, char* buffer, int maxCount) {
    // The failure code is kept rather than returned at once, because the buffer must be emptied on
    // every failing path first.
    const auto code = SystemCall("GetWindowTextA", std::to_string(maxCount));
    const Window* w = world_.FindWindowRecord(hwnd);
    if (code || w == nullptr || faults.titleUnreadable.count(hwnd)) {
        if (maxCount > 0) buffer[0] = '\0';
        // An unknown window and an unreadable title give 0 without a failure code, which looks the
        // same as an empty title.
        return code ? Failed(*code, 0) : 0;
    }
    return CopyText(w->title, buffer, maxCount);
}

int SimDesktop::GetClassNameA(Hwnd hwnd, char* buffer, int maxCount) {
    if (auto code = SystemCall("GetClassNameA", std::to_string(maxCount))) return Failed(*code, 0);
    const Window* w = world_.FindWindowRecord(hwnd);
    if (w == nullptr) return 0;
    return CopyText(w->className, buffer, maxCount);
}

bool SimDesktop::IsWindow(Hwnd hwnd) {
    if (auto code = SystemCall("IsWindow")) return Failed(*code, false);
    return hwnd != 0 && (world_.FindWindowRecord(hwnd) != nullptr || hwnd == kDesktop);
}

std::vector<Hwnd> SimDesktop::EnumThreadWindows(std::uint32_t threadId) {
    // The record names the process whose thread it is.
    if (auto code = SystemCall("EnumThreadWindows", std::to_string(threadId), CallArgs{static_cast<ProcessId>(threadId) - 1, 0, threadId, 0, {}, {}}))
        return Failed(*code, std::vector<Hwnd>{});
    std::vector<Hwnd> windows;
    // Walking the z-order rather than the records makes the result run from the top window down.
    for (const Hwnd hwnd : world_.ZOrder()) {
        const Window* w = world_.FindWindowRecord(hwnd);
        if (w != nullptr && static_cast<std::uint32_t>(w->owner + 1) == threadId) windows.push_back(hwnd);
    }
    return windows;
}

bool SimDesktop::PostMessageA(Hwnd hwnd, std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam) {
    if (auto code = SystemCall("PostMessageA", std::to_string(hwnd) + " " + std::to_string(msg) + " " +
                                                   std::to_string(wParam) + " " + std::to_string(lParam),
                               CallArgs{0, hwnd, msg, 0, {}, {}}))
        return Failed(*code, false);
    const Window* w = world_.FindWindowRecord(hwnd);
    if (w == nullptr) return Failed(kErrorInvalidHandle, false);
    // A message to the program's own window waits in the queue until DispatchPendingMessages runs.
    // It never reaches CloseRequested, so onClose and closeDelayMs play no part for it.
    if (w->owner == selfPid_) {
        queue_.push_back(Message{hwnd, msg, nullptr});
        newInput_ = true;
        return true;
    }
    // For other programs' windows only a close request has an effect, and a delayed one. True
    // means that the message was posted, not that the window obeyed.
    if (msg == kWmClose) world_.CloseRequested(hwnd);
    return true;
}

// ---- the program's main window -----------------------------------------------------------

Hwnd SimDesktop::CreateMainWindow(std::wstring_view caption) {
    if (auto code = SystemCall("CreateMainWindow", Narrow(caption))) return Failed<Hwnd>(*code, 0);
    // DispatchPendingMessages closes only the window remembered here.
    mainWindow_ = AddWindow(selfPid_, Narrow(caption), "RestartDomivaneForm");
    return mainWindow_;
}

bool SimDesktop::DestroyWindow(Hwnd hwnd) {
    if (auto code = SystemCall("DestroyWindow", std::to_string(hwnd))) return Failed(*code, false);
    if (world_.FindWindowRecord(hwnd) == nullptr) return Failed(kErrorInvalidHandle, false);
    // mainWindow_ may go on holding this handle; the world never gives a handle out twice, so it
    // cannot match a later window.
    world_.RemoveWindow(hwnd);
    return true;
}

// ---- text --------------------------------------------------------------------------------

std::wstring SimDesktop::MultiByteToWideChar(std::string_view ansi) {
    // The simulated code page is Latin-1.
    std::wstring out;
    // Through unsigned char first: where char is signed, byte 0xE9 would otherwise be
    // sign-extended instead of becoming U+00E9.
    for (char c : ansi) out += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return out;
}

std::string SimDesktop::WideCharToMultiByte(std::wstring_view text) {
    std::string out;
    // One character in, one out, so the length stays. U+00E9 becomes byte 0xE9, while U+20AC has
    // no place in the code page and becomes '?'.
    for (wchar_t c : text) out += (c >= 0 && c < 0x100) ? static_cast<char>(c) : '?';
    return out;
}

void SimDesktop::CharLowerBuffW(std::wstring& text) {
    for (auto& c : text) c = Lower(c);
}

// ---- messages ----------------------------------------------------------------------------

bool SimDesktop::PeekMessageA(std::uint32_t removeFlags) {
    SystemCall("PeekMessageA", std::to_string(removeFlags));
    newInput_ = false;  // what is queued now is no longer new input
    // Nothing is taken from the queue, whatever removeFlags says; the flags only go into the
    // call's record.
    return !queue_.empty();
}

void SimDesktop::DispatchPendingMessages() {
    SystemCall("DispatchPendingMessages");
    while (!queue_.empty()) {
        // The message leaves the queue before its handler runs, since the handler may post more
        // and change the queue. What it posts is handled in this same loop.
        Message m = std::move(queue_.front());
        queue_.erase(queue_.begin());
        // PostMessageA queues messages without a handler; of those, only a close of the main
        // window does anything and the rest are dropped.
        if (m.handler) {
            m.handler();
        } else if (m.msg == kWmClose && m.target == mainWindow_) {
            // Default handling of a close request destroys the window.
            world_.RemoveWindow(m.target);
        }
    }
    // Handlers may have set this again by posting, but those messages have been dispatched too.
    newInput_ = false;
}

}  // namespace rd::sim
