// Test stand-in for the home-automation server: a COM local server for "domivane.application"
// with a late-bound GetAppPath and shutdown, one visible window, and a log of what happened to
// it in events.log next to itself. How it reacts to shutdown and WM_CLOSE is read at start-up
// from behaviour.txt next to itself: orderly (default), close, stubborn, late <ms>, or hang (it
// registers its class object and then never services a message again), with any of these
// words: nowindow (it has no top-level window at all; its timers and messages go to a
// message-only window), busy <ms> (for that long after its start its message filter turns
// every incoming call away, SERVERCALL_REJECTED, as a server in a long operation does),
// drive <letter> (GetAppPath names its folder through that drive letter, which maps the
// folder's parent, as SUBST does), slash (GetAppPath ends the folder in a backslash), short
// (GetAppPath names the folder by its 8.3 short name) and othertitle (its window's title does
// not begin with "Domivane"). Every log line carries t=<milliseconds of system time>, for
// timelines.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../common/fixture_ids.h"
#include "../common/owners.h"
#include "../common/text.h"

namespace {

constexpr DISPID kDispGetAppPath = 1;
constexpr DISPID kDispShutdown = 2;
constexpr UINT_PTR kExitTimer = 1;

enum class Mode { Orderly, Close, Stubborn, Late, Hang };

struct Behaviour {
    Mode mode = Mode::Orderly;
    UINT lateMs = 0;
    bool noWindow = false;
    UINT busyMs = 0;
    wchar_t drive = 0;  // GetAppPath's drive letter, when not the folder's own
    bool slash = false;
    bool shortName = false;
    bool otherTitle = false;
    // Milliseconds from shutdown to exit, or 0 when shutdown is ignored.
    UINT ExitDelay() const {
        switch (mode) {
        case Mode::Orderly: return 200;
        case Mode::Late: return lateMs;
        default: return 0;
        }
    }
    bool HonoursClose() const { return mode == Mode::Orderly || mode == Mode::Close; }
};

struct Server {
    ULONGLONG startTicks = 0;
    std::wstring folder;
    std::wstring log;
    Behaviour behaviour;
    HWND window = nullptr;
    DWORD registration = 0;
    bool registered = false;
};
Server g_server;

// System time in milliseconds since 1601, as a FILETIME counts it.
unsigned long long NowMs() {
    FILETIME ft = {};
    ::GetSystemTimeAsFileTime(&ft);
    return ((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 10000u;
}

std::string PidField() {
    return "pid=" + std::to_string(::GetCurrentProcessId()) + " t=" + std::to_string(NowMs());
}

void Log(const std::string& what) { e2e::AppendLine(g_server.log, what + " " + PidField()); }

// The words of the file, in lower case.
std::vector<std::string> Words(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::vector<std::string> words;
    size_t end = 0;
    for (;;) {
        const size_t start = text.find_first_not_of(" \t\r\n", end);
        if (start == std::string::npos) return words;
        end = text.find_first_of(" \t\r\n", start);
        words.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return words;
    }
}

Behaviour ReadBehaviour(const std::wstring& file) {
    Behaviour b;
    const std::vector<std::string> words = Words(e2e::ReadWholeFile(file));
    // The number after words[i], or 0; it is not read as a word of its own.
    const auto number = [&words](size_t& i) {
        if (i + 1 >= words.size()) return 0u;
        return static_cast<UINT>(std::strtoul(words[++i].c_str(), nullptr, 10));
    };
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "nowindow") {
            b.noWindow = true;
        } else if (word == "busy") {
            b.busyMs = number(i);
        } else if (word == "drive" && i + 1 < words.size()) {
            b.drive = static_cast<wchar_t>(words[++i][0] - 'a' + 'A');
        } else if (word == "slash") {
            b.slash = true;
        } else if (word == "short") {
            b.shortName = true;
        } else if (word == "othertitle") {
            b.otherTitle = true;
        } else if (word == "close") {
            b.mode = Mode::Close;
        } else if (word == "stubborn") {
            b.mode = Mode::Stubborn;
        } else if (word == "hang") {
            b.mode = Mode::Hang;
        } else if (word == "late") {
            b.mode = Mode::Late;
            b.lateMs = number(i);
            if (b.lateMs == 0) b.lateMs = 1;
        }
    }
    return b;
}

const char* ModeName(const Behaviour& b) {
    switch (b.mode) {
    case Mode::Close: return "close";
    case Mode::Stubborn: return "stubborn";
    case Mode::Late: return "late";
    case Mode::Hang: return "hang";
    default: return "orderly";
    }
}

// The folder as GetAppPath names it: its own, or through the drive letter that maps its parent.
std::wstring AppPath() {
    std::wstring folder = g_server.folder;
    if (g_server.behaviour.drive != 0) {
        const std::wstring parent = e2e::FolderOf(g_server.folder);
        folder = std::wstring{g_server.behaviour.drive, L':'} + g_server.folder.substr(parent.size());
    }
    if (g_server.behaviour.shortName) {
        std::wstring shortFolder(32768, L'\0');
        const DWORD n = ::GetShortPathNameW(folder.c_str(), shortFolder.data(), static_cast<DWORD>(shortFolder.size()));
        if (n != 0 && n < shortFolder.size()) folder.assign(shortFolder.data(), n);
    }
    if (g_server.behaviour.slash) folder += L'\\';
    return folder;
}

// Turns every incoming call away while the server is busy, then lets each be served.
class BusyFilter final : public IMessageFilter {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMessageFilter)) {
            *ppv = static_cast<IMessageFilter*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // static
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    DWORD STDMETHODCALLTYPE HandleInComingCall(DWORD, HTASK, DWORD, LPINTERFACEINFO info) override {
        if (::GetTickCount64() - g_server.startTicks >= g_server.behaviour.busyMs) return SERVERCALL_ISHANDLED;
        // Which interface's call, and which of its methods: the creation or a member call.
        std::string call = "call=?";
        if (info != nullptr) {
            wchar_t iid[40] = {};
            ::StringFromGUID2(info->iid, iid, 40);
            call = "call=" + e2e::ToUtf8(iid) + ":" + std::to_string(info->wMethod);
        }
        Log("rejected " + call);
        return SERVERCALL_REJECTED;
    }
    // This server makes no calls of its own.
    DWORD STDMETHODCALLTYPE RetryRejectedCall(HTASK, DWORD, DWORD) override { return static_cast<DWORD>(-1); }
    DWORD STDMETHODCALLTYPE MessagePending(HTASK, DWORD, DWORD) override { return PENDINGMSG_WAITDEFPROCESS; }
};
BusyFilter g_busyFilter;

