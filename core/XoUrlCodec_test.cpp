/*
 * Checks the URL encoding, decoding and path helpers with tables of inputs and expected results.
 * The codecs work in place on wide strings; for bytes, encoding returns a new string and decoding
 * changes its argument. The byte table is also run backwards, so its encoded forms must decode to
 * the input. The remaining tests pin the character masks, the refusal of certain path segments and
 * the split of a path from its query.
 */
#include "core/XoUrlCodec.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Takes the stored length, so a decoded 0 left inside the string would show up as a difference.
std::u16string text(const XoString& s) {
    return std::u16string(s.c_str(), s.length());
}

} // namespace

TEST(XoUrlCodec, UrlEncodeEscapesAllButThePlainClass) {
    struct Case {
        std::u16string input;
        const char16_t* output;
    };
    // Units below 16 are padded to two digits, while U+20AC becomes one escape with four digits,
    // %20ac.
    const Case cases[] = {
        {u"a b\"c", u"a%20b%22c"},
        {u"\u00E9", u"%e9"},
        {u"\u20AC", u"%20ac"},
        {u"\u0001", u"%01"},
        {u"\u007F", u"%7f"},
        {u"azAZ09@!$&'()*+,-./:;=?_", u"azAZ09@!$&'()*+,-./:;=?_"},
        {u"#%<>[]", u"%23%25%3c%3e%5b%5d"},
        {u"", u""},
    };
    for (const Case& c : cases) {
        XoString s(c.input.c_str(), static_cast<int>(c.input.size()));
        EXPECT_TRUE(xoUrlEncode(s));
        EXPECT_EQ(text(s), std::u16string(c.output));
    }
}

TEST(XoUrlCodec, UrlDecodeReadsEscapes) {
    struct Case {
        const char16_t* input;
        std::u16string output;
    };
    // Digits count in base 36, so z is 35 and %zz gives 35 * 16 + 35 = 595. A missing second digit
    // counts as 0, a lone final percent sign stays, and a decoded 0 ends the text. Two digits are
    // taken at most: %20b is a space followed by b.
    const Case cases[] = {
        {u"%41%4", u"A\u0040"},       {u"%zz", std::u16string(1, char16_t(35 * 16 + 35))},
        {u"a%20b", u"a b"},           {u"%4a%4A", u"JJ"},
        {u"100%", u"100%"},           {u"x%00y", u"x"},
        {u"no escape", u"no escape"}, {u"", u""},
    };
    for (const Case& c : cases) {
        XoString s(c.input);
        xoUrlDecode(s);
        EXPECT_EQ(text(s), c.output) << XoString(c.input).toUtf8().c_str();
    }
}

TEST(XoUrlCodec, UrlEncodeAndDecodeOfBytes) {
    struct Case {
        const char* input;
        bool encodeSpace;
        const char* output;
    };
    // Unlike the wide form, the colon and slash are escaped here, and a space only on request.
    const Case cases[] = {
        {"AZaz09", false, "AZaz09"},
        {"a:b", false, "a%3ab"},
        {"a b", false, "a b"},
        {"a b", true, "a%20b"},
        {"\xC3\xA9\x01", false, "\xC3\xA9\x01"},
        {"\x1A~/", false, "%1a%7e%2f"},
        {"", true, ""},
    };
    for (const Case& c : cases) {
        XoUtf8String encoded = xoUrlEncodeUtf8(XoUtf8String(c.input), c.encodeSpace);
        EXPECT_STREQ(encoded.c_str(), c.output) << c.input;
        xoUrlDecodeUtf8(encoded);
        EXPECT_STREQ(encoded.c_str(), c.input);
    }
    // The decoded 0 ends the text before the unfinished escape is reached.
    XoUtf8String cut("x%00y%4");
    xoUrlDecodeUtf8(cut);
    EXPECT_STREQ(cut.c_str(), "x");
}

TEST(XoUrlCodec, UrlCharacterClasses) {
    EXPECT_TRUE(xoUrlCharIs(u'%', kXoUrlClassPathEscaped));
    EXPECT_FALSE(xoUrlCharIs(u'%', kXoUrlClassPath));
    EXPECT_TRUE(xoUrlCharIs(u' ', kXoUrlClassLoose));
    EXPECT_FALSE(xoUrlCharIs(u' ', kXoUrlClassPlain));
    EXPECT_FALSE(xoUrlCharIs(u'\u00E9', 0xF));
    EXPECT_FALSE(xoUrlCharIs(u'\u001F', 0xF));
    // Even with an empty mask U+00E9 passes, but U+0080 does not.
    EXPECT_TRUE(xoUrlCharIsOrHigh(u'\u00E9', 0));
    EXPECT_FALSE(xoUrlCharIsOrHigh(u'\u0080', 0));
    EXPECT_TRUE(xoUrlCharAllowed(u'\u00E9', kXoUrlClassPath));
    EXPECT_FALSE(xoUrlCharAllowed(u'\u00E9', kXoUrlClassPathEscaped));
}

TEST(XoUrlCodec, UrlPathIsSafeRefusesEmptyAndDotSegments) {
    struct Case {
        const char16_t* path;
        uint16_t classes;
        bool safe;
    };
    // One leading slash is accepted, an empty segment in the middle is not. Names that merely
    // contain or begin with a dot pass. Mask 1 admits the percent sign and refuses U+00E9; mask 2
    // does the reverse.
    const Case cases[] = {
        {u"a/b", 1, true},    {u"a//b", 1, false}, {u"a/../b", 1, false},  {u"../a", 1, false},
        {u"a/..", 1, false},  {u"", 1, false},     {u"a.b/c", 1, true},    {u"a/.b", 1, true},
        {u"a/:/b", 1, false}, {u"a b", 1, false},  {u"/a/b", 1, true},     {u"a/./b", 1, false},
        {u"a/%/b", 2, false}, {u"a/%/b", 1, true}, {u"a/\u00E9", 2, true}, {u"a/\u00E9", 1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(xoUrlPathIsSafe(XoString(c.path), c.classes), c.safe)
            << XoString(c.path).toUtf8().c_str();
}

TEST(XoUrlCodec, UrlPathAndQuerySplitAtTheFirstQuestionMark) {
    // The second question mark belongs to the query; the first belongs to neither part.
    EXPECT_EQ(text(xoUrlPath(XoString(u"/a/b?x=1?y"))), u"/a/b");
    EXPECT_EQ(text(xoUrlQuery(XoString(u"/a/b?x=1?y"))), u"x=1?y");
    EXPECT_EQ(text(xoUrlPath(XoString(u"/a"))), u"/a");
    EXPECT_TRUE(xoUrlQuery(XoString(u"/a")).isEmpty());
}
