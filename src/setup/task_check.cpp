/*
 * Judges a task read back from the Task Scheduler against what was read of the machine, and turns
 * the verdicts into text and an exit code. JudgeTask collects one CheckLine from each helper that
 * applies. The helpers share one pattern: an empty optional they need gives Unknown, a value that
 * keeps the promise gives Ok, and a value that breaks it gives Fail with a remedy. CheckExitCode
 * and LineText then work on those lines alone. The functions keep no state, so the same input
 * gives the same lines.
 */
#include "setup/task_check.h"

#include "app/run_time.h"
#include "setup/task_plan.h"

namespace rd::setup {

namespace {

CheckLine Ok(std::wstring promise) { return {Verdict::Ok, std::move(promise), {}}; }
CheckLine Fail(std::wstring promise, std::wstring remedy) { return {Verdict::Fail, std::move(promise), std::move(remedy)}; }
// The reason goes into the remedy field, which LineText prints in brackets for this verdict.
CheckLine Unknown(std::wstring promise, std::wstring why) { return {Verdict::Unknown, std::move(promise), std::move(why)}; }

// Rounds up, so 61 seconds read as 2 minutes. The result is for display only: TimeLimitLine
// compares seconds, since 290 and 300 would both show as 5 minutes.
std::wstring Minutes(std::int64_t seconds) { return std::to_wstring((seconds + 59) / 60) + L" minutes"; }

// Other actions are judged before the file is looked at, so a task that has them fails even when
// programExists is empty.
CheckLine ActionLine(const RegisteredTask& task, const MachineFacts& facts) {
    const std::wstring promise = L"its action starts an existing RestartDomivane.exe";
    if (!task.action || task.action->path.empty())
        return Unknown(promise, L"the Task Scheduler gives back no program for the task");
    const std::wstring path = Unquoted(task.action->path);
    if (task.otherActions)
        return Fail(promise + L": " + path, L"the task has other actions too; run schedule.cmd again to replace it");
    if (!facts.programExists) return Unknown(promise + L": " + path, L"the file cannot be looked at");
    if (!*facts.programExists)
        return Fail(promise + L": " + path,
                    L"there is no RestartDomivane.exe at that path; run schedule.cmd again from the folder that holds it");
    return Ok(promise + L": " + path);
}

// A smaller number is a higher priority for the Task Scheduler, so the passing range runs from 0
// up to kTaskPriority. A task left at the scheduler's default of 7 fails.
CheckLine PriorityLine(const RegisteredTask& task) {
    const std::wstring promise = L"it runs at priority 4 or higher, so the server gets normal CPU, I/O and memory priority";
    if (!task.priority) return Unknown(promise, L"the task's priority cannot be read");
    if (*task.priority >= 0 && *task.priority <= kTaskPriority) return Ok(promise);
    return Fail(promise + L" (it has " + std::to_wstring(*task.priority) + L")",
                L"the restarted server would keep a low I/O and memory priority; run schedule.cmd again, or set "
                L"<Priority>4</Priority> in the task's definition");
}

// Both conditions must be readable: with one of them empty the line is unknown, whatever the other
// says.
CheckLine BatteryLine(const RegisteredTask& task) {
    const std::wstring promise = L"it starts, and goes on, on battery power";
    if (!task.disallowStartIfOnBatteries || !task.stopIfGoingOnBatteries)
        return Unknown(promise, L"the task's battery conditions cannot be read");
    if (!*task.disallowStartIfOnBatteries && !*task.stopIfGoingOnBatteries) return Ok(promise);
    return Fail(promise, L"on battery power (or behind a UPS that reports as one) the restart is skipped, or stopped "
                         L"between the shutdown and the start; clear both battery conditions on the Conditions tab");
}

CheckLine InstancesLine(const RegisteredTask& task) {
    const std::wstring promise = L"a run under way is neither stopped nor followed by a second restart";
    if (!task.multipleInstances) return Unknown(promise, L"the task's instance policy cannot be read");
    switch (*task.multipleInstances) {
    case InstancesPolicy::IgnoreNew:
    case InstancesPolicy::Parallel:  // a second copy ends at once by itself (exit code 3)
        return Ok(promise);
    case InstancesPolicy::Queue:
        return Fail(promise, L"a queued run restarts the server a second time; choose \"Do not start a new instance\"");
    case InstancesPolicy::StopExisting:
        return Fail(promise, L"stopping a run under way can leave no server; choose \"Do not start a new instance\"");
    }
    // The switch has no default, so a policy value outside the four listed ends up here as
    // unknown.
    return Unknown(promise, L"the task's instance policy is none known");
}

CheckLine TimeLimitLine(const RegisteredTask& task, const MachineFacts& facts) {
    const std::wstring promise = L"its time limit stops no run before it can finish";
    if (!task.executionTimeLimit) return Unknown(promise, L"the task's time limit cannot be read");
    // An empty text comes back as 0 and a malformed one as an empty optional, so "no limit" and
    // "not understood" stay apart.
    const std::optional<std::int64_t> limit = DurationSeconds(*task.executionTimeLimit);
    if (!limit) return Unknown(promise, L"the time limit \"" + *task.executionTimeLimit + L"\" is no duration");
    // Tested before the action, because a task without a limit passes whatever its argument is.
    if (*limit == 0) return Ok(promise + L" (it has none)");
    if (!task.action || task.action->path.empty())
        return Unknown(promise, L"the task's argument, which sets the longest run, cannot be read");
    // The argument as the program will read it, by the user's decimal separator.
    const std::int64_t longest = LongestRunSeconds(ChecksOfArgument(task.action->arguments, facts.decimalSeparator));
    const std::wstring measure = L" (" + Minutes(*limit) + L" for a run of up to " + Minutes(longest) + L")";
    // The limit must be strictly greater: at equality the scheduler could stop the run just as it
    // finishes. TimeLimitMinutes adds its slack for this.
    if (*limit > longest) return Ok(promise + measure);
    return Fail(promise + measure, L"the run is stopped, maybe between the shutdown and the start; run schedule.cmd "
                                   L"again, or set the limit to more than " + Minutes(longest));
}

CheckLine LogonLine(const RegisteredTask& task) {
    const std::wstring promise = L"it runs only while the user is logged on, on the user's desktop";
    if (!task.userId || task.userId->empty() || !task.logonType)
        return Unknown(promise, L"the task's principal cannot be read back");
    if (*task.logonType == LogonType::InteractiveToken) return Ok(promise);
    return Fail(promise, L"a task that runs whether the user is logged on or not runs in session 0, where it can never "
                         L"end the server; choose \"Run only when user is logged on\"");
}

// The run level is compared with the running server's token, and a difference in either direction
// fails. Without a running server there is nothing to compare with, so the line is unknown, not
// failed.
CheckLine RunLevelLine(const RegisteredTask& task, const MachineFacts& facts) {
    const std::wstring promise = L"it runs elevated exactly when Domivane does";
    if (!task.userId || task.userId->empty() || !task.runLevel)
        return Unknown(promise, L"the task's run level cannot be read back");
    if (!facts.serverRuns) return Unknown(promise, L"no Domivane.exe runs now, so its elevation cannot be read");
    if (!facts.serverElevated) return Unknown(promise, L"the elevation of the running Domivane.exe cannot be read");
    const bool taskElevated = *task.runLevel == RunLevel::Highest;
    if (taskElevated == *facts.serverElevated) return Ok(promise);
    if (*facts.serverElevated)
        return Fail(promise, L"Domivane runs elevated and the task does not: every run ends with exit code 2; run "
                             L"schedule.cmd from a prompt opened with \"Run as administrator\"");
    return Fail(promise, L"the task runs elevated and Domivane does not: the elevated run does not reach the running "
                         L"server; run schedule.cmd from an ordinary prompt, or double-click it");
}

CheckLine ClassLine(const MachineFacts& facts) {
    const std::wstring promise = L"the server's class is registered for the machine, where an elevated run looks";
    if (!facts.classRegisteredForMachine) return Unknown(promise, L"the machine's class registry cannot be read");
    if (*facts.classRegisteredForMachine) return Ok(promise);
    return Fail(promise, L"an elevated program ignores a class registered for one user only; install Domivane for all "
                         L"users (its installer run elevated)");
}

CheckLine UserLine(const RegisteredTask& task, const MachineFacts& facts) {
    const std::wstring promise = L"Domivane runs as the task's user";
    if (!task.userId || task.userId->empty()) return Unknown(promise, L"the task's user cannot be read back");
    if (!facts.taskUserSid) return Unknown(promise, L"the task's user \"" + *task.userId + L"\" cannot be found");
    if (!facts.serverRuns) return Unknown(promise, L"no Domivane.exe runs now, so its user cannot be read");
    if (!facts.serverUserSid) return Unknown(promise, L"the user of the running Domivane.exe cannot be read");
    // Compares two SIDs, not the task's userId, which may be written as an account name.
    if (*facts.serverUserSid == *facts.taskUserSid) return Ok(promise);
    return Fail(promise, L"Domivane runs as another user (" + *facts.serverUserSid + L"), whose server the task cannot "
                         L"end; run schedule.cmd as the user who runs Domivane");
}

}  // namespace

// Without a task there is nothing further to judge, so the single failed line is the whole answer.
// Otherwise the lines keep this order, which is also the order a caller gets to print.
std::vector<CheckLine> JudgeTask(const std::optional<RegisteredTask>& task, const MachineFacts& facts) {
    const std::wstring registered = L"the task \"" + std::wstring(kTaskName) + L"\" is registered";
    if (!task) return {Fail(registered, L"run schedule.cmd")};
    std::vector<CheckLine> lines{Ok(registered),          ActionLine(*task, facts), PriorityLine(*task),
                                 BatteryLine(*task),      InstancesLine(*task),     TimeLimitLine(*task, facts),
                                 LogonLine(*task),        RunLevelLine(*task, facts)};
    // Only an elevated run ignores a class registered for one user, so the line is left out for an
    // ordinary task. An empty runLevel compares unequal too; RunLevelLine already reports that
    // case as unknown.
    if (task->runLevel == RunLevel::Highest) lines.push_back(ClassLine(facts));
    lines.push_back(UserLine(*task, facts));
    return lines;
}

// A failure outranks an unknown wherever it stands, hence the early return: Ok, Unknown, Fail
// gives 1, and Ok, Unknown, Ok gives 2. The numbers match CompanionExit. An empty list gives 0.
int CheckExitCode(const std::vector<CheckLine>& lines) {
    int code = 0;
    for (const CheckLine& line : lines) {
        if (line.verdict == Verdict::Fail) return 1;
        if (line.verdict == Verdict::Unknown) code = 2;
    }
    return code;
}

// Each verdict word is padded to nine characters, so that the promises line up in one column.
std::wstring LineText(const CheckLine& line) {
    switch (line.verdict) {
    case Verdict::Ok: return L"ok       " + line.promise;
    case Verdict::Fail: return L"fail     " + line.promise + L": " + line.remedy;
    case Verdict::Unknown: break;
    }
    return L"unknown  " + line.promise + L" (" + line.remedy + L")";
}

// Reads digits into number until a letter gives their unit, then adds the product. PT1H30M is 3600
// + 1800 = 5400, and P1DT2H is 86400 + 7200 = 93600. The T matters for M: P1M is 30 days, PT1M is
// 60 seconds.
std::optional<std::int64_t> DurationSeconds(std::wstring_view text) {
    if (text.empty()) return std::int64_t{0};  // a task without a limit
    if (text[0] != L'P') return std::nullopt;
    std::int64_t seconds = 0;
    bool inTime = false, any = false;
    // -1 means that no digits are waiting for a unit, which keeps a missing number apart from a
    // written 0.
    std::int64_t number = -1;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c >= L'0' && c <= L'9') {
            number = (number < 0 ? 0 : number) * 10 + (c - L'0');
            // Checked after each digit, so number cannot overflow, and even this many years fit in
            // 64 bits of seconds.
            if (number > 100000000) return std::nullopt;
            continue;
        }
        if (c == L'T' && number < 0 && !inTime) {
            inTime = true;
            continue;
        }
        // Refuses a unit without a number, as in PTM, and a second T.
        if (number < 0) return std::nullopt;
        std::int64_t unit = 0;
        if (!inTime && c == L'Y') unit = 365 * 86400;
        else if (!inTime && c == L'M') unit = 30 * 86400;
        else if (!inTime && c == L'D') unit = 86400;
        else if (inTime && c == L'H') unit = 3600;
        else if (inTime && c == L'M') unit = 60;
        else if (inTime && c == L'S') unit = 1;
        else return std::nullopt;
        seconds += number * unit;
        number = -1;
        any = true;
    }
    // Refuses P and PT, which hold no value, and PT5, whose number has no unit.
    if (!any || number >= 0) return std::nullopt;
    return seconds;
}

// Undoes the quotes that DefinitionOf and ActionsXml put around the program. One pair at most is
// removed, and the size test keeps a lone quote from counting as both ends.
std::wstring Unquoted(const std::wstring& path) {
    if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') return path.substr(1, path.size() - 2);
    return path;
}

}  // namespace rd::setup