void Revoke() {
    if (g_server.registered) {
        ::CoRevokeClassObject(g_server.registration);
        g_server.registered = false;
    }
}

// The application object. One static instance serves every client, so its count only tracks
// references and never frees anything.
class Application final : public IDispatch {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&refs_)); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(::InterlockedDecrement(&refs_)); }

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (count == nullptr) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info != nullptr) *info = nullptr;
        return DISP_E_BADINDEX;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (names == nullptr || ids == nullptr || count == 0) return E_POINTER;
        HRESULT hr = S_OK;
        ids[0] = IdOf(names[0]);
        if (ids[0] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
        // Neither member takes named arguments.
        for (UINT i = 1; i < count; ++i) {
            ids[i] = DISPID_UNKNOWN;
            hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO*, UINT*) override {
        if ((flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET)) == 0) return DISP_E_MEMBERNOTFOUND;
        if (params != nullptr && params->cArgs != 0) return DISP_E_BADPARAMCOUNT;
        if (result != nullptr) ::VariantInit(result);
        switch (id) {
        case kDispGetAppPath: {
            const std::wstring folder = AppPath();
            e2e::AppendLine(g_server.log, "getapppath " + PidField() + " folder=" + e2e::ToUtf8(folder));
            if (result != nullptr) {
                BSTR path = ::SysAllocStringLen(folder.data(), static_cast<UINT>(folder.size()));
                if (path == nullptr) return E_OUTOFMEMORY;
                result->vt = VT_BSTR;
                result->bstrVal = path;
            }
            return S_OK;
        }
        case kDispShutdown: {
            Log("shutdown");
            // Exit later, from the message loop, so that this call returns to the client first.
            const UINT delay = g_server.behaviour.ExitDelay();
            if (delay != 0) ::SetTimer(g_server.window, kExitTimer, delay, nullptr);
            return S_OK;
        }
        default: return DISP_E_MEMBERNOTFOUND;
        }
    }

