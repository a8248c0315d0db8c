/*
 * Exercises the byte string from construction to its length limit, then the conversions of
 * XoOemString to and from the wide and UTF-8 strings. Besides the resulting text, several checks
 * compare block addresses, which pins when a string keeps its block, gets another or falls back to
 * the shared empty one. The numeric checks cover both formatting and reading.
 */
#include "core/XoUtf8String.h"

#include "core/XoException.h"
#include "core/XoOemString.h"
#include "core/XoString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Copies by stored length, so a wrong length fails the comparison even if the text before the
// first 0 is right.
std::string bytes(const XoUtf8String& s) {
    return std::string(s.c_str(), s.length());
}

TEST(XoUtf8String, BuildAndChange) {
    XoUtf8String s("abc");
    EXPECT_EQ(s.length(), 3);
    EXPECT_EQ(bytes(XoUtf8String("abcdef", 2)), "ab");
    EXPECT_TRUE(XoUtf8String(nullptr).isEmpty());

    s += XoUtf8String("de");
    s += 'f';
    s += "gh";
    EXPECT_EQ(bytes(s), "abcdefgh");
    // The first plus builds a new string and the second appends to that temporary, so s itself
    // stays unchanged.
    EXPECT_EQ(bytes('<' + s + '>'), "<abcdefgh>");

    XoUtf8String copy(s);
    // Compares addresses, not text: the copy must have a block of its own.
    EXPECT_NE(copy.c_str(), s.c_str());
    copy = copy; // same object: nothing
    EXPECT_EQ(bytes(copy), "abcdefgh");
    s.clear();
    EXPECT_EQ(s.c_str(), XoStringPool::emptyUtf8());
}

TEST(XoUtf8String, SearchPartsAndTrim) {
    XoUtf8String s("aaa");
    // The last start counts even where matches overlap: "aa" occurs at 0 and at 1.
    EXPECT_EQ(s.rfind("aa"), 1);
    EXPECT_EQ(s.rfind(""), 0);
    EXPECT_EQ(s.find('a'), 0);
    EXPECT_EQ(s.rfind('a'), 2);
    EXPECT_EQ(s.find("b"), -1);
    EXPECT_EQ(s.charAt(3), 0);
    EXPECT_EQ(s.charAt(-1), 0);
    EXPECT_EQ(bytes(XoUtf8String("hello").substr(1, 3)), "ell");
    EXPECT_EQ(bytes(XoUtf8String("hello").substr(3)), "lo");
    EXPECT_TRUE(XoUtf8String("hello").substr(5).isEmpty());
    EXPECT_EQ(bytes(XoUtf8String("hello").left(10)), "hello");

    XoUtf8String t(" \t value \r\n");
    // Remembered to show that trimming shortens the text within the same block.
    const char* block = t.c_str();
    t.trim();
    EXPECT_EQ(bytes(t), "value");
    EXPECT_EQ(t.c_str(), block);

    t.replace('a', 'A');
    EXPECT_EQ(bytes(t), "vAlue");
}

TEST(XoUtf8String, Compare) {
    XoUtf8String a("abc");
    EXPECT_EQ(a, XoUtf8String("abc"));
    EXPECT_EQ(a, "abc");
    EXPECT_EQ("abc", a);
    EXPECT_NE(a, "abd");
    // Byte C3 is 195 and sorts after a, which is 97; as a signed char it would be -61 and sort
    // first.
    EXPECT_TRUE(a < XoUtf8String("\xC3\xA9")); // unsigned byte order
    EXPECT_TRUE(XoUtf8String("HeLLo").equalsIgnoreCase("hello"));
    EXPECT_FALSE(XoUtf8String("hello").equalsIgnoreCase(XoUtf8String("hellos")));
}

TEST(XoUtf8String, Numbers) {
    struct {
        double value;
        const char* text;
    } doubles[] = {
        {0.1, "0.10000000000000001"}, {1, "1"}, {-2.5, "-2.5"}, {1e21, "1e+21"}, {100, "100"}};
    for (auto& c : doubles)
        EXPECT_EQ(bytes(XoUtf8String::fromDouble(c.value)), c.text);
    EXPECT_EQ(bytes(XoUtf8String::fromInt(-12)), "-12");
    EXPECT_EQ(bytes(XoUtf8String::fromULong(123456789012UL)), "123456789012");
    // Leading blanks are skipped and the trailing one ends the number.
    EXPECT_EQ(XoUtf8String(" -45 ").toInt(), -45);
    // Lies above the 32-bit maximum of 2147483647, so a narrower reader would saturate.
    EXPECT_EQ(XoUtf8String("12345678901").toInt64(), 12345678901LL);
    EXPECT_DOUBLE_EQ(XoUtf8String("2.5e-1").toDouble(), 0.25);
}

// Exactly kMaxLength bytes are accepted and one more throws. The length check after the two throws
// shows that a refused append leaves the string as it was.
TEST(XoUtf8String, LimitIsEnforced) {
    std::vector<char> big(XoStringPool::kMaxLength, 'x');
    XoUtf8String s(big.data(), XoStringPool::kMaxLength);
    EXPECT_THROW(s += 'y', XoException);
    EXPECT_THROW(s + s, XoException);
    EXPECT_EQ(s.length(), XoStringPool::kMaxLength);
    // The wide string must refuse growth past the same limit.
    EXPECT_THROW(XoString(s.c_str()) + u"y", XoException);
}

TEST(XoOemString, SystemConversions) {
    XoOemString plain("path/file");
    EXPECT_STREQ(plain, "path/file");
    XoOemString copy(plain), assigned;
    assigned = copy;
    EXPECT_STREQ(assigned.c_str(), "path/file");

    // Pairs become 4-byte UTF-8 and come back as pairs; a lone surrogate fails.
    XoOemString emoji(XoString(u"a\xD83D\xDE00"));
    // The pair D83D DE00 stands for U+1F600, hence the four bytes after the a.
    EXPECT_STREQ(emoji, "a\xF0\x9F\x98\x80");
    EXPECT_EQ(emoji.toXoString(), XoString(u"a\xD83D\xDE00"));
    EXPECT_STREQ(XoOemString(XoString(u"\xD83D")), "");
    // A lead byte without its continuation gives the empty string.
    EXPECT_TRUE(XoOemString("\xC3").toXoString().isEmpty());
    // These three bytes would spell the lone surrogate D83D, which is refused in this direction
    // too.
    EXPECT_TRUE(XoOemString("\xED\xA0\xBD").toXoString().isEmpty());

    XoOemString fromUtf8(XoUtf8String("caf\xC3\xA9"));
    EXPECT_STREQ(fromUtf8, "caf\xC3\xA9");
    EXPECT_EQ(fromUtf8.toUtf8(), XoUtf8String("caf\xC3\xA9"));

    XoOemString moved(std::move(fromUtf8));
    // The source of a move must remain readable as an empty string.
    EXPECT_STREQ(fromUtf8, "");
    EXPECT_STREQ(moved, "caf\xC3\xA9");
}

} // namespace
