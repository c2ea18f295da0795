/*
 * Turns the words of the command line into a task definition, both as XML and as a RegisteredTask.
 * ReadPlanArguments checks the words through ReadAllowance and ReadTimeOfDay and yields
 * PlanArguments, which a TaskPlan carries together with the program, the user's SID and the run
 * level. TaskXml and DefinitionOf each render that plan, so a setting changed in one has to be
 * changed in the other. The number of checks in the allowance sets the time limit in both.
 */
#include "setup/task_plan.h"

#include <cmath>

#include "app/allowance.h"
#include "app/run_time.h"

namespace rd::setup {

namespace {

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

std::wstring Trimmed(const std::wstring& text) {
    const std::size_t begin = text.find_first_not_of(L" \t");
    // A text of blanks only has to leave here, since substr would throw on a start of npos.
    if (begin == std::wstring::npos) return {};
    return text.substr(begin, text.find_last_not_of(L" \t") - begin + 1);
}

// The digits of a number the program reads as numeric, without its separator, and the power
// of ten they are to be taken at: "2,5" is 25 and -1, "1.5e2" is 15 and 1.
std::wstring LocaleFreeForm(const std::wstring& number) {
    std::wstring digits;
    long exponent = 0;
    std::size_t i = 0;
    // Only a plus can stand here: ReadAllowance refuses a leading minus before it calls this.
    if (i < number.size() && number[i] == L'+') ++i;
    bool fraction = false;
    for (; i < number.size() && number[i] != L'e' && number[i] != L'E'; ++i) {
        if (IsDigit(number[i])) {
            digits += number[i];
            if (fraction) --exponent;
        } else {
            // Whatever is neither a digit nor an exponent letter is taken for the separator. That
            // holds only for text IsNumericArgument has accepted, so check before calling.
            fraction = true;
        }
    }
    if (i < number.size()) {
        ++i;
        bool negative = false;
        if (i < number.size() && (number[i] == L'+' || number[i] == L'-')) negative = number[i++] == L'-';
        long written = 0;
        // Stops growing once past 100000, so a very long exponent cannot overflow the long.
        // ReadAllowance has bounded the value itself by then.
        for (; i < number.size(); ++i) written = written > 100000 ? written : written * 10 + (number[i] - L'0');
        exponent += negative ? -written : written;
    }
    // Leading zeros go, so "0.5" is collected as 05 with exponent -1 and ends as 5E-1. With no
    // other digit the number is zero and its exponent is dropped: "0.00" gives 0.
    const std::size_t first = digits.find_first_not_of(L'0');
    if (first == std::wstring::npos) return L"0";
    digits.erase(0, first);
    // Trailing zeros of the digits go into the exponent, so that 2.50 is 25E-1 and 300 is 300.
    while (exponent < 0 && digits.size() > 1 && digits.back() == L'0') {
        // For "10.0" the digits 100 at -1 become 10 at 0, and the loop ends there, so the zero
        // that belongs to the whole number stays.
        digits.pop_back();
        ++exponent;
    }
    return exponent == 0 ? digits : digits + L"E" + std::to_wstring(exponent);
}

std::wstring Two(int n) { return (n < 10 ? L"0" : L"") + std::to_wstring(n); }

const wchar_t* RunLevelName(RunLevel level) {
    return level == RunLevel::Highest ? L"HighestAvailable" : L"LeastPrivilege";
}

}  // namespace

std::optional<Allowance> ReadAllowance(const std::wstring& text) {
    const std::wstring number = Trimmed(text);
    // The program's own test, with either separator: "2.5" and "2,5" mean the same here, and
    // the task is given a form that needs neither.
    std::wstring separator;
    // The point is tried first and the first separator accepted is kept, so a number without any,
    // such as "5", is read with the point.
    for (const wchar_t* candidate : {L".", L","})
        if (separator.empty() && IsNumericArgument(number, candidate)) separator = candidate;
    // The sign is tested by itself because "-0" would pass the range test below, and
    // LocaleFreeForm would take its minus for a separator.
    if (separator.empty() || number.find_first_of(L"-") == 0) return std::nullopt;
    const double minutes = LeadingValue(number, separator);
    // Written as a negated range so that a NaN, for which both comparisons are false, is refused
    // too. Both bounds are allowed.
    if (!(minutes >= 0 && minutes <= kLongestAllowanceMinutes)) return std::nullopt;
    Allowance allowance;
    allowance.argument = LocaleFreeForm(number);
    // Read back as the program reads it: the checks are those of the argument it is given.
    allowance.checks = ChecksOfArgument(allowance.argument, L".");
    return allowance;
}

// Takes one or two digits for the hour and exactly two for the minute: "7:05" passes with the
// colon at 1 and size 4, "07:5" does not. The digit loop also refuses a second colon, a sign or a
// blank, so stoi gets one or two plain digits and cannot throw.
std::optional<TimeOfDay> ReadTimeOfDay(const std::wstring& text) {
    const std::size_t colon = text.find(L':');
    if (colon == std::wstring::npos || colon < 1 || colon > 2 || text.size() != colon + 3) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (i != colon && !IsDigit(text[i])) return std::nullopt;
    TimeOfDay at;
    at.hour = std::stoi(text.substr(0, colon));
    at.minute = std::stoi(text.substr(colon + 1));
    if (at.hour > 23 || at.minute > 59) return std::nullopt;
    return at;
}

std::wstring TimeText(const TimeOfDay& at) { return Two(at.hour) + L":" + Two(at.minute); }

// Fills either error or arguments. The words count by position, so a time can be given only after
// the minutes. Defaults go through the same readers as typed words, and when both words are bad
// the error names the minutes.
ArgumentsRead ReadPlanArguments(const std::vector<std::wstring>& words) {
    ArgumentsRead read;
    if (words.size() > 2) {
        read.error = L"too many words: \"" + words[2] + L"\". Give at most the minutes and the time of day.";
        return read;
    }
    const std::wstring minutes = words.size() > 0 ? words[0] : std::wstring(kDefaultAllowance);
    const std::wstring time = words.size() > 1 ? words[1] : std::wstring(kDefaultTime);
    const std::optional<Allowance> allowance = ReadAllowance(minutes);
    if (!allowance) {
        read.error = L"\"" + minutes + L"\" is no allowance: give the minutes the server may take to exit, from 0 to " +
                     std::to_wstring(kLongestAllowanceMinutes) + L", such as 5 or 2.5 (or 2,5).";
        return read;
    }
    const std::optional<TimeOfDay> at = ReadTimeOfDay(time);
    if (!at) {
        read.error = L"\"" + time + L"\" is no time of day: give it as HH:MM, from 00:00 to 23:59.";
        return read;
    }
    read.arguments = PlanArguments{*allowance, *at};
    return read;
}

// Rounds up to whole minutes: a run plus slack of 301 seconds gives (301 + 59) / 60 = 6. Rounding
// down could eat into the slack that TimeLimitLine relies on.
int TimeLimitMinutes(std::int16_t checks) {
    return static_cast<int>((LongestRunSeconds(checks) + kTimeLimitSlackSeconds + 59) / 60);
}

// "C:\Tools\a.exe" gives "C:\Tools", while "C:\a.exe" has its last separator at 2 and gives "C:\".
// A bare file name gives an empty text.
std::wstring FolderOf(const std::wstring& program) {
    const std::size_t last = program.find_last_of(L"\\/");
    if (last == std::wstring::npos) return {};
    // A drive's root keeps its separator: "C:" alone is that drive's current folder.
    return program.substr(0, last == 2 && program[1] == L':' ? last + 1 : last);
}

// Writes a binary SID as S-R-A-S1-S2 and so on. Byte 1 counts the four-byte parts after the
// eight-byte head, so two parts need exactly 16 bytes; another size gives an empty text. The
// length is tested before byte 1 is read.
std::wstring SidText(const std::vector<std::uint8_t>& sid) {
    if (sid.size() < 8 || sid.size() != 8 + 4 * std::size_t{sid[1]}) return {};
    std::uint64_t authority = 0;
    // The authority is stored with its highest byte first, the parts below with their lowest byte
    // first: 32, 2, 0, 0 is 32 + 2 * 256 = 544.
    for (int i = 2; i < 8; ++i) authority = authority << 8 | sid[i];
    std::wstring text = L"S-" + std::to_wstring(sid[0]) + L"-" + std::to_wstring(authority);
    for (std::size_t k = 8; k < sid.size(); k += 4) {
        const std::uint32_t sub = std::uint32_t{sid[k]} | std::uint32_t{sid[k + 1]} << 8 |
                                  std::uint32_t{sid[k + 2]} << 16 | std::uint32_t{sid[k + 3]} << 24;
        text += L"-" + std::to_wstring(sub);
    }
    return text;
}

// Reads the source characters and not its own output, so the ampersands it adds are not escaped
// again.
std::wstring XmlEscaped(std::wstring_view text) {
    std::wstring escaped;
    for (const wchar_t c : text) {
        switch (c) {
        case L'&': escaped += L"&amp;"; break;
        case L'<': escaped += L"&lt;"; break;
        case L'>': escaped += L"&gt;"; break;
        case L'"': escaped += L"&quot;"; break;
        case L'\'': escaped += L"&apos;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

namespace {

// An array and not a wstring, so a sum that starts with a literal needs the wstring(kLine)
// conversion: two pointers cannot be added.
const wchar_t kLine[] = L"\r\n";

std::wstring TriggersXml(const TimeOfDay& at) {
    std::wstring x;
    x += L"  <Triggers>" + std::wstring(kLine);
    x += L"    <CalendarTrigger>" + std::wstring(kLine);
    x += L"      <Enabled>true</Enabled>" + std::wstring(kLine);
    // The date lies in the past, so the trigger is in force at once and only the time of day
    // counts. Without an offset the scheduler takes it as local time.
    x += L"      <StartBoundary>2000-01-01T" + TimeText(at) + L":00</StartBoundary>" + kLine;
    x += L"      <ScheduleByDay>" + std::wstring(kLine);
    x += L"        <DaysInterval>1</DaysInterval>" + std::wstring(kLine);
    x += L"      </ScheduleByDay>" + std::wstring(kLine);
    x += L"    </CalendarTrigger>" + std::wstring(kLine);
    x += L"  </Triggers>" + std::wstring(kLine);
    return x;
}

std::wstring PrincipalsXml(const TaskPlan& plan) {
    std::wstring x;
    x += L"  <Principals>" + std::wstring(kLine);
    // The id has to match the Context of the Actions element in ActionsXml, which ties the program
    // to this user and run level.
    x += L"    <Principal id=\"Author\">" + std::wstring(kLine);
    x += L"      <UserId>" + XmlEscaped(plan.userSid) + L"</UserId>" + kLine;
    // Only while the user is logged on: the server's window is on that user's desktop, and a
    // task that runs whether the user is logged on or not runs in session 0.
    x += L"      <LogonType>InteractiveToken</LogonType>" + std::wstring(kLine);
    x += L"      <RunLevel>" + std::wstring(RunLevelName(plan.runLevel)) + L"</RunLevel>" + kLine;
    x += L"    </Principal>" + std::wstring(kLine);
    x += L"  </Principals>" + std::wstring(kLine);
    return x;
}

// The fixed values are repeated in DefinitionOf, and JudgeTask expects them of a task that works.
// The time limit and the priority come from the same function and constant there.
std::wstring SettingsXml(std::int16_t checks) {
    // A laptop, or a computer behind a UPS that reports as a battery, would otherwise skip the
    // restart or have it stopped between shutdown and the start; no make-up start in the day
    // after a night the computer was off.
    const std::pair<const wchar_t*, std::wstring> kSettings[] = {
        {L"MultipleInstancesPolicy", L"IgnoreNew"},
        {L"DisallowStartIfOnBatteries", L"false"},
        {L"StopIfGoingOnBatteries", L"false"},
        {L"AllowHardTerminate", L"true"},
        {L"StartWhenAvailable", L"false"},
        {L"RunOnlyIfNetworkAvailable", L"false"},
        {L"IdleSettings", L""},
        {L"AllowStartOnDemand", L"true"},
        {L"Enabled", L"true"},
        {L"Hidden", L"false"},
        {L"RunOnlyIfIdle", L"false"},
        {L"WakeToRun", L"false"},
        {L"ExecutionTimeLimit", L"PT" + std::to_wstring(TimeLimitMinutes(checks)) + L"M"},
        {L"Priority", std::to_wstring(kTaskPriority)},
    };
    std::wstring x = L"  <Settings>" + std::wstring(kLine);
    for (const auto& [name, value] : kSettings) {
        const std::wstring n(name);
        // This setting holds elements and not a text, so its empty value in the table only marks
        // its place.
        if (n == L"IdleSettings") {
            x += L"    <IdleSettings>" + std::wstring(kLine);
            x += L"      <StopOnIdleEnd>false</StopOnIdleEnd>" + std::wstring(kLine);
            x += L"      <RestartOnIdle>false</RestartOnIdle>" + std::wstring(kLine);
            x += L"    </IdleSettings>" + std::wstring(kLine);
            continue;
        }
        // The values go in without XmlEscaped, which works as long as the table holds only plain
        // words and numbers.
        x += L"    <" + n + L">" + value + L"</" + n + L">" + kLine;
    }
    return x + L"  </Settings>" + kLine;
}

std::wstring ActionsXml(const TaskPlan& plan) {
    std::wstring x;
    x += L"  <Actions Context=\"Author\">" + std::wstring(kLine);
    x += L"    <Exec>" + std::wstring(kLine);
    // The quotes keep a path with spaces in one piece. They are added outside XmlEscaped, since a
    // quote is allowed as it is in an element's text.
    x += L"      <Command>\"" + XmlEscaped(plan.program) + L"\"</Command>" + kLine;
    x += L"      <Arguments>" + XmlEscaped(plan.arguments.allowance.argument) + L"</Arguments>" + kLine;
    x += L"      <WorkingDirectory>" + XmlEscaped(FolderOf(plan.program)) + L"</WorkingDirectory>" + kLine;
    x += L"    </Exec>" + std::wstring(kLine);
    x += L"  </Actions>" + std::wstring(kLine);
    return x;
}

}  // namespace

// The declaration names UTF-16, so whoever stores or prints the text in another encoding makes the
// two disagree.
std::wstring TaskXml(const TaskPlan& plan) {
    std::wstring x;
    x += L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + std::wstring(kLine);
    x += L"<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">" + std::wstring(kLine);
    x += L"  <RegistrationInfo>" + std::wstring(kLine);
    x += L"    <Description>Restarts the Domivane server once a day (registered by RestartDomivaneTask.exe).</Description>" +
         std::wstring(kLine);
    x += L"  </RegistrationInfo>" + std::wstring(kLine);
    x += TriggersXml(plan.arguments.at) + PrincipalsXml(plan) + SettingsXml(plan.arguments.allowance.checks) +
         ActionsXml(plan);
    return x + L"</Task>" + kLine;
}

// The same plan in the form JudgeTask takes, with the program quoted as in ActionsXml. Fields not
// set here keep the defaults of RegisteredTask.
RegisteredTask DefinitionOf(const TaskPlan& plan) {
    RegisteredTask task;
    task.action = RegisteredTask::Exec{L"\"" + plan.program + L"\"", plan.arguments.allowance.argument,
                                       FolderOf(plan.program)};
    task.userId = plan.userSid;
    task.logonType = LogonType::InteractiveToken;
    task.runLevel = plan.runLevel;
    task.priority = kTaskPriority;
    task.disallowStartIfOnBatteries = false;
    task.stopIfGoingOnBatteries = false;
    task.startWhenAvailable = false;
    task.multipleInstances = InstancesPolicy::IgnoreNew;
    task.executionTimeLimit = L"PT" + std::to_wstring(TimeLimitMinutes(plan.arguments.allowance.checks)) + L"M";
    return task;
}

}  // namespace rd::setup
