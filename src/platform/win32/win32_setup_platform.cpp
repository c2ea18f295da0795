#include "platform/win32/win32_setup_platform.h"

#include "platform/win32/windows_api.h"

#include <sddl.h>
#include <shellapi.h>
#include <taskschd.h>
#include <winnetwk.h>

#include "platform/win32/handles.h"

namespace rd::win32 {

namespace {

std::wstring Z(std::wstring_view text) { return std::wstring(text); }

using UniqueLocal = UniqueAny<NullIsNone<HLOCAL, &::LocalFree>>;

struct RegistryKeyTraits {
    using Type = HKEY;
    static constexpr HKEY kNone = nullptr;
    static bool IsValid(HKEY key) { return key != nullptr; }
    static void Close(HKEY key) { ::RegCloseKey(key); }
};

// The Task Scheduler's root folder, or the failure that kept it.
HRESULT RootFolder(ComPtr<ITaskFolder>* root) {
    ComPtr<ITaskService> service;
    HRESULT hr = ::CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                    service.put_void());
    if (FAILED(hr)) return hr;
    VARIANT none;
    ::VariantInit(&none);
    hr = service->Connect(none, none, none, none);
    if (FAILED(hr)) return hr;
    const UniqueBstr path(::SysAllocString(L"\\"));
    return service->GetFolder(path.get(), root->put());
}

std::optional<std::wstring> Text(BSTR text) {
    const UniqueBstr owner(text);
    if (text == nullptr) return std::wstring();
    return std::wstring(text, ::SysStringLen(text));
}

template <class Get>
std::optional<std::wstring> ReadText(Get get) {
    BSTR text = nullptr;
    if (FAILED(get(&text))) {
        ::SysFreeString(text);
        return std::nullopt;
    }
    return Text(text);
}

template <class Get>
std::optional<bool> ReadBool(Get get) {
    VARIANT_BOOL value = VARIANT_FALSE;
    if (FAILED(get(&value))) return std::nullopt;
    return value != VARIANT_FALSE;
}

void ReadAction(ITaskDefinition* definition, RegisteredTask* task) {
    ComPtr<IActionCollection> actions;
    LONG count = 0;
    if (FAILED(definition->get_Actions(actions.put())) || FAILED(actions->get_Count(&count)) || count < 1) return;
    task->otherActions = count > 1;
    ComPtr<IAction> first;
    if (FAILED(actions->get_Item(1, first.put()))) return;
    ComPtr<IExecAction> exec;
    if (FAILED(first->QueryInterface(IID_IExecAction, exec.put_void()))) {
        task->otherActions = true;
        return;
    }
    const std::optional<std::wstring> path = ReadText([&](BSTR* t) { return exec->get_Path(t); });
    if (!path) return;
    RegisteredTask::Exec read{*path, {}, {}};
    read.arguments = ReadText([&](BSTR* t) { return exec->get_Arguments(t); }).value_or(L"");
    read.workingDirectory = ReadText([&](BSTR* t) { return exec->get_WorkingDirectory(t); }).value_or(L"");
    task->action = read;
}

void ReadPrincipal(ITaskDefinition* definition, RegisteredTask* task) {
    ComPtr<IPrincipal> principal;
    if (FAILED(definition->get_Principal(principal.put()))) return;
    task->userId = ReadText([&](BSTR* t) { return principal->get_UserId(t); });
    TASK_LOGON_TYPE logon = TASK_LOGON_NONE;
    if (SUCCEEDED(principal->get_LogonType(&logon))) task->logonType = static_cast<LogonType>(logon);
    TASK_RUNLEVEL_TYPE level = TASK_RUNLEVEL_LUA;
    if (SUCCEEDED(principal->get_RunLevel(&level))) task->runLevel = static_cast<RunLevel>(level);
}

void ReadSettings(ITaskDefinition* definition, RegisteredTask* task) {
    ComPtr<ITaskSettings> settings;
    if (FAILED(definition->get_Settings(settings.put()))) return;
    int priority = 0;
    if (SUCCEEDED(settings->get_Priority(&priority))) task->priority = priority;
    task->disallowStartIfOnBatteries = ReadBool([&](VARIANT_BOOL* v) { return settings->get_DisallowStartIfOnBatteries(v); });
    task->stopIfGoingOnBatteries = ReadBool([&](VARIANT_BOOL* v) { return settings->get_StopIfGoingOnBatteries(v); });
    task->startWhenAvailable = ReadBool([&](VARIANT_BOOL* v) { return settings->get_StartWhenAvailable(v); });
    TASK_INSTANCES_POLICY policy = TASK_INSTANCES_PARALLEL;
    if (SUCCEEDED(settings->get_MultipleInstances(&policy))) task->multipleInstances = static_cast<InstancesPolicy>(policy);
    task->executionTimeLimit = ReadText([&](BSTR* t) { return settings->get_ExecutionTimeLimit(t); });
}

}  // namespace

std::vector<std::wstring> Win32SetupPlatform::CommandLineToArgvW() {
    std::vector<std::wstring> words;
    int count = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (argv == nullptr) return words;
    for (int i = 1; i < count; ++i) words.emplace_back(argv[i]);
    ::LocalFree(argv);
    return words;
}

std::wstring Win32SetupPlatform::GetModuleFileNameW() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) return path.substr(0, n);
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
}

