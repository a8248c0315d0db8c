/*
 * Checks the text helpers on matches, mismatches and null inputs, then takes ClientString through
 * its copying, shortening and clearing assignments.
 */
#include "tools/sounder/engine/ClientText.h"

#include <gtest/gtest.h>

using namespace sounder;

TEST(ClientText, Helpers) {
    EXPECT_EQ(hexDigitValue('0'), 0);
    EXPECT_EQ(hexDigitValue('9'), 9);
    EXPECT_EQ(hexDigitValue('a'), 10);
    EXPECT_EQ(hexDigitValue('F'), 15);
    EXPECT_EQ(hexDigitValue('g'), -1);

    const char* text = "RTMP://host";
    // The result points into text itself, 7 characters on, so addresses are compared here and not
    // contents.
    EXPECT_EQ(startsWithNoCase(text, "rtmp://"), text + 7);
    EXPECT_EQ(startsWithNoCase(text, "rtmpt://"), nullptr);
    // The text runs out before the prefix does, which must count as a mismatch.
    EXPECT_EQ(startsWithNoCase("rt", "rtmp"), nullptr);
    EXPECT_EQ(startsWithNoCase(nullptr, "a"), nullptr);
    EXPECT_EQ(startsWithNoCase("a", nullptr), nullptr);
    EXPECT_TRUE(equalsNoCase("_Result", "_result"));
    EXPECT_FALSE(equalsNoCase("_result", "_resul"));
    // Two nulls are not equal to each other.
    EXPECT_FALSE(equalsNoCase(nullptr, nullptr));
    EXPECT_TRUE(sameText("NetStream.Play.Start", "NetStream.Play.Start"));
    EXPECT_FALSE(sameText("netstream.play.start", "NetStream.Play.Start"));
    EXPECT_FALSE(sameText(nullptr, "error"));

    EXPECT_EQ(parseDecimal("1935/app"), 1935);
    EXPECT_EQ(parseDecimal("-42x"), -42);
    EXPECT_EQ(parseDecimal("x1"), 0);
    EXPECT_EQ(parseDecimal("-"), 0);
    EXPECT_EQ(parseDecimal(nullptr), 0);
    EXPECT_TRUE(isAsciiLetter('q'));
    EXPECT_FALSE(isAsciiLetter('1'));

    ClientString s("abcdef");
    EXPECT_EQ(s.length(), 6u);
    // The capacity counts the terminator: 6 + 1.
    EXPECT_EQ(s.capacity(), 7u);
    s.assign("abcdef", 3);
    EXPECT_STREQ(s.c_str(), "abc");
    // The constructor from text is explicit, so nullptr can only select the const char* overload,
    // which clears the value.
    s.assign(nullptr);
    EXPECT_STREQ(s.c_str(), "");
    ClientString t("x");
    t.assign(s);
    EXPECT_EQ(t.length(), 0u);
}
