// The judgement of a registered task: a line per promise, each ok, fail or unknown, and the
// exit code they make.
#include <gtest/gtest.h>

#include <functional>

#include "setup/task_check.h"
#include "setup/task_plan.h"

namespace {

using namespace rd::setup;
using rd::InstancesPolicy;
using rd::LogonType;
using rd::RegisteredTask;
using rd::RunLevel;

// The same identifier serves as the task's user, the server's user and the user the task's name
// resolves to, so the promise about who runs what holds until a case changes one of them.
const wchar_t kUser[] = L"S-1-5-21-1-2-3-1001";

// Builds the task from a plan through DefinitionOf, so the baseline follows whatever a plan turns
// into and is not a second list of settings to keep in step. The allowance is 5 minutes, which
// makes 300 checks and a longest run of 300 * 11 + 51 = 3351 s; the two limit cases at PT3351S and
// PT3352S depend on that number.
RegisteredTask Scheduled(RunLevel level = RunLevel::Least) {
    TaskPlan plan;
    plan.program = L"C:\\Tools\\RestartDomivane.exe";
    // The optional is dereferenced unchecked, so this word must stay one that ReadPlanArguments
    // accepts.
    plan.arguments = *ReadPlanArguments({L"5"}).arguments;
    plan.userSid = kUser;
    plan.runLevel = level;
    return DefinitionOf(plan);
}

// Facts under which the task from Scheduled has no failing line. A value of false in
// serverElevated means known to be not elevated, while an empty optional means it could not be
// read, and the cases use both. The decimal separator keeps its default here, as only the comma
// cases depend on it.
MachineFacts Healthy() {
    MachineFacts facts;
    facts.programExists = true;
    facts.serverRuns = true;
    facts.serverElevated = false;
    facts.serverUserSid = kUser;
    facts.classRegisteredForMachine = true;
    facts.taskUserSid = kUser;
    return facts;
}

// One departure from the passing baseline and what it must lead to. In these rows Ok goes with
// exit code 0, Fail with 1 and Unknown with 2.
struct JudgeCase {
    const char* name;
    // Takes both sides by reference, because some promises compare the task with the machine and a
    // case may have to change the two together.
    std::function<void(RegisteredTask&, MachineFacts&)> change;
    const wchar_t* line;  // the start of the promise judged, or nullptr for none of them
    Verdict verdict;
    int exitCode;
};

// Raises the task and the server together, since a difference in either direction fails the
// promise about elevation. ElevatedClassForTheUserOnly builds on this, so that the class is the
// only thing left to fail.
void Elevated(RegisteredTask& t, MachineFacts& f) {
    t.runLevel = RunLevel::Highest;
    f.serverElevated = true;
}

// A time limit passes only when it is longer than the longest run of the task's own argument. For
// 546 minutes that is 32760 checks, 32760 * 11 + 51 = 360411 s: P3D is 259200 s and fails, P5D is
// 432000 s and passes, and PT0S passes as no limit at all. In the comma cases 150 checks take 1701
// s, within the 2040 s of PT34M, but 5 minutes need 3351 s. The names become test names, so they
// must be unique and hold letters and digits only.
const JudgeCase kCases[] = {
    {"AsScheduleRegistersIt", [](RegisteredTask&, MachineFacts&) {}, nullptr, Verdict::Ok, 0},
    {"ProgramMissing", [](RegisteredTask&, MachineFacts& f) { f.programExists = false; }, L"its action", Verdict::Fail, 1},
    {"ActionUnread", [](RegisteredTask& t, MachineFacts&) { t.action.reset(); }, L"its action", Verdict::Unknown, 2},
    {"ActionEmpty", [](RegisteredTask& t, MachineFacts&) { t.action->path.clear(); }, L"its action", Verdict::Unknown, 2},
    {"OtherActions", [](RegisteredTask& t, MachineFacts&) { t.otherActions = true; }, L"its action", Verdict::Fail, 1},
    {"Priority7", [](RegisteredTask& t, MachineFacts&) { t.priority = 7; }, L"it runs at priority", Verdict::Fail, 1},
    {"Priority5", [](RegisteredTask& t, MachineFacts&) { t.priority = 5; }, L"it runs at priority", Verdict::Fail, 1},
    {"Priority0", [](RegisteredTask& t, MachineFacts&) { t.priority = 0; }, L"it runs at priority", Verdict::Ok, 0},
    {"PriorityUnread", [](RegisteredTask& t, MachineFacts&) { t.priority.reset(); }, L"it runs at priority", Verdict::Unknown, 2},
    {"NoStartOnBattery", [](RegisteredTask& t, MachineFacts&) { t.disallowStartIfOnBatteries = true; }, L"it starts, and goes on", Verdict::Fail, 1},
    {"StopOnBattery", [](RegisteredTask& t, MachineFacts&) { t.stopIfGoingOnBatteries = true; }, L"it starts, and goes on", Verdict::Fail, 1},
    {"Parallel", [](RegisteredTask& t, MachineFacts&) { t.multipleInstances = InstancesPolicy::Parallel; }, L"a run under way", Verdict::Ok, 0},
    {"Queue", [](RegisteredTask& t, MachineFacts&) { t.multipleInstances = InstancesPolicy::Queue; }, L"a run under way", Verdict::Fail, 1},
    {"StopExisting", [](RegisteredTask& t, MachineFacts&) { t.multipleInstances = InstancesPolicy::StopExisting; }, L"a run under way", Verdict::Fail, 1},
    {"OneHourFor546Minutes", [](RegisteredTask& t, MachineFacts&) { t.action->arguments = L"546"; t.executionTimeLimit = L"PT1H"; }, L"its time limit", Verdict::Fail, 1},
    {"NoLimit", [](RegisteredTask& t, MachineFacts&) { t.action->arguments = L"546"; t.executionTimeLimit = L"PT0S"; }, L"its time limit", Verdict::Ok, 0},
    {"LimitThreeDaysFor546Minutes", [](RegisteredTask& t, MachineFacts&) { t.action->arguments = L"546"; t.executionTimeLimit = L"P3D"; }, L"its time limit", Verdict::Fail, 1},
    {"LimitFiveDaysFor546Minutes", [](RegisteredTask& t, MachineFacts&) { t.action->arguments = L"546"; t.executionTimeLimit = L"P5D"; }, L"its time limit", Verdict::Ok, 0},
    {"LimitAtTheLongestRun", [](RegisteredTask& t, MachineFacts&) { t.executionTimeLimit = L"PT3351S"; }, L"its time limit", Verdict::Fail, 1},
    {"LimitJustAboveTheLongestRun", [](RegisteredTask& t, MachineFacts&) { t.executionTimeLimit = L"PT3352S"; }, L"its time limit", Verdict::Ok, 0},
    {"LimitNoDuration", [](RegisteredTask& t, MachineFacts&) { t.executionTimeLimit = L"forever"; }, L"its time limit", Verdict::Unknown, 2},
    // The program reads "2,5" by the user's separator: where that is the comma, 150 checks fit
    // 34 minutes; where it is the full stop, the text is no number and 5 minutes apply.
    {"CommaArgumentUnderACommaLocale", [](RegisteredTask& t, MachineFacts& f) { t.action->arguments = L"2,5"; t.executionTimeLimit = L"PT34M"; f.decimalSeparator = L","; }, L"its time limit", Verdict::Ok, 0},
    {"CommaArgumentUnderAPointLocale", [](RegisteredTask& t, MachineFacts& f) { t.action->arguments = L"2,5"; t.executionTimeLimit = L"PT34M"; f.decimalSeparator = L"."; }, L"its time limit", Verdict::Fail, 1},
    {"PasswordLogon", [](RegisteredTask& t, MachineFacts&) { t.logonType = LogonType::Password; }, L"it runs only while", Verdict::Fail, 1},
    {"S4ULogon", [](RegisteredTask& t, MachineFacts&) { t.logonType = LogonType::S4U; }, L"it runs only while", Verdict::Fail, 1},
    {"PrincipalDropped", [](RegisteredTask& t, MachineFacts& f) { t.userId = L""; f.taskUserSid.reset(); }, L"it runs only while", Verdict::Unknown, 2},
    {"BothElevated", Elevated, L"it runs elevated", Verdict::Ok, 0},
    {"ServerElevatedTaskNot", [](RegisteredTask&, MachineFacts& f) { f.serverElevated = true; }, L"it runs elevated", Verdict::Fail, 1},
    {"TaskElevatedServerNot", [](RegisteredTask& t, MachineFacts&) { t.runLevel = RunLevel::Highest; }, L"it runs elevated", Verdict::Fail, 1},
    {"NoServerRuns", [](RegisteredTask&, MachineFacts& f) { f.serverRuns = false; f.serverElevated.reset(); f.serverUserSid.reset(); }, L"it runs elevated", Verdict::Unknown, 2},
    {"ServerElevationUnread", [](RegisteredTask&, MachineFacts& f) { f.serverElevated.reset(); }, L"it runs elevated", Verdict::Unknown, 2},
    {"ElevatedClassForTheUserOnly", [](RegisteredTask& t, MachineFacts& f) { Elevated(t, f); f.classRegisteredForMachine = false; }, L"the server's class", Verdict::Fail, 1},
    {"NotElevatedNeedsNoMachineClass", [](RegisteredTask&, MachineFacts& f) { f.classRegisteredForMachine = false; }, L"the server's class", Verdict::Ok, 0},
    {"ServerOfAnotherUser", [](RegisteredTask&, MachineFacts& f) { f.serverUserSid = L"S-1-5-21-1-2-3-1002"; }, L"Domivane runs as", Verdict::Fail, 1},
    {"TaskUserNotFound", [](RegisteredTask& t, MachineFacts& f) { t.userId = L"GONE\\nobody"; f.taskUserSid.reset(); }, L"Domivane runs as", Verdict::Unknown, 2},
};

class JudgeTaskTable : public testing::TestWithParam<JudgeCase> {};

// Checks a row from three sides: the exit code of the whole list, the verdict of the promise
// named, and that the change did not make an unrelated promise fail.
TEST_P(JudgeTaskTable, SaysEachPromiseAndTheExitCode) {
    const JudgeCase& c = GetParam();
    // Task and facts are built anew for each row, so a change cannot leak into the next one.
    RegisteredTask task = Scheduled();
    MachineFacts facts = Healthy();
    c.change(task, facts);
    const std::vector<CheckLine> lines = JudgeTask(task, facts);
    EXPECT_EQ(CheckExitCode(lines), c.exitCode);
    // Without this flag a promise that was reworded or dropped would match no line, and its
    // verdict would go unchecked without notice.
    bool found = false;
    for (const CheckLine& line : lines) {
        // The null test must come first, as rfind cannot take a null pointer. Searching back from
        // position 0 can match only at the start, so this asks whether the promise begins with the
        // text.
        const bool judged = c.line != nullptr && line.promise.rfind(c.line, 0) == 0;
        found = found || judged;
        // The line judged has its verdict; every other line stays ok, or unknown where what
        // it needs was taken away with it.
        if (judged) {
            EXPECT_EQ(line.verdict, c.verdict) << testing::PrintToString(LineText(line));
        } else if (c.verdict != Verdict::Unknown) {
            // Runs for the Ok and Fail rows, so a Fail row allows no second failing line. With no
            // promise named, as in AsScheduleRegistersIt, it covers every line.
            EXPECT_NE(line.verdict, Verdict::Fail) << testing::PrintToString(LineText(line));
        }
        // A failing line must tell the user what to do about it, whichever row produced it.
        if (line.verdict == Verdict::Fail) {
            EXPECT_FALSE(line.remedy.empty());
        }
    }
    // A class line only where the task runs elevated, which NotElevatedNeedsNoMachineClass shows
    // by its absence.
    if (std::string(c.name) == "NotElevatedNeedsNoMachineClass") {
        // The Ok in that row is compared with nothing, because the line it names must not be
        // there.
        EXPECT_FALSE(found);
    } else if (c.line != nullptr) {
        EXPECT_TRUE(found) << "no line for that promise";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, JudgeTaskTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<JudgeCase>& info) { return std::string(info.param.name); });

// With no task there is nothing to hold the other promises against, so the list is a single
// failure and not a row of unknowns, even though the machine's facts are good.
TEST(JudgeTask, ATaskThatIsNotRegisteredIsOneFailingLine) {
    const std::vector<CheckLine> lines = JudgeTask(std::nullopt, Healthy());
    // Has to be an ASSERT, since the lines below index the list and must not run on an empty one.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].verdict, Verdict::Fail);
    EXPECT_EQ(CheckExitCode(lines), 1);
    EXPECT_EQ(LineText(lines[0]).rfind(L"fail ", 0), 0u);
}

// The verdict is padded to nine characters, so promises line up: "fail" gets five blanks and
// "unknown" two. The third field follows a colon as a remedy on a failure, and stands in
// parentheses as a reason on an unknown.
TEST(JudgeTask, EachLineBeginsWithItsVerdict) {
    EXPECT_EQ(LineText({Verdict::Ok, L"p", L""}).rfind(L"ok ", 0), 0u);
    EXPECT_EQ(LineText({Verdict::Fail, L"p", L"do this"}), L"fail     p: do this");
    EXPECT_EQ(LineText({Verdict::Unknown, L"p", L"why"}), L"unknown  p (why)");
}

struct DurationCase {
    const char* name;
    const wchar_t* text;
    // The mark is negative because 0 is a real result, given both by PT0S and by an empty text.
    std::int64_t seconds;  // -1: none
};

// Mixed adds up as 86400 + 7200 + 180 + 4 = 93784. The refused texts fix the grammar: the leading
// P is required, each number needs a unit and each unit a number, and hours may stand only after
// the T.
const DurationCase kDurations[] = {
    {"Hour", L"PT1H", 3600},          {"Minutes", L"PT34M", 2040},     {"Days", L"P3D", 259200},
    {"Zero", L"PT0S", 0},             {"Mixed", L"P1DT2H3M4S", 93784}, {"Empty", L"", 0},
    {"NoP", L"1H", -1},               {"OnlyPT", L"PT", -1},           {"OnlyP", L"P", -1},
    {"UnitWithoutNumber", L"PTM", -1}, {"UnknownUnit", L"PT5X", -1},   {"TrailingNumber", L"PT5", -1},
    {"HoursBeforeT", L"P5H", -1},
};

class DurationReading : public testing::TestWithParam<DurationCase> {};

TEST_P(DurationReading, InSeconds) {
    const DurationCase& c = GetParam();
    const std::optional<std::int64_t> read = DurationSeconds(c.text);
    // Comparing the optional itself with the number needs no dereference: an empty one is unequal
    // and fails the case without undefined behaviour.
    if (c.seconds < 0) EXPECT_FALSE(read);
    else EXPECT_EQ(read, c.seconds);
}

INSTANTIATE_TEST_SUITE_P(Texts, DurationReading, testing::ValuesIn(kDurations),
                         [](const testing::TestParamInfo<DurationCase>& info) { return std::string(info.param.name); });

}  // namespace
