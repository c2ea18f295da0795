// The management service's address and the one query the program sends it, shared by the
// census and the simulated service so that both always speak the same text.
#pragma once

#include <string>
#include <string_view>

namespace rd {

// "winmgmts:{impersonationLevel=impersonate}!\\.\root\cimv2": impersonation, the local
// computer ("."), namespace root\cimv2.
inline std::wstring WmiMoniker() {
    return std::wstring(L"winmgmts:") + L"{impersonationLevel=impersonate}!\\\\" + L"." + L"\\root\\cimv2";
}

// The query up to the image name's string literal; it ends in one space.
inline constexpr std::wstring_view kProcessQueryHead = L"Select * from Win32_Process Where Name = ";

// The query for an image name, the name quoted as a WQL string literal: a quote or backslash
// in it must not end or bend the literal.
inline std::wstring ProcessQuery(std::wstring_view imageName) {
    std::wstring query(kProcessQueryHead);
    query += L'"';
    for (wchar_t c : imageName) {
        if (c == L'\\' || c == L'"') query += L'\\';
        query += c;
    }
    query += L'"';
    return query;
}

}  // namespace rd
