// The setup companion's system on a real Windows: each operation is the call it is named
// after. The thread that uses it must have entered a COM apartment.
#pragma once

#include "platform/setup_platform.h"

namespace rd::win32 {

class Win32SetupPlatform : public SetupPlatform {
public:
    std::vector<std::wstring> CommandLineToArgvW() override;
    std::wstring GetModuleFileNameW() override;
    std::uint32_t GetDriveTypeW(std::wstring_view root) override;
    bool WNetGetConnectionW(std::wstring_view drive, std::wstring* remote) override;
    bool QueryDosDeviceW(std::wstring_view drive, std::wstring* target) override;
    std::uint32_t GetFileAttributesW(std::wstring_view path) override;
    bool LookupAccountNameW(std::wstring_view account, std::wstring* sid) override;
    bool RegOpenKeyExW(std::wstring_view subKey) override;
    std::uint32_t RegisterTask(std::wstring_view name, const std::wstring& xml) override;
    std::uint32_t GetTask(std::wstring_view name, RegisteredTask* task) override;
    std::uint32_t DeleteTask(std::wstring_view name) override;
    std::wstring FormatMessageW(std::uint32_t hresult) override;
    void WriteConsoleW(Stream stream, std::wstring_view text, bool asUtf16) override;

private:
    bool bomWritten_[2] = {false, false};
};

}  // namespace rd::win32
