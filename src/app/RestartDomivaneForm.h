// The program's one main window: a hidden top-level window whose load handler performs the
// restart. Its window and process methods hand on to winctl/.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/exit_status.h"
#include "platform/platform.h"
#include "wait/CWaitNDispatch.h"
#include "wait/waiter_slot.h"
#include "winctl/escalation.h"
#include "winctl/server_identity.h"

namespace rd {

class RestartDomivaneForm {
public:
    // Creates the hidden "Form1" window.
    explicit RestartDomivaneForm(Platform& platform);
    ~RestartDomivaneForm();
    RestartDomivaneForm(const RestartDomivaneForm&) = delete;
    RestartDomivaneForm& operator=(const RestartDomivaneForm&) = delete;

    // First top-level window whose title begins with the prefix in any letter case and, when
    // owner is given, whose process passes it: its handle as a 32-bit integer (windowClass
    // receives its class name), or the 16-bit 0.
    Variant fEnumWindows(Variant DesiredWindow, Variant& windowClass, const winctl::OwnerTest& owner = {});
    Variant fEnumWindows(Variant DesiredWindow, const winctl::OwnerTest& owner);  // the class not asked for
    // Posts WM_CLOSE; True when hwnd still names a window right after.
    TruthValue fCloseApp(const Hwnd& hwnd);
    // First top-level window without a parent owned by the process, or 0.
    Hwnd InstanceToWnd(ProcessId target_pid);
    // 1 once no window with the prefix (and of a process that passes owner) is left, 0 after
    // 50 pauses of 100 ms.
    Variant waitForNoWindow(const std::wstring& Title);
    // Terminates the process with the exit code it reports (once the old server is known, only
    // if it is still that); absorbs every failure.
    TruthValue Kill(ProcessId lProcessID);
    // The whole restart sequence; ends by unloading the window.
    void Form_Load();
    // How the run ended, once Form_Load has returned.
    ExitStatus Outcome() const { return outcome_; }

    Hwnd WindowHandle() const { return hwnd_; }
    const std::shared_ptr<CWaitNDispatch>& timer() const { return timer_.get(); }
    const std::shared_ptr<CWaitNDispatch>& timer2() const { return timer2_.get(); }
    void set_timer(std::shared_ptr<CWaitNDispatch> waiter) { timer_.Set(std::move(waiter)); }
    void set_timer2(std::shared_ptr<CWaitNDispatch> waiter) { timer2_.Set(std::move(waiter)); }

private:
    // Returns the process whose window was asked to close, or 0.
    ProcessId Escalate();
    void Unload();

    Platform& platform_;
    Hwnd hwnd_ = 0;
    ExitStatus outcome_ = kExitInternalError;
    // Known from the look before shutdown on: the server's file, the servers noted then, and
    // the old server that the escalation's window search, vanish wait and termination are for.
    std::optional<winctl::ServerIdentity> identity_;
    winctl::OldServers oldServers_;
    std::optional<winctl::OldServer> oldServer_;  // refers to the two above
    WaiterSlot timer_;
    WaiterSlot timer2_;
};

}  // namespace rd
