// What the setup companion needs of the system beyond the restart's own interface: the Task
// Scheduler, tokens, drives, the machine's class registry and the console. Each operation is
// named after the Win32 call or interface member it stands for; failures show in results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace rd {

// HRESULTs the companion tells apart.
constexpr std::uint32_t kHresultFileNotFound = 0x80070002;  // no task of that name
constexpr std::uint32_t kHresultAccessDenied = 0x80070005;

constexpr std::uint32_t kDriveRemote = 4;  // GetDriveTypeW
constexpr std::uint32_t kInvalidFileAttributes = 0xFFFFFFFF;
constexpr std::uint32_t kFileAttributeDirectory = 0x10;

// TASK_LOGON_TYPE, TASK_RUNLEVEL_TYPE and TASK_INSTANCES_POLICY, by their numbers.
enum class LogonType : int {
    None = 0, Password = 1, S4U = 2, InteractiveToken = 3, Group = 4, ServiceAccount = 5,
    InteractiveTokenOrPassword = 6,
};
enum class RunLevel : int { Least = 0, Highest = 1 };
enum class InstancesPolicy : int { Parallel = 0, Queue = 1, IgnoreNew = 2, StopExisting = 3 };

// A registered task as the Task Scheduler gives it back: each part empty where it could not be
// read (some schedulers keep a task's settings alone, and read back an empty action).
struct RegisteredTask {
    struct Exec {
        std::wstring path;
        std::wstring arguments;
        std::wstring workingDirectory;
    };
    std::optional<Exec> action;  // the first action, when it starts a program
    bool otherActions = false;   // it has actions besides that one, or of another kind
    std::optional<std::wstring> userId;
    std::optional<LogonType> logonType;
    std::optional<RunLevel> runLevel;
    std::optional<int> priority;
    std::optional<bool> disallowStartIfOnBatteries;
    std::optional<bool> stopIfGoingOnBatteries;
    std::optional<bool> startWhenAvailable;
    std::optional<InstancesPolicy> multipleInstances;
    std::optional<std::wstring> executionTimeLimit;  // an XML duration; "PT0S" or empty: none
};

enum class Stream { Out, Err };

class SetupPlatform {
public:
    virtual ~SetupPlatform() = default;

    // The program's arguments after its own name, split as CommandLineToArgvW splits them.
    virtual std::vector<std::wstring> CommandLineToArgvW() = 0;
    // The full path of the running program.
    virtual std::wstring GetModuleFileNameW() = 0;

    virtual std::uint32_t GetDriveTypeW(std::wstring_view root) = 0;  // "X:\"
    // The network path a drive letter ("X:") is connected to; false when it is none.
    virtual bool WNetGetConnectionW(std::wstring_view drive, std::wstring* remote) = 0;
    // What a drive letter ("X:") stands for, as the system's device name.
    virtual bool QueryDosDeviceW(std::wstring_view drive, std::wstring* target) = 0;
    virtual std::uint32_t GetFileAttributesW(std::wstring_view path) = 0;

    // The SID, as text, of an account name ("DOMAIN\user"); false when it cannot be found.
    virtual bool LookupAccountNameW(std::wstring_view account, std::wstring* sid) = 0;
    // Whether the key exists below HKEY_LOCAL_MACHINE, as this program's bitness sees it.
    virtual bool RegOpenKeyExW(std::wstring_view subKey) = 0;

    // The Task Scheduler's root folder (ITaskService, ITaskFolder); each returns an HRESULT.
    // RegisterTask registers the XML definition as it stands, for the interactive token,
    // replacing a task of the name.
    virtual std::uint32_t RegisterTask(std::wstring_view name, const std::wstring& xml) = 0;
    virtual std::uint32_t GetTask(std::wstring_view name, RegisteredTask* task) = 0;
    virtual std::uint32_t DeleteTask(std::wstring_view name) = 0;
    // The system's text for a failure number, without a trailing line end; may be empty.
    virtual std::wstring FormatMessageW(std::uint32_t hresult) = 0;

    // Text to a console as it is (WriteConsoleW); to a file or pipe as UTF-8, or, with
    // asUtf16, as UTF-16 after a byte order mark (once per stream).
    virtual void WriteConsoleW(Stream stream, std::wstring_view text, bool asUtf16 = false) = 0;
};

}  // namespace rd
