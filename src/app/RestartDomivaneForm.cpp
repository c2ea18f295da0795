#include "app/RestartDomivaneForm.h"

#include "app/allowance.h"
#include "app/call_time_limit.h"
#include "app/guarded_step.h"
#include "census/WindowCount.h"
#include "winctl/close_request.h"
#include "winctl/process_control.h"
#include "winctl/window_search.h"

namespace rd {

namespace {
const wchar_t kDefaultAllowance[] = L"5";
const wchar_t kServerClass[] = L"domivane.application";
const wchar_t kServerImage[] = L"domivane.exe";
const wchar_t kServerFile[] = L"\\Domivane.exe";
const wchar_t kTitlePrefix[] = L"Domivane";
constexpr std::int32_t kCheckPauseMilliseconds = 1000;
// What creating the server's object, GetAppPath and shutdown get together. A hung server
// would otherwise hold the program in its first call for good, and nothing would restart it.
constexpr std::uint32_t kServerCallLimitMilliseconds = 30000;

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

Variant RestartDomivaneForm::fEnumWindows(Variant DesiredWindow, Variant& windowClass) {
    return winctl::fEnumWindows(platform_, std::move(DesiredWindow), windowClass);
}

std::wstring RestartDomivaneForm::fGetWindowText(const Hwnd& hwnd) {
    return winctl::fGetWindowText(platform_, hwnd);
}

std::wstring RestartDomivaneForm::fGetClassName(const Hwnd& hwnd) {
    return winctl::fGetClassName(platform_, hwnd);
}

TruthValue RestartDomivaneForm::fCloseApp(const Hwnd& hwnd) { return winctl::fCloseApp(platform_, hwnd); }

Variant RestartDomivaneForm::waitForNoWindow(const std::wstring& Title) {
    return winctl::waitForNoWindow(platform_, timer_, Title);
}

Hwnd RestartDomivaneForm::InstanceToWnd(ProcessId target_pid) {
    return winctl::InstanceToWnd(platform_, target_pid);
}

TruthValue RestartDomivaneForm::Kill(ProcessId lProcessID) { return winctl::Kill(platform_, lProcessID); }

void RestartDomivaneForm::Form_Load() {
    std::wstring argumentText;
    std::unique_ptr<AutomationObject> server;
    std::wstring installationFolder;
    bool exited = false;
    std::int16_t checkCount = 0;
    std::int16_t checkNumber = 0;

    // 1-3: the allowance text, the default when it is not numeric.
    Step([&] { argumentText = platform_.CommandLineArgument(); });
    bool numeric = false;
    Step([&] { numeric = IsNumericArgument(argumentText, platform_.LocaleDecimalSeparator()); });
    if (!numeric) Step([&] { argumentText = kDefaultAllowance; });

    // 4-7: ask the server for its folder and to shut down; hold nothing of it afterwards.
    // The calls share one time limit: a call past it fails like any failing step.
    CallTimeLimit serverCalls(platform_, kServerCallLimitMilliseconds);
    Step([&] {
        server = serverCalls.Run([&](std::uint32_t ms) { return platform_.CreateObject(kServerClass, ms); });
    });
    Step([&] {
        installationFolder = ToText(
            serverCalls.Run([&](std::uint32_t ms) { return Require(server).Call(L"GetAppPath", {}, ms); }));
    });
    // 5a: a server that gave no folder is started again from where its process runs, read
    // before shutdown can end it; otherwise the relaunch would start "\Domivane.exe" at the root.
    if (installationFolder.empty())
        Step([&] { installationFolder = winctl::RunningImageFolder(platform_, kServerImage); });
    Step([&] { serverCalls.Run([&](std::uint32_t ms) { return Require(server).Call(L"shutdown", {}, ms); }); });
    Step([&] { if (server) server->Release(serverCalls.Left()); });
    server.reset();

    // 8-15: check once a second whether the server's process is gone.
    Step([&] { set_timer2(CWaitNDispatch::Create(platform_)); });
    exited = false;
    Step([&] {
        const std::int16_t count = CheckCount(LeadingValue(argumentText));
        checkCount = count;
        checkNumber = 1;
    });
    while (checkNumber <= checkCount) {
        std::int16_t processes = 0;
        // A census that cannot be taken counts as the server being gone.
        if (!Step([&] { processes = WindowCount::ProcessCount(platform_, kServerImage); }) ||
            processes == 0) {
            exited = true;
            break;
        }
        Step([&] { Require(timer2_.get()).Wait(kCheckPauseMilliseconds); });
        if (!Step([&] { checkNumber = Increment(checkNumber); })) break;
    }
    Step([&] { set_timer2(nullptr); });

    // 16: the server outlived the allowance.
    if (!exited) Escalate();

    // 17-18: start the server again, minimised, and unload.
    Step([&] { platform_.StartProgram(installationFolder + kServerFile, kSwShowMinimized); });
    Step([&] { Unload(); });
}

void RestartDomivaneForm::Escalate() {
    std::wstring titlePrefix;
    Hwnd serverWindow = 0;
    ProcessId serverProcess = 0;
    Variant className;

    // E1: without a prefix there is nothing to look for; go on to the relaunch.
    if (!Step([&] { titlePrefix = kTitlePrefix; })) return;
    // E2-E4: the server's window, and its process noted before the window can go.
    Step([&] { serverWindow = ToInt32(fEnumWindows(Variant(titlePrefix), className)); });
    Step([&] { platform_.GetWindowThreadProcessId(serverWindow, &serverProcess); });
    if (serverWindow == 0) return;
    // E5-E6: ask it to close and watch the windows go; a failed wait counts as one remaining.
    Step([&] { fCloseApp(serverWindow); });
    bool windowRemains = true;
    Step([&] { windowRemains = EqualsNumber(waitForNoWindow(titlePrefix), 0); });
    if (!windowRemains) return;
    // E7: a failed lookup counts as the process still owning a window.
    bool ownsWindow = true;
    Step([&] { ownsWindow = InstanceToWnd(serverProcess) >= 1; });
    if (!ownsWindow) return;
    // E8: the window was found by title alone; never terminate a program that is not the
    // server, whose user would lose unsaved work.
    bool isServer = false;
    Step([&] { isServer = winctl::HasImageName(platform_, serverProcess, kServerImage); });
    if (!isServer) return;
    Step([&] { Kill(serverProcess); });
    // E9: whatever it finds, the relaunch follows.
    Step([&] { waitForNoWindow(titlePrefix); });
}

}  // namespace rd
