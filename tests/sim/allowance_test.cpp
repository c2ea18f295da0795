#include <gtest/gtest.h>

#include "app/allowance.h"

namespace {

struct Row {
    const wchar_t* argument;
    const wchar_t* separator;
    std::int16_t checks;
};

// The check count Form_Load derives from the argument text.
std::int16_t ChecksFor(const Row& r) {
    const std::wstring text = rd::IsNumericArgument(r.argument, r.separator) ? r.argument : L"5";
    return rd::CheckCount(rd::LeadingValue(text, r.separator));
}

TEST(Allowance, ArgumentTextsGiveCheckCounts) {
    const Row rows[] = {
        {L"", L".", 300},           {L"abc", L".", 300},       {L"2 minutes", L".", 300},
        {L"  2  ", L".", 120},      {L"\t2\t", L".", 120},     {L"2.5", L".", 150},
        {L"0.5", L".", 30},         {L"+2", L".", 120},        {L".5", L".", 30},
        {L"0.125", L".", 8},        {L"0.375", L".", 22},      {L"0", L".", 0},
        {L"-1", L".", -60},         {L"546.12", L".", 32767},  {L"546.1", L".", 32766},
        {L"1e1", L".", 600},        {L"1E+1", L".", 600},      {L"5e-1", L".", 30},
        {L"1e", L".", 300},         {L"2..5", L".", 300},      {L"2.5.", L".", 300},
        {L"-", L".", 300},          {L"2,5", L".", 300},       {L"2 5", L".", 300},
        // A comma locale: the value is read with the separator the numeric test accepted;
        // a full stop is no separator there, so the text is not numeric.
        {L"2,5", L",", 150},        {L"0,5", L",", 30},        {L"2.5", L",", 300},
        {L"0.5", L",", 300},        {L" -0,5e1 ", L",", -300}, {L"1,2,3", L",", 300},
        // The form schedule.cmd gives a decimal in the task: the same under either separator.
        {L"25E-1", L".", 150},      {L"25E-1", L",", 150},     {L"25E-3", L",", 2},
        // Beyond the 16-bit count the allowance saturates.
        {L"546.125", L".", 32767},  {L"600", L".", 32767},     {L"1e999", L".", 32767},
        {L"-600", L".", -32768},    {L"-1e999", L".", -32768},
    };
    for (const auto& r : rows) {
        std::wstring label(r.argument);
        EXPECT_EQ(ChecksFor(r), r.checks) << std::string(label.begin(), label.end()) << " sep "
                                          << static_cast<char>(r.separator[0]);
    }
}

TEST(Allowance, ValueSkipsBlanksAnywhereAndStopsAtTheFirstOtherCharacter) {
    EXPECT_DOUBLE_EQ(rd::LeadingValue(L" 1 2.5", L"."), 12.5);
    EXPECT_DOUBLE_EQ(rd::LeadingValue(L"2\n.5x3", L"."), 2.5);
    EXPECT_DOUBLE_EQ(rd::LeadingValue(L"3e", L"."), 3);
    EXPECT_DOUBLE_EQ(rd::LeadingValue(L"x3", L"."), 0);
    EXPECT_DOUBLE_EQ(rd::LeadingValue(L"", L"."), 0);
    // Under a comma locale the full stop ends the number, and a separator of two characters
    // counts whole.
    EXPECT_DOUBLE_EQ(rd::LeadingValue(L"2,5.7", L","), 2.5);
    EXPECT_DOUBLE_EQ(rd::LeadingValue(L"2.5", L","), 2);
    EXPECT_DOUBLE_EQ(rd::LeadingValue(L"1::5", L"::"), 1.5);
}

}  // namespace
