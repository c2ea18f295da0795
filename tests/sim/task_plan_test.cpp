// The nightly task's arguments and definition: what schedule and xml take, and the XML they
// make of it.
#include <gtest/gtest.h>

#include "app/run_time.h"
#include "platform/sim/sim_setup_platform.h"
#include "setup/task_plan.h"

namespace {

using namespace rd::setup;

// For a refused text the argument is null and the number of checks is not looked at.
struct AllowanceCase {
    const char* name;
    const wchar_t* text;
    const wchar_t* argument;  // nullptr: refused
    int checks;
};

// Checks are minutes times 60, so 2.5 gives 150, and 0.025 gives 1.5, which rounds to the even 2.
// The longest allowance, 546, gives 32760, which still fits a signed 16-bit count; 547 would give
// 32820 and does not. An accepted text is rewritten as plain digits with an exponent where needed,
// without separator, sign, blanks or needless zeros, so 2.5 and 2,5 both become 25E-1. A minus
// sign is refused even before zero.
const AllowanceCase kAllowances[] = {
    {"Whole", L"5", L"5", 300},
    {"DecimalPoint", L"2.5", L"25E-1", 150},
    {"DecimalComma", L"2,5", L"25E-1", 150},
    {"LeadingZeroComma", L"0,5", L"5E-1", 30},
    {"HalfACheckRoundsToEven", L"0.025", L"25E-3", 2},
    {"Zero", L"0", L"0", 0},
    {"Longest", L"546", L"546", 32760},
    {"LongestWithZeroFraction", L"546.000", L"546", 32760},
    {"Blanks", L" 7 ", L"7", 420},
    {"LeadingZeros", L"007", L"7", 420},
    {"PlusSign", L"+3", L"3", 180},
    {"Exponent", L"1e1", L"1E1", 600},
    {"FractionAndExponent", L"1.5E1", L"15", 900},
    {"NoWholeDigits", L".5", L"5E-1", 30},
    {"TinyRoundsToNoCheck", L"1e-400", L"1E-400", 0},
    {"Word", L"abc", nullptr, 0},
    {"Empty", L"", nullptr, 0},
    {"WithUnit", L"5 minutes", nullptr, 0},
    {"Negative", L"-1", nullptr, 0},
    {"NegativeZero", L"-0", nullptr, 0},
    {"AboveTheLongest", L"547", nullptr, 0},
    {"FractionAboveTheLongest", L"546.5", nullptr, 0},
    {"ExponentAboveTheLongest", L"1e3", nullptr, 0},
    {"TwoSeparators", L"2.5.1", nullptr, 0},
    {"MixedSeparators", L"2,5.1", nullptr, 0},
    {"Hexadecimal", L"0x10", nullptr, 0},
    {"Command", L"5&echo x", nullptr, 0},
};

class AllowanceReading : public testing::TestWithParam<AllowanceCase> {};

// Reads the text into an argument, then gives that argument back to the program's own reader under
// three separators. Each must yield the count promised here, or a task would run for a different
// time after the user changed regional settings.
TEST_P(AllowanceReading, GivesTheTaskAnArgumentThatReadsTheSameUnderEverySeparator) {
    const AllowanceCase& c = GetParam();
    const std::optional<Allowance> read = ReadAllowance(c.text);
    if (c.argument == nullptr) {
        // The message reads the optional only when the expectation fails, which is just when it
        // holds a value.
        EXPECT_FALSE(read) << "accepted as " << testing::PrintToString(read->argument);
        return;
    }
    ASSERT_TRUE(read);
    EXPECT_EQ(read->argument, c.argument);
    EXPECT_EQ(read->checks, c.checks);
    // The program reads the argument by the user's separator, whichever that is.
    for (const wchar_t* separator : {L".", L",", L"\x066B"})
        EXPECT_EQ(rd::ChecksOfArgument(read->argument, separator), c.checks) << "separator " << testing::PrintToString(std::wstring(separator));
}

INSTANTIATE_TEST_SUITE_P(Texts, AllowanceReading, testing::ValuesIn(kAllowances),
                         [](const testing::TestParamInfo<AllowanceCase>& info) { return std::string(info.param.name); });

struct TimeCase {
    const char* name;
    const wchar_t* text;
    // On a refusal the minute is a filler and is not compared.
    int hour;  // -1: refused
    int minute;
};

// The hour takes one or two digits from 0 to 23, the minute exactly two from 00 to 59, with
// nothing before, between or after them. That is why 7:05 passes but 3:5 and 003:30 do not.
const TimeCase kTimes[] = {
    {"TwoDigitHour", L"03:30", 3, 30}, {"OneDigitHour", L"7:05", 7, 5}, {"Last", L"23:59", 23, 59},
    {"Midnight", L"00:00", 0, 0},      {"Hour24", L"24:00", -1, 0},      {"Minute60", L"12:60", -1, 0},
    {"NoColon", L"1230", -1, 0},       {"Seconds", L"03:30:00", -1, 0}, {"OneDigitMinute", L"3:5", -1, 0},
    {"Empty", L"", -1, 0},             {"NoHour", L":30", -1, 0},        {"Letters", L"ab:cd", -1, 0},
    {"Dash", L"03-30", -1, 0},         {"Blank", L"3 :30", -1, 0},       {"ThreeDigitHour", L"003:30", -1, 0},
};

class TimeReading : public testing::TestWithParam<TimeCase> {};

TEST_P(TimeReading, TakesHoursAndMinutesOfADay) {
    const TimeCase& c = GetParam();
    const std::optional<TimeOfDay> read = ReadTimeOfDay(c.text);
    if (c.hour < 0) {
        EXPECT_FALSE(read);
        return;
    }
    ASSERT_TRUE(read);
    EXPECT_EQ(read->hour, c.hour);
    EXPECT_EQ(read->minute, c.minute);
}

INSTANTIATE_TEST_SUITE_P(Texts, TimeReading, testing::ValuesIn(kTimes),
                         [](const testing::TestParamInfo<TimeCase>& info) { return std::string(info.param.name); });

// Leaving words out selects the defaults, but a word that is present and wrong refuses the whole
// command, so a typing error never turns into a task at the default time. The error must quote the
// offending word.
TEST(PlanArguments, DefaultToFiveMinutesAtHalfPastThreeAndRefuseAThirdWord) {
    const ArgumentsRead none = ReadPlanArguments({});
    ASSERT_TRUE(none.arguments);
    EXPECT_EQ(none.arguments->allowance.argument, L"5");
    EXPECT_EQ(none.arguments->at.hour, 3);
    EXPECT_EQ(none.arguments->at.minute, 30);

    // The first two words are good here, so only the extra one can cause the refusal.
    const ArgumentsRead three = ReadPlanArguments({L"5", L"03:30", L"daily"});
    EXPECT_FALSE(three.arguments);
    EXPECT_NE(three.error.find(L"daily"), std::wstring::npos);
    const ArgumentsRead badTime = ReadPlanArguments({L"5", L"25:00"});
    EXPECT_FALSE(badTime.arguments);
    EXPECT_NE(badTime.error.find(L"25:00"), std::wstring::npos);
}

// The task scheduler ends a run that reaches its limit, so the limit must be strictly longer than
// the longest run, yet close enough to end a stuck one. For 300 checks the run takes 3351 s, so
// whole minutes from 56 to 61 satisfy both bounds.
TEST(TimeLimit, LiesAboveTheLongestRunWithinSixMinutes) {
    // Each check a census that runs into its 10 s and its second; 30 s of calls, four graces
    // of 5 s and the start.
    EXPECT_EQ(rd::LongestRunSeconds(300), 300 * 11 + 51);
    // With no checks only the fixed part is left: 30 + 4 * 5 + 1 = 51 s.
    EXPECT_EQ(rd::LongestRunSeconds(0), 51);
    // Covers both ends of the range, 0 and the 32760 checks of 546 minutes, so rounding and
    // overflow at the top would show.
    for (const std::int16_t checks : {std::int16_t{0}, std::int16_t{2}, std::int16_t{300}, std::int16_t{32760}}) {
        const std::int64_t limit = std::int64_t{TimeLimitMinutes(checks)} * 60;
        EXPECT_GT(limit, rd::LongestRunSeconds(checks)) << checks;
        EXPECT_LE(limit, rd::LongestRunSeconds(checks) + 6 * 60) << checks;
    }
}

// Builds a plan whose path is full of characters that XML or a command line treats specially, then
// reads each element back and compares it with the plan.
TEST(TaskXml, HoldsThePathAsItIsWhateverItsCharacters) {
    TaskPlan plan;
    // The literal is split after the escape because a hexadecimal escape takes every hex digit
    // that follows, and the b and e of the next letters would be read as part of it.
    plan.program = L"D:\\Home!Auto & <Tools> \"x\" 'y' 100% (x86) \x00DC" L"ber\\RestartDomivane.exe";
    plan.arguments = *ReadPlanArguments({L"2.5", L"4:15"}).arguments;
    plan.userSid = L"S-1-5-21-1-2-3-1001";
    plan.runLevel = rd::RunLevel::Highest;
    const std::wstring xml = TaskXml(plan);
    using rd::sim::ElementText;
    // The command is wrapped in quotes because the path contains blanks, while the working
    // directory below is written without them.
    EXPECT_EQ(ElementText(xml, L"Command"), L"\"" + plan.program + L"\"");
    EXPECT_EQ(ElementText(xml, L"WorkingDirectory"), FolderOf(plan.program));
    EXPECT_EQ(ElementText(xml, L"Arguments"), L"25E-1");
    // The hour is padded to two digits, though it was typed as 4:15. The date is only a start in
    // the past; the interval of one day makes the trigger repeat.
    EXPECT_EQ(ElementText(xml, L"StartBoundary"), L"2000-01-01T04:15:00");
    EXPECT_EQ(ElementText(xml, L"DaysInterval"), L"1");
    EXPECT_EQ(ElementText(xml, L"UserId"), plan.userSid);
    EXPECT_EQ(ElementText(xml, L"LogonType"), L"InteractiveToken");
    EXPECT_EQ(ElementText(xml, L"RunLevel"), L"HighestAvailable");
    EXPECT_EQ(ElementText(xml, L"Priority"), L"4");
    // The 150 checks come from the 2.5 minutes above, so the limit must follow the plan's own
    // allowance and not a fixed value.
    EXPECT_EQ(ElementText(xml, L"ExecutionTimeLimit"), L"PT" + std::to_wstring(TimeLimitMinutes(150)) + L"M");
    // The trigger's elements in the schema's order: Enabled first.
    EXPECT_LT(xml.find(L"<Enabled>"), xml.find(L"<StartBoundary>"));
    // Nothing of the path is markup.
    EXPECT_EQ(xml.find(L"<Tools>"), std::wstring::npos);
    // The path has an ampersand followed by a blank, which would show up here if it were written
    // raw; an escaped one is followed by its entity's name or number.
    EXPECT_EQ(xml.find(L"& "), std::wstring::npos);
}

// On Windows a drive letter and colon without the backslash mean the current folder of that drive,
// not its root. Other folders, on a network share too, lose the trailing separator.
TEST(TaskXml, ARootFolderKeepsItsSeparator) {
    EXPECT_EQ(FolderOf(L"C:\\RestartDomivane.exe"), L"C:\\");
    EXPECT_EQ(FolderOf(L"\\\\nas\\share\\Tools\\RestartDomivane.exe"), L"\\\\nas\\share\\Tools");
}

}  // namespace

