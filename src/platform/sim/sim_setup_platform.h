// The setup companion's system, simulated: a Task Scheduler that keeps what it is given, and
// the tokens, drives, files and class keys a test sets.
#pragma once

#include <map>
#include <set>
#include <string>

#include "platform/setup_platform.h"

namespace rd::sim {

class SimSetupPlatform : public SetupPlatform {
public:
    // The world, as a test sets it.
    std::vector<std::wstring> arguments;
    std::wstring modulePath = L"C:\\Tools\\RestartDomivaneTask.exe";
    std::map<std::wstring, std::uint32_t> driveTypes;   // "Z:\" to its type; others are fixed
    std::map<std::wstring, std::wstring> connections;   // "Z:" to "\\server\share"
    std::map<std::wstring, std::wstring> dosDevices;    // "S:" to "\??\C:\Tools"
    std::set<std::wstring> files;                        // that exist, by their path
    std::map<std::wstring, std::wstring> accounts;       // a name to its SID
    std::set<std::wstring> machineKeys;                  // below HKEY_LOCAL_MACHINE
    std::uint32_t registerFailure = 0;                   // what RegisterTask answers, when set

    // What it was given.
    std::map<std::wstring, std::wstring> tasks;  // by name: the XML registered
    std::wstring out, err;
    int registrations = 0;

    std::vector<std::wstring> CommandLineToArgvW() override { return arguments; }
    std::wstring GetModuleFileNameW() override { return modulePath; }
    std::uint32_t GetDriveTypeW(std::wstring_view root) override;
    bool WNetGetConnectionW(std::wstring_view drive, std::wstring* remote) override;
    bool QueryDosDeviceW(std::wstring_view drive, std::wstring* target) override;
    std::uint32_t GetFileAttributesW(std::wstring_view path) override;
    bool LookupAccountNameW(std::wstring_view account, std::wstring* sid) override;
    bool RegOpenKeyExW(std::wstring_view subKey) override { return machineKeys.count(std::wstring(subKey)) > 0; }
    std::uint32_t RegisterTask(std::wstring_view name, const std::wstring& xml) override;
    // Reads the registered XML back as a scheduler does: each element's text.
    std::uint32_t GetTask(std::wstring_view name, RegisteredTask* task) override;
    std::uint32_t DeleteTask(std::wstring_view name) override;
    std::wstring FormatMessageW(std::uint32_t) override { return L"simulated failure"; }
    void WriteConsoleW(Stream stream, std::wstring_view text, bool asUtf16) override;
};

// The text of the first element of that name in an XML text, its entities resolved; empty
// when there is none.
std::optional<std::wstring> ElementText(const std::wstring& xml, const std::wstring& name);

}  // namespace rd::sim
