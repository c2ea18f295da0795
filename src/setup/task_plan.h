// The nightly task as the companion registers it: its arguments read, its definition made.
// Pure: nothing here reaches the system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/setup_platform.h"

namespace rd::setup {

inline constexpr wchar_t kTaskName[] = L"Restart Domivane";
inline constexpr wchar_t kProgramFile[] = L"RestartDomivane.exe";
inline constexpr wchar_t kDefaultTime[] = L"03:30";
// 0 to 4 keep the CPU, I/O and memory priority normal; a task's default, 7, lowers all three.
inline constexpr int kTaskPriority = 4;
// Beyond the longest run, for a slow start of the program itself.
inline constexpr int kTimeLimitSlackSeconds = 300;

// The allowance as the task passes it to the program: a text that reads the same whatever
// decimal separator the user's settings have (2.5 is "25E-1"), and the checks it gives.
struct Allowance {
    std::wstring argument;
    std::int16_t checks = 0;
};

struct TimeOfDay {
    int hour = 0;
    int minute = 0;
};

// What the schedule and xml verbs take: [minutes] [HH:MM]. Either a value or the message
// that says what is wrong with the words.
struct PlanArguments {
    Allowance allowance;
    TimeOfDay at;
};
struct ArgumentsRead {
    std::optional<PlanArguments> arguments;
    std::wstring error;
};
ArgumentsRead ReadPlanArguments(const std::vector<std::wstring>& words);

// Minutes from 0 to the longest allowance, with a full stop or a comma as the decimal
// separator; the number forms the program itself reads.
std::optional<Allowance> ReadAllowance(const std::wstring& text);
// H:MM or HH:MM, 00:00 to 23:59.
std::optional<TimeOfDay> ReadTimeOfDay(const std::wstring& text);
// HH:MM.
std::wstring TimeText(const TimeOfDay& at);

// The task's time limit for an allowance: above the longest run it permits, in whole minutes.
int TimeLimitMinutes(std::int16_t checks);

struct TaskPlan {
    std::wstring program;  // the full path of RestartDomivane.exe, as the task is to start it
    PlanArguments arguments;
    std::wstring userSid;
    RunLevel runLevel = RunLevel::Least;
};

// The program's folder, as the action's working directory.
std::wstring FolderOf(const std::wstring& program);
// The task's definition in the Task Scheduler's XML.
std::wstring TaskXml(const TaskPlan& plan);
// What the Task Scheduler holds once the plan is registered.
RegisteredTask DefinitionOf(const TaskPlan& plan);
std::wstring XmlEscaped(std::wstring_view text);
// A security identifier's bytes written as text, "S-1-5-21-...", as the Task Scheduler takes a
// user; empty when the bytes are none.
std::wstring SidText(const std::vector<std::uint8_t>& sid);

}  // namespace rd::setup
