// Whether tonight's restart will work: one judgement over the registered task and what was
// read of the machine, a line per promise. Pure: the facts are read elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/setup_platform.h"

namespace rd::setup {

enum class Verdict { Ok, Fail, Unknown };

struct CheckLine {
    Verdict verdict = Verdict::Unknown;
    std::wstring promise;  // what holds, or would have to
    std::wstring remedy;   // for a failure: what to do
};

// What was read of the machine for the task; each empty where it could not be read.
struct MachineFacts {
    // The action's program is an existing RestartDomivane.exe.
    std::optional<bool> programExists;
    // The user's decimal separator: the program reads its argument by it.
    std::wstring decimalSeparator = L".";
    // A Domivane.exe runs in this session; what its token says.
    bool serverRuns = false;
    std::optional<bool> serverElevated;
    std::optional<std::wstring> serverUserSid;
    // The server's class below HKEY_LOCAL_MACHINE.
    std::optional<bool> classRegisteredForMachine;
    // The task's user as a SID.
    std::optional<std::wstring> taskUserSid;
};

// task: empty when no task of the name is registered.
std::vector<CheckLine> JudgeTask(const std::optional<RegisteredTask>& task, const MachineFacts& facts);
// 0 when every line is ok, 1 when one fails, 2 when none fails but one is unknown.
int CheckExitCode(const std::vector<CheckLine>& lines);
std::wstring LineText(const CheckLine& line);

// An XML duration (PnDTnHnMnS, with years and months taken as 365 and 30 days) in seconds;
// empty when the text is none.
std::optional<std::int64_t> DurationSeconds(std::wstring_view text);

// The program path of an action, without the quotes that may surround it.
std::wstring Unquoted(const std::wstring& path);

}  // namespace rd::setup
