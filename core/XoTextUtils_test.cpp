#include "core/XoTextUtils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::u16string text(const XoString& s) {
    return std::u16string(s.c_str(), s.length());
}

std::vector<std::u16string> texts(const std::vector<XoString>& v) {
    std::vector<std::u16string> out;
    for (const XoString& s : v)
        out.push_back(text(s));
    return out;
}

} // namespace

// ---- splitting ----

TEST(XoTextUtils, SplitFollowsTheSeparatorRules) {
    struct Case {
        const char16_t* input;
        bool keepEmpty;
        std::vector<std::u16string> pieces;
    };
    const Case cases[] = {
        {u"a,,b", true, {u"a", u"", u"b"}},
        {u"a,,b", false, {u"a", u"b"}},
        {u"", true, {}},
        {u"", false, {}},
        {u",a", true, {u"a"}},
        {u"a,", true, {u"a"}},
        {u"a,,", true, {u"a", u""}},
        {u",,,", false, {}},
        {u",,,", true, {u"", u""}},
        {u"abc", false, {u"abc"}},
        {u",a,,,b,", false, {u"a", u"b"}},
    };
    for (const Case& c : cases) {
        std::vector<XoString> out{XoString(u"stale")};
        int n = xoSplitToVector(XoString(c.input), out, u',', c.keepEmpty);
        EXPECT_EQ(n, static_cast<int>(c.pieces.size()))
            << "input " << XoString(c.input).toUtf8().c_str();
        EXPECT_EQ(texts(out), c.pieces) << "input " << XoString(c.input).toUtf8().c_str();

        XoList<XoString> list;
        list.append(XoString(u"stale"));
        EXPECT_EQ(xoSplitToList(XoString(c.input), list, u',', c.keepEmpty), n);
        EXPECT_EQ(list.size(), n);
        std::vector<std::u16string> fromList;
        for (const XoString& s : list)
            fromList.push_back(text(s));
        EXPECT_EQ(fromList, c.pieces);
    }
}

// ---- printf helpers ----

TEST(XoTextUtils, FprintfWritesUtf8WithTheProgramConvention) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    // narrow %s, wide %S, a character above U+FFFF as a surrogate pair
    int n = xoFprintf(f, u"%s|%S|%d|%S", "n\xC3\xA9", u"w\u00E9", 42, u"\U0001F600");
    EXPECT_EQ(n, 11);
    std::rewind(f);
    char buf[64] = {};
    size_t got = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, got), "n\xC3\xA9|w\xC3\xA9|42|\xF0\x9F\x98\x80");
    EXPECT_LT(xoFprintf(nullptr, u"x"), 0);
}

TEST(XoTextUtils, FprintfHandlesOutputBeyondTheStackBuffer) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::string big(5000, 'x');
    EXPECT_EQ(xoFprintf(f, u"<%s>", big.c_str()), 5002);
    EXPECT_EQ(std::ftell(f), 5002);
    std::fclose(f);
}

// ---- other text tools ----

TEST(XoTextUtils, HexDumpShowsPrintableBytesAndHexForOthers) {
    const unsigned char bytes[] = {0x41, 0x00, 0x7F, 0x20, 0x7E};
    EXPECT_EQ(text(xoHexDump(bytes, 5)), u"A 00 7F   ~ ");
    EXPECT_TRUE(xoHexDump(nullptr, 5).isEmpty());
    EXPECT_TRUE(xoHexDump(bytes, 0).isEmpty());

    std::vector<unsigned char> many(2000, 'z');
    EXPECT_EQ(xoHexDump(many.data(), 2000).length(), 1024 * 2);
}

TEST(XoTextUtils, HexFromBytesIsLowerCase) {
    const unsigned char bytes[] = {0x00, 0xAB, 0x7f, 0xFF};
    EXPECT_EQ(text(xoHexFromBytes(bytes, 4)), u"00ab7fff");
    EXPECT_TRUE(xoHexFromBytes(nullptr, 4).isEmpty());
}

TEST(XoTextUtils, EscapeQuotesMarksQuotesAndReportsSpecials) {
    struct Case {
        const char16_t* input;
        const char16_t* specials;
        bool force;
        const char16_t* output;
        bool result;
    };
    const Case cases[] = {
        {u"say \"hi\"", u" ,", false, u"say \\\"hi\\\"", true},
        {u"say \"hi\"", u"", false, u"say \"hi\"", false},
        {u"", u" ", true, u"", false},
        {u"plain", u" ,", false, u"plain", false},
        {u"plain", u" ,", true, u"plain", true},
        {u"a,b", u" ,", false, u"a,b", true},
        {u"\"", u",", false, u"\\\"", false},
    };
    for (const Case& c : cases) {
        XoString s(c.input);
        EXPECT_EQ(xoEscapeQuotes(s, XoString(c.specials), c.force), c.result);
        EXPECT_EQ(text(s), std::u16string(c.output));
    }
}