private:
    static DISPID IdOf(const wchar_t* name) {
        if (name == nullptr) return DISPID_UNKNOWN;
        if (::CompareStringOrdinal(name, -1, L"GetAppPath", -1, TRUE) == CSTR_EQUAL) return kDispGetAppPath;
        if (::CompareStringOrdinal(name, -1, L"shutdown", -1, TRUE) == CSTR_EQUAL) return kDispShutdown;
        return DISPID_UNKNOWN;
    }
    LONG refs_ = 0;
};
Application g_application;

class Factory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&refs_)); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(::InterlockedDecrement(&refs_)); }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        return g_application.QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    LONG refs_ = 0;
};
Factory g_factory;

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_CLOSE:
        Log("wmclose");
        if (g_server.behaviour.HonoursClose()) ::DestroyWindow(hwnd);
        return 0;
    case WM_TIMER:
        if (wParam == kExitTimer) {
            ::KillTimer(hwnd, kExitTimer);
            Revoke();
            ::DestroyWindow(hwnd);
        }
        return 0;
    case WM_DESTROY:
        Revoke();
        ::PostQuitMessage(0);
        return 0;
    default: return ::DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

bool SetDefaultValue(HKEY root, const std::wstring& subkey, const std::wstring& value) {
    e2e::UniqueHkey key;
    if (::RegCreateKeyExW(root, subkey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, key.put(), nullptr) != ERROR_SUCCESS)
        return false;
    const auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    return ::RegSetValueExW(key.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes) ==
           ERROR_SUCCESS;
}

bool RegisterUnder(HKEY root, const std::wstring& exe) {
    const std::wstring classes = L"Software\\Classes\\";
    const std::wstring clsidKey = classes + L"CLSID\\" + e2e::kClsidText;
    return SetDefaultValue(root, classes + e2e::kProgId, L"Domivane Test Server") &&
           SetDefaultValue(root, classes + e2e::kProgId + L"\\CLSID", e2e::kClsidText) &&
           SetDefaultValue(root, clsidKey, L"Domivane Test Server") &&
           SetDefaultValue(root, clsidKey + L"\\LocalServer32", L"\"" + exe + L"\"") &&
           SetDefaultValue(root, clsidKey + L"\\ProgID", e2e::kProgId);
}

void UnregisterUnder(HKEY root) {
    const std::wstring classes = L"Software\\Classes\\";
    ::RegDeleteTreeW(root, (classes + e2e::kProgId).c_str());
    ::RegDeleteTreeW(root, (classes + L"CLSID\\" + e2e::kClsidText).c_str());
}

// Under HKLM when it may be written (always under Wine), else under HKCU.
int RegisterServer(const std::wstring& exe) {
    if (RegisterUnder(HKEY_LOCAL_MACHINE, exe)) return 0;
    UnregisterUnder(HKEY_LOCAL_MACHINE);
    return RegisterUnder(HKEY_CURRENT_USER, exe) ? 0 : 1;
}

int UnregisterServer() {
    UnregisterUnder(HKEY_LOCAL_MACHINE);
    UnregisterUnder(HKEY_CURRENT_USER);
    return 0;
}

// The first argument after the program name, or empty.
std::wstring FirstArgument() {
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    e2e::UniqueLocal owner(reinterpret_cast<HLOCAL>(argv));
    if (argv == nullptr || argc < 2) return {};
    return argv[1];
}

