// A program that merely looks like the server: its window title begins with "Domivane", and it
// will not close when asked. It logs to the file named by its first argument (default decoy.log
// next to itself): "start pid=", "ready pid=" once its window shows, "wmclose pid=" for each
// request. A second argument is its window title (default the editor's "Domivane notes.txt"),
// a third its window class (default the editor's).
// Copied as Domivane.exe into another folder it stands for a second copy of the server.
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

// The n-th argument after the program name, or the fallback when it is missing or empty.
std::wstring Argument(int n, const std::wstring& fallback) {
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    e2e::UniqueLocal owner(reinterpret_cast<HLOCAL>(argv));
    if (argv != nullptr && argc > n && argv[n][0] != L'\0') return argv[n];
    return fallback;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCode) {
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    g_log = Argument(1, e2e::FolderOf(e2e::ModulePath()) + L"\\decoy.log");
    const std::wstring title = Argument(2, e2e::kDecoyTitle);
    const std::wstring windowClass = Argument(3, e2e::kDecoyClass);
    Log("start");

    WNDCLASSW wc = {};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = windowClass.c_str();
    ::RegisterClassW(&wc);
    HWND window = ::CreateWindowExW(0, wc.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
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