// ---- URL encoding ----

TEST(XoTextUtils, UrlEncodeEscapesAllButThePlainClass) {
    struct Case {
        std::u16string input;
        const char16_t* output;
    };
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

TEST(XoTextUtils, UrlDecodeReadsEscapes) {
    struct Case {
        const char16_t* input;
        std::u16string output;
    };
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

TEST(XoTextUtils, UrlEncodeAndDecodeOfBytes) {
    struct Case {
        const char* input;
        bool encodeSpace;
        const char* output;
    };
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
    XoUtf8String cut("x%00y%4");
    xoUrlDecodeUtf8(cut);
    EXPECT_STREQ(cut.c_str(), "x");
}

TEST(XoTextUtils, UrlCharacterClasses) {
    EXPECT_TRUE(xoUrlCharIs(u'%', kXoUrlClassPathEscaped));
    EXPECT_FALSE(xoUrlCharIs(u'%', kXoUrlClassPath));
    EXPECT_TRUE(xoUrlCharIs(u' ', kXoUrlClassLoose));
    EXPECT_FALSE(xoUrlCharIs(u' ', kXoUrlClassPlain));
    EXPECT_FALSE(xoUrlCharIs(u'\u00E9', 0xF));
    EXPECT_FALSE(xoUrlCharIs(u'\u001F', 0xF));
    EXPECT_TRUE(xoUrlCharIsOrHigh(u'\u00E9', 0));
    EXPECT_FALSE(xoUrlCharIsOrHigh(u'\u0080', 0));
    EXPECT_TRUE(xoUrlCharAllowed(u'\u00E9', kXoUrlClassPath));
    EXPECT_FALSE(xoUrlCharAllowed(u'\u00E9', kXoUrlClassPathEscaped));
}

TEST(XoTextUtils, UrlPathIsSafeRefusesEmptyAndDotSegments) {
    struct Case {
        const char16_t* path;
        uint16_t classes;
        bool safe;
    };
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

TEST(XoTextUtils, UrlPathAndQuerySplitAtTheFirstQuestionMark) {
    EXPECT_EQ(text(xoUrlPath(XoString(u"/a/b?x=1?y"))), u"/a/b");
    EXPECT_EQ(text(xoUrlQuery(XoString(u"/a/b?x=1?y"))), u"x=1?y");
    EXPECT_EQ(text(xoUrlPath(XoString(u"/a"))), u"/a");
    EXPECT_TRUE(xoUrlQuery(XoString(u"/a")).isEmpty());
}

// ---- tokenizers ----

TEST(XoTextUtils, TokenizersSplitHeaderText) {
    using Tokenizer = char* (*)(char**);
    struct Case {
        Tokenizer next;
        const char* input;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {xoNextToken, "name=\"x y\"; other=1", {"name", "x y", "other", "1"}},
        {xoNextToken, "  a , b ;c", {"a", "b", "c"}},
        {xoNextToken, "<http://h/p> (comment) rel", {"http://h/p", "rel"}},
        {xoNextToken, "\"a\\\"b\" c", {"a\\\"b", "c"}},
        {xoNextToken, "a (never closed", {"a"}},
        {xoNextToken, "(x\\) still) b", {"b"}},
        {xoNextToken, "\"open", {"open"}},
        {xoNextToken, "\"trailing\\", {"trailing\\"}},
        {xoNextToken, "", {}},
        {xoNextWord, "  one two\tthree ", {"one", "two", "three"}},
        {xoNextCommaToken, "a b, c;d", {"a b", " c", "d"}},
        {xoNextSemicolonToken, "a=1; b,2", {"a=1", " b,2"}},
        {xoNextListEntry, " a, \"b, c\" d ,<e,f>,(g,h)i", {"a", "\"b, c\" d ", "<e,f>", "(g,h)i"}},
        {xoNextListEntry, ",, \"unclosed, x", {"\"unclosed, x"}},
    };
    for (const Case& c : cases) {
        std::vector<char> buffer(c.input, c.input + std::strlen(c.input) + 1);
        char* cursor = buffer.data();
        std::vector<std::string> tokens;
        for (int i = 0; i < 20; ++i) {
            char* t = c.next(&cursor);
            if (!t) break;
            tokens.emplace_back(t);
        }
        EXPECT_EQ(tokens, c.tokens) << c.input;
        EXPECT_EQ(c.next(&cursor), nullptr);
    }
    char* none = nullptr;
    EXPECT_EQ(xoNextToken(&none), nullptr);
    EXPECT_EQ(xoNextListEntry(nullptr), nullptr);
}