std::uint32_t Win32SetupPlatform::GetDriveTypeW(std::wstring_view root) { return ::GetDriveTypeW(Z(root).c_str()); }

bool Win32SetupPlatform::WNetGetConnectionW(std::wstring_view drive, std::wstring* remote) {
    std::wstring buffer(1024, L'\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    DWORD result = ::WNetGetConnectionW(Z(drive).c_str(), buffer.data(), &size);
    if (result == ERROR_MORE_DATA) {
        buffer.assign(size, L'\0');
        result = ::WNetGetConnectionW(Z(drive).c_str(), buffer.data(), &size);
    }
    if (result != NO_ERROR) return false;
    *remote = buffer.c_str();
    return true;
}

bool Win32SetupPlatform::QueryDosDeviceW(std::wstring_view drive, std::wstring* target) {
    std::wstring buffer(4096, L'\0');
    const DWORD n = ::QueryDosDeviceW(Z(drive).c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return false;
    *target = buffer.c_str();  // the first of the names
    return true;
}

std::uint32_t Win32SetupPlatform::GetFileAttributesW(std::wstring_view path) {
    return ::GetFileAttributesW(Z(path).c_str());
}

bool Win32SetupPlatform::LookupAccountNameW(std::wstring_view account, std::wstring* sid) {
    DWORD sidSize = 0, domainSize = 0;
    SID_NAME_USE use{};
    const std::wstring name = Z(account);
    ::LookupAccountNameW(nullptr, name.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
    if (sidSize == 0) return false;
    std::vector<unsigned char> buffer(sidSize);
    std::wstring domain(domainSize + 1, L'\0');
    if (!::LookupAccountNameW(nullptr, name.c_str(), buffer.data(), &sidSize, domain.data(), &domainSize, &use))
        return false;
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(buffer.data(), &text)) return false;
    const UniqueLocal owner(text);
    *sid = text;
    return true;
}

bool Win32SetupPlatform::RegOpenKeyExW(std::wstring_view subKey) {
    UniqueAny<RegistryKeyTraits> key;
    return ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, Z(subKey).c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

std::uint32_t Win32SetupPlatform::RegisterTask(std::wstring_view name, const std::wstring& xml) {
    ComPtr<ITaskFolder> root;
    HRESULT hr = RootFolder(&root);
    if (FAILED(hr)) return static_cast<std::uint32_t>(hr);
    const UniqueBstr path(::SysAllocString(Z(name).c_str()));
    const UniqueBstr text(::SysAllocStringLen(xml.data(), static_cast<UINT>(xml.size())));
    VARIANT none;
    ::VariantInit(&none);
    VARIANT sddl;
    ::VariantInit(&sddl);
    ComPtr<IRegisteredTask> registered;
    // The definition's own principal: its user, InteractiveToken, its run level.
    hr = root->RegisterTask(path.get(), text.get(), TASK_CREATE_OR_UPDATE, none, none, TASK_LOGON_INTERACTIVE_TOKEN,
                            sddl, registered.put());
    return static_cast<std::uint32_t>(hr);
}

std::uint32_t Win32SetupPlatform::GetTask(std::wstring_view name, RegisteredTask* task) {
    ComPtr<ITaskFolder> root;
    HRESULT hr = RootFolder(&root);
    if (FAILED(hr)) return static_cast<std::uint32_t>(hr);
    const UniqueBstr path(::SysAllocString(Z(name).c_str()));
    ComPtr<IRegisteredTask> registered;
    hr = root->GetTask(path.get(), registered.put());
    if (FAILED(hr)) return static_cast<std::uint32_t>(hr);
    ComPtr<ITaskDefinition> definition;
    hr = registered->get_Definition(definition.put());
    if (FAILED(hr)) return static_cast<std::uint32_t>(hr);
    *task = RegisteredTask{};
    ReadAction(definition.get(), task);
    ReadPrincipal(definition.get(), task);
    ReadSettings(definition.get(), task);
    return 0;
}

std::uint32_t Win32SetupPlatform::DeleteTask(std::wstring_view name) {
    ComPtr<ITaskFolder> root;
    const HRESULT hr = RootFolder(&root);
    if (FAILED(hr)) return static_cast<std::uint32_t>(hr);
    const UniqueBstr path(::SysAllocString(Z(name).c_str()));
    return static_cast<std::uint32_t>(root->DeleteTask(path.get(), 0));
}

std::wstring Win32SetupPlatform::FormatMessageW(std::uint32_t hresult) {
    LPWSTR text = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, hresult, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    const UniqueLocal owner(text);
    if (n == 0 || text == nullptr) return {};
    std::wstring message(text, n);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ' ||
                                message.back() == L'.'))
        message.pop_back();
    return message;
}

void Win32SetupPlatform::WriteConsoleW(Stream stream, std::wstring_view text, bool asUtf16) {
    const HANDLE out = ::GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE || text.empty()) return;
    DWORD mode = 0, written = 0;
    if (::GetConsoleMode(out, &mode)) {
        ::WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    if (asUtf16) {
        bool& bom = bomWritten_[stream == Stream::Out ? 0 : 1];
        if (!bom) {
            const wchar_t mark = 0xFEFF;
            ::WriteFile(out, &mark, sizeof mark, &written, nullptr);
            bom = true;
        }
        ::WriteFile(out, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written, nullptr);
        return;
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0) return;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr, nullptr);
    ::WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace rd::win32
