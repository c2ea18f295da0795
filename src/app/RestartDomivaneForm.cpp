#include "app/RestartDomivaneForm.h"

#include <optional>
#include <vector>

#include "app/allowance.h"
#include "app/busy_server.h"
#include "app/guarded_step.h"
#include "app/run_time.h"
#include "app/server_names.h"
#include "app/server_start.h"
#include "census/exit_check.h"
#include "platform/call_time_limit.h"
#include "processes/process_list.h"
#include "winctl/before_start.h"
#include "winctl/escalation.h"
#include "winctl/server_identity.h"
#include "winctl/server_instances.h"
#include "winctl/window_search.h"

namespace rd {

namespace {
const wchar_t kTitlePrefix[] = L"Domivane";

// Some component runtimes (Wine's) report a creation that the server turned away as a class
// that is not registered. It is taken for a busy server only while a server process runs in
// this session: a class that is really not registered, with no server to wait for, costs no
// wait, and one whose server cannot be looked for is not waited for either.
bool CreationTurnedAway(Platform& platform, const Error& e) {
    return e.Number() == kClassNotRegistered && processes::RunsInThisSession(platform, kServerImage);
}

std::int16_t Increment(std::int16_t n) {
    if (n == INT16_MAX) throw Error(kOverflow, L"RestartDomivane", L"Overflow");
    return static_cast<std::int16_t>(n + 1);
}
}  // namespace

RestartDomivaneForm::RestartDomivaneForm(Platform& platform) : platform_(platform) {
    hwnd_ = platform_.CreateMainWindow(L"Form1");
}

RestartDomivaneForm::~RestartDomivaneForm() {
    set_timer(nullptr);
    set_timer2(nullptr);
    Unload();
}

void RestartDomivaneForm::Unload() {
    if (hwnd_ != 0) platform_.DestroyWindow(hwnd_);
    hwnd_ = 0;
}

Variant RestartDomivaneForm::fEnumWindows(Variant DesiredWindow, Variant& windowClass, const winctl::OwnerTest& owner) {
    return winctl::fEnumWindows(platform_, std::move(DesiredWindow), &windowClass, owner);
}

Variant RestartDomivaneForm::fEnumWindows(Variant DesiredWindow, const winctl::OwnerTest& owner) {
    return winctl::fEnumWindows(platform_, std::move(DesiredWindow), nullptr, owner);
}

TruthValue RestartDomivaneForm::fCloseApp(const Hwnd& hwnd) { return winctl::fCloseApp(platform_, hwnd); }

Variant RestartDomivaneForm::waitForNoWindow(const std::wstring& Title) {
    return winctl::waitForNoWindow(platform_, timer_, Title, oldServer_ ? oldServer_->Owns() : winctl::OwnerTest{});
}

Hwnd RestartDomivaneForm::InstanceToWnd(ProcessId target_pid) {
    return winctl::InstanceToWnd(platform_, target_pid);
}

TruthValue RestartDomivaneForm::Kill(ProcessId lProcessID) {
    if (oldServer_) return oldServer_->Terminate(lProcessID) ? kTrue : kFalse;
    return winctl::Kill(platform_, lProcessID);
}

void RestartDomivaneForm::Form_Load() {
    std::wstring argumentText;
    std::wstring decimalSeparator = L".";
    std::unique_ptr<AutomationObject> server;
    std::wstring installationFolder;
    bool exited = false;
    std::int16_t checkCount = 0;
    std::int16_t checkNumber = 0;

    // 1-3: the allowance text, the default when it is not numeric.
    Step([&] { argumentText = platform_.CommandLineArgument(); });
    Step([&] { decimalSeparator = platform_.LocaleDecimalSeparator(); });
    bool numeric = false;
    Step([&] { numeric = IsNumericArgument(argumentText, decimalSeparator); });
    if (!numeric) Step([&] { argumentText = kDefaultAllowance; });

    // 3a: a server in this session that this run may not end (it runs elevated, this run does
    // not) can never be restarted by it: no call is made, so that the component runtime starts
    // no second server for it, and the allowance is not waited out for nothing.
    bool beyondReach = false;
    // What the lists before the first look named of the server's file name: one that look
    // cannot read may still be told by them.
    std::vector<processes::Sighting> sighted;
    Step([&] { beyondReach = processes::RunsBeyondReach(platform_, kServerImage, &sighted); });
    if (beyondReach) {
        outcome_ = kExitOldServerRemains;
        Step([&] { Unload(); });
        return;
    }

    // 4-7: ask the server for its folder and to shut down; hold nothing of it afterwards.
    // The calls share one time limit: a call past it fails like any failing step. A call that
    // a busy server turns away is made again within that limit.
    CallTimeLimit callLimit(platform_, kServerCallLimitMilliseconds);
    BusyServerCalls serverCalls(platform_, callLimit);
    Step([&] {
        server = serverCalls.Run([&](std::uint32_t ms) { return platform_.CreateObject(kServerClass, ms); },
                                 [&](const Error& e) { return CreationTurnedAway(platform_, e); });
    });
    Step([&] {
        installationFolder = ToText(
            serverCalls.Run([&](std::uint32_t ms) { return Require(server).Call(L"GetAppPath", {}, ms); }));
    });
    // 5a: a server that gave no folder is started again from where its process runs, read
    // before shutdown can end it; otherwise the relaunch would start "\Domivane.exe" at the root.
    // Where its processes run from two folders, which is the server cannot be told: ending and
    // restarting a copy would leave the server untouched, so the run touches nothing.
    processes::RunningFolder running;
    if (installationFolder.empty())
        Step([&] {
            running = processes::RunningImageFolder(platform_, kServerImage, &sighted);
            installationFolder = running.folder;
        });
    if (running.ambiguous) {
        Step([&] { if (server) server->Release(callLimit.Left()); });
        server.reset();
        outcome_ = kExitOldServerRemains;
        Step([&] { Unload(); });
        return;
    }
    // 5b: the server's processes as they run before shutdown; only these may be ended later.
    const winctl::ServerIdentity& identity = identity_.emplace(platform_, installationFolder, kServerImage);
    Step([&] { oldServers_ = winctl::NoteOldServers(platform_, identity, sighted); });
    Step([&] { serverCalls.Run([&](std::uint32_t ms) { return Require(server).Call(L"shutdown", {}, ms); }); });
    Step([&] { if (server) server->Release(callLimit.Left()); });
    server.reset();

    // 8-15: check once a second whether the server's process is gone.
    Step([&] { set_timer2(CWaitNDispatch::Create(platform_)); });
    exited = false;
    Step([&] {
        const std::int16_t count = CheckCount(LeadingValue(argumentText, decimalSeparator));
        checkCount = count;
        checkNumber = 1;
    });
    ExitCheck exitCheck(platform_, kServerImage, kCensusLimitMilliseconds);
    while (checkNumber <= checkCount) {
        // A check that cannot be taken says nothing: the server counts as still running.
        std::optional<int> processes;
        Step([&] { processes = exitCheck.Count(); });
        if (processes && *processes == 0) {
            exited = true;
            break;
        }
        Step([&] { timer2_.Pause(kCheckPauseMilliseconds); });
        if (!Step([&] { checkNumber = Increment(checkNumber); })) break;
    }
    Step([&] { set_timer2(nullptr); });

    // 16: the server outlived the allowance.
    ProcessId askedToClose = 0;
    oldServer_.emplace(platform_, identity, oldServers_);
    if (!exited) askedToClose = Escalate();

    // 16a: never a second server. An old instance that is still there is ended now, or the
    // start is left out; so it is when someone else has started the server meanwhile.
    winctl::PreStart preStart = winctl::PreStart::Clear;
    // A census that cannot count now leaves the check that has just found none to speak.
    Step([&] {
        preStart = winctl::EndOldInstances(platform_, identity, oldServers_, askedToClose, [&] {
            const std::optional<int> counted = exitCheck.Count();
            return counted || !exited ? counted : std::optional<int>(0);
        });
    });
    oldServers_.LetGo();
    oldServer_.reset();

    // 17-18: start the server again, minimised, at normal priority, out of this run's job
    // where it may leave it, and unload. A job that cannot be looked at costs no start.
    switch (preStart) {
    case winctl::PreStart::Clear: {
        JobLook job;
        Step([&] { job = LookAtJob(platform_); });
        bool started = false;
        Step([&] { started = StartServer(platform_, installationFolder + kServerFile, ServerCreationFlags(job)); });
        outcome_ = started ? kExitRestarted : kExitStartFailed;
        break;
    }
    case winctl::PreStart::OldInstanceRemains: outcome_ = kExitOldServerRemains; break;
    case winctl::PreStart::RunningAgain: outcome_ = kExitServerRunningAgain; break;
    }
    Step([&] { Unload(); });
}

ProcessId RestartDomivaneForm::Escalate() {
    std::wstring titlePrefix;
    Hwnd serverWindow = 0;
    ProcessId serverProcess = 0;

    // E1: without a prefix there is nothing to look for; go on to the relaunch.
    if (!Step([&] { titlePrefix = kTitlePrefix; })) return 0;
    // E2-E4: the server's window, and its process noted before the window can go. Only a
    // window of the server that was asked to shut down counts: another program's window
    // with a title like it ("Domivane notes.txt") is never asked to close, nor is a copy of
    // the server in another folder, nor one that was started since.
    Step([&] { serverWindow = ToInt32(fEnumWindows(Variant(titlePrefix), oldServer_->Owns())); });
    Step([&] { platform_.GetWindowThreadProcessId(serverWindow, &serverProcess); });
    if (serverWindow == 0) return 0;
    winctl::AskGraceTerminate({
        // E5-E6: ask it to close and watch the windows go. A wait that failed gave the server
        // no grace: it is not terminated here, and the look before the start gives it its own.
        .ask = [&] { Step([&] { fCloseApp(serverWindow); }); },
        .grace =
            [&] {
                bool windowRemains = true;
                if (!Step([&] { windowRemains = EqualsNumber(waitForNoWindow(titlePrefix), 0); }))
                    return winctl::Waited::NoGrace;
                return windowRemains ? winctl::Waited::Stayed : winctl::Waited::Gone;
            },
        .terminate =
            [&] {
                // E7: a failed lookup counts as the process still owning a window.
                bool ownsWindow = true;
                Step([&] { ownsWindow = InstanceToWnd(serverProcess) >= 1; });
                if (!ownsWindow) return;
                // E8: terminated, if it is still the old server: its ID may have passed to
                // another program since the window was found.
                Step([&] { Kill(serverProcess); });
                // E9: whatever it finds, the relaunch follows.
                Step([&] { waitForNoWindow(titlePrefix); });
            },
    });
    return serverProcess;
}

}  // namespace rd
