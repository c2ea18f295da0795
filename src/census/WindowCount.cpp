#include "census/WindowCount.h"

namespace rd::WindowCount {

namespace {
constexpr std::size_t kImageNameLength = 15;
}

std::wstring ProcessQuery(const std::wstring& shortenedName) {
    // The name goes inside a WQL string literal; a quote or backslash in it must not end or
    // bend the literal.
    std::wstring query = L"Select * from Win32_Process Where Name = \"";
    for (wchar_t c : shortenedName) {
        if (c == L'\\' || c == L'"') query += L'\\';
        query += c;
    }
    query += L'"';
    return query;
}

std::int16_t ProcessCount(Platform& platform, const std::wstring& imageName) {
    std::int16_t result = 0;
    try {
        const std::wstring shortened = imageName.substr(0, kImageNameLength);
        const std::wstring moniker = std::wstring(L"winmgmts:") +
                                     L"{impersonationLevel=impersonate}!\\\\" + L"." +
                                     L"\\root\\cimv2";
        // Bound afresh each call and released on every path by its owner.
        std::unique_ptr<AutomationObject> service = platform.GetObject(moniker);
        if (!service) return 0;
        const Variant processes = service->Call(L"ExecQuery", {Variant(ProcessQuery(shortened))});
        if (!processes.Holds<Variant::Object>() || !processes.Get<Variant::Object>())
            return 0;
        const Variant count = processes.Get<Variant::Object>()->Call(L"count", {});
        result = ToInt16(count);
    } catch (const std::exception&) {
        return 0;
    }
    return result;
}

}  // namespace rd::WindowCount
