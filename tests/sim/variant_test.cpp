/*
 * Checks how a Variant converts to a 16-bit integer and to text and how it compares with a number,
 * then the text an Error builds for what(). Each test stands alone, with its values and expected
 * results in place.
 */
#include <gtest/gtest.h>

#include "platform/base/variant.h"

using rd::Variant;

// A half goes to the even neighbour, so 2.5 gives 2 but 3.5 gives 4. An empty Variant counts as 0
// and a true one as -1.
TEST(Variant, NarrowsToSixteenBitsOrRaisesOverflow) {
    struct Case { Variant in; std::int16_t out; };
    const Case fits[] = {
        {Variant(std::int32_t{32767}), 32767}, {Variant(std::int32_t{-32768}), -32768},
        {Variant(2.5), 2}, {Variant(3.5), 4}, {Variant(-2.5), -2}, {Variant(), 0},
        {Variant(rd::VariantBool{rd::kTrue}), -1}};
    for (const auto& c : fits) EXPECT_EQ(rd::ToInt16(c.in), c.out);

    // 32767.5 lies between 32767 and 32768; the even one is 32768, one past the top, so rounding
    // comes before the range check.
    const Variant overflow[] = {Variant(std::int32_t{32768}), Variant(std::int32_t{-32769}), Variant(32767.5)};
    for (const auto& v : overflow) {
        try {
            rd::ToInt16(v);
            // Without this line a conversion that raised nothing would pass unnoticed.
            ADD_FAILURE() << "no overflow";
        } catch (const rd::Error& e) {
            EXPECT_EQ(e.Number(), rd::kOverflow);
        }
    }
    EXPECT_THROW(rd::ToInt16(Variant(L"12")), rd::Error);
    EXPECT_THROW(rd::ToInt16(Variant(Variant::Object())), rd::Error);
}

TEST(Variant, TextAndNumericComparison) {
    EXPECT_EQ(rd::ToText(Variant(L"C:\\Domivane")), L"C:\\Domivane");
    EXPECT_EQ(rd::ToText(Variant()), L"");
    EXPECT_EQ(rd::ToText(Variant(std::int32_t{42})), L"42");
    EXPECT_THROW(rd::ToText(Variant(Variant::Object())), rd::Error);

    EXPECT_TRUE(rd::EqualsNumber(Variant(std::int16_t{0}), 0));
    EXPECT_TRUE(rd::EqualsNumber(Variant(std::int32_t{0}), 0));
    EXPECT_FALSE(rd::EqualsNumber(Variant(std::int32_t{0x10014}), 0));
    // Text that is no number compares as unequal instead of raising.
    EXPECT_FALSE(rd::EqualsNumber(Variant(L"0x"), 0));
}

TEST(Error, WhatGivesTheNumberInHexAndTheDescription) {
    struct Case { std::int32_t number; std::wstring description; std::string what; };
    const Case cases[] = {
        {rd::kWaiterReentry, L"This function is not reentrant", "0x800403E9 This function is not reentrant"},
        {rd::HResultFromWin32(5), L"", "0x80070005"},
        {0, L"none", "0x00000000 none"},
        {static_cast<std::int32_t>(0x80004005u), L"Gr\u00FC\u00DFe \u4E2D", "0x80004005 Gr??e ?"},
    };
    // An empty description leaves no trailing space, and each character beyond ASCII becomes one
    // question mark.
    for (const auto& c : cases) {
        const rd::Error e(c.number, L"Source", c.description);
        EXPECT_STREQ(e.what(), c.what.c_str());
        // The source stays out of it, and a copy keeps its own text.
        const rd::Error copy = e;
        EXPECT_STREQ(copy.what(), c.what.c_str());
    }
}