namespace {

// The length must agree with the count in the second byte: eight bytes come first, then four for
// each sub-authority, so five of them need 28 bytes.
TEST(SidText, WritesTheBytesOfASecurityIdentifierAsTheSystemDoes) {
    // S-1-5-21-1004336348-1177238915-682003330-1001: revision 1, five sub-authorities, the NT
    // authority (5), each sub-authority little-endian.
    const std::vector<std::uint8_t> sid = {1,    5,    0,    0,    0,    0,    0,    5,    21,   0,    0,    0,
                                           0xDC, 0xF4, 0xDC, 0x3B, 0x83, 0x3D, 0x2B, 0x46, 0x82, 0x8B, 0xA6, 0x28,
                                           0xE9, 0x03, 0,    0};
    EXPECT_EQ(rd::setup::SidText(sid), L"S-1-5-21-1004336348-1177238915-682003330-1001");
    EXPECT_EQ(rd::setup::SidText({1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}), L"S-1-5-18");
    // A count of two needs 16 bytes and only 12 are given, so the result is empty text and nothing
    // is read past the end.
    EXPECT_EQ(rd::setup::SidText({1, 2, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}), L"") << "fewer bytes than it counts";
    // With no bytes there is not even a count to read, and the answer is again empty text.
    EXPECT_EQ(rd::setup::SidText({}), L"");
}

}  // namespace