std::wstring CurrentDirectory() {
    std::wstring dir(MAX_PATH, L'\0');
    const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(dir.size()), dir.data());
    dir.resize(n < dir.size() ? n : 0);
    return dir;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCode) {
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    g_server.startTicks = ::GetTickCount64();
    const std::wstring exe = e2e::ModulePath();
    g_server.folder = e2e::FolderOf(exe);
    g_server.log = g_server.folder + L"\\" + e2e::kEventsFile;

    const std::wstring arg = FirstArgument();
    if (::CompareStringOrdinal(arg.c_str(), -1, L"/regserver", -1, TRUE) == CSTR_EQUAL) return RegisterServer(exe);
    if (::CompareStringOrdinal(arg.c_str(), -1, L"/unregserver", -1, TRUE) == CSTR_EQUAL) return UnregisterServer();

    STARTUPINFOW si = {};
    si.cb = sizeof si;
    ::GetStartupInfoW(&si);
    g_server.behaviour = ReadBehaviour(g_server.folder + L"\\" + e2e::kBehaviourFile);
    // The fields with blanks in them come last, cmdline at the very end.
    e2e::AppendLine(g_server.log, "start " + PidField() + " show=" + std::to_string(si.wShowWindow) +
                                      " flags=" + std::to_string(si.dwFlags) + " behaviour=" +
                                      ModeName(g_server.behaviour) +
                                      (g_server.behaviour.busyMs != 0
                                           ? " busy " + std::to_string(g_server.behaviour.busyMs)
                                           : std::string()) +
                                      (g_server.behaviour.noWindow ? " nowindow" : "") + " exe=" + e2e::ToUtf8(exe) +
                                      " cwd=" + e2e::ToUtf8(CurrentDirectory()) +
                                      " cmdline=" + e2e::ToUtf8(::GetCommandLineW()));

    e2e::ComApartment com;
    if (FAILED(com.result())) {
        Log("exit");
        return 1;
    }
    if (g_server.behaviour.busyMs != 0) {
        IMessageFilter* previous = nullptr;
        if (FAILED(::CoRegisterMessageFilter(&g_busyFilter, &previous))) Log("filter-failed");
        if (previous != nullptr) previous->Release();
    }

    WNDCLASSW wc = {};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = e2e::kServerClass;
    ::RegisterClassW(&wc);
    // A message-only window is no top-level window: nothing that looks for windows finds it.
    const bool visible = !g_server.behaviour.noWindow;
    const wchar_t* title = g_server.behaviour.otherTitle ? e2e::kOtherServerTitle : e2e::kServerTitle;
    g_server.window = ::CreateWindowExW(0, wc.lpszClassName, title, visible ? WS_OVERLAPPEDWINDOW : 0,
                                        CW_USEDEFAULT, CW_USEDEFAULT, 400, 200, visible ? nullptr : HWND_MESSAGE,
                                        nullptr, instance, nullptr);
    if (g_server.window == nullptr) {
        Log("exit");
        return 1;
    }
    if (visible) {
        ::ShowWindow(g_server.window, showCode);
        ::UpdateWindow(g_server.window);
    }

    CLSID clsid = {};
    HRESULT hr = ::CLSIDFromString(e2e::kClsidText, &clsid);
    if (SUCCEEDED(hr))
        hr = ::CoRegisterClassObject(clsid, &g_factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &g_server.registration);
    if (SUCCEEDED(hr)) {
        g_server.registered = true;
        Log("ready");
    } else {
        char code[16];
        std::snprintf(code, sizeof code, "%08lX", static_cast<unsigned long>(hr));
        Log(std::string("register-failed hr=0x") + code);
    }

    if (g_server.behaviour.mode == Mode::Hang) {
        // A hung user-interface thread: calls and window messages wait for good.
        Log("hang");
        for (;;) ::Sleep(INFINITE);
    }

    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    Revoke();
    Log("exit");
    return 0;
}
