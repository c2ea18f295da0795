// A program that merely looks like the server: its window title begins with "Domivane", and it
// will not close when asked. It logs to the file named by its argument (default decoy.log next
// to itself): "start pid=", "ready pid=" once its window shows, "wmclose pid=" for each request.
#include <string>

#include "../common/fixture_ids.h"
#include "../common/owners.h"
#include "../common/text.h"

namespace {

std::wstring g_log;

void Log(const char* what) {
    e2e::AppendLine(g_log, std::string(what) + " pid=" + std::to_string(::GetCurrentProcessId()));
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_CLOSE) {
        Log("wmclose");
        return 0;
    }
    return ::DefWindowProcW(hwnd, msg, wParam, lParam);
}

std::wstring LogPathFromCommandLine() {
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    e2e::UniqueLocal owner(reinterpret_cast<HLOCAL>(argv));
    if (argv != nullptr && argc >= 2 && argv[1][0] != L'\0') return argv[1];
    return e2e::FolderOf(e2e::ModulePath()) + L"\\decoy.log";
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCode) {
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    g_log = LogPathFromCommandLine();
    Log("start");

    WNDCLASSW wc = {};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = L"Notepad";
    ::RegisterClassW(&wc);
    HWND window = ::CreateWindowExW(0, wc.lpszClassName, e2e::kDecoyTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                    CW_USEDEFAULT, 400, 200, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return 1;
    ::ShowWindow(window, showCode);
    ::UpdateWindow(window);
    Log("ready");

    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return 0;
}
