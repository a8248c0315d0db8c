/*
 * Runs the splitters, printf helpers, hex writers and quote escaping on fixed input and compares
 * the results with expected text. XoString results first go through text() or texts() into
 * standard strings, which can be compared by value. Splitting and quoting use tables of cases, so
 * a new rule needs just one more row. The printf tests write to a temporary file and then check
 * both the returned count and what reached the file.
 */
#include "core/XoTextUtils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::u16string text(const XoString& s) {
    // The length is passed along so that a zero unit inside the text would not cut the copy short.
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
    // With keepEmpty, three separators alone form two neighbouring pairs, so ",,," gives two empty
    // pieces, while ",a" has no pair and gives just "a".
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
        // Both containers start with an old entry; the comparison fails if a splitter appends
        // without clearing first.
        std::vector<XoString> out{XoString(u"stale")};
        int n = xoSplitToVector(XoString(c.input), out, u',', c.keepEmpty);
        EXPECT_EQ(n, static_cast<int>(c.pieces.size()))
            << "input " << XoString(c.input).toUtf8().c_str();
        EXPECT_EQ(texts(out), c.pieces) << "input " << XoString(c.input).toUtf8().c_str();

        XoList<XoString> list;
        list.append(XoString(u"stale"));
        // The list form must agree with the vector form in count and in pieces.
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
    // The count is in UTF-16 units, not bytes: 2 + 1 + 2 + 1 + 2 + 1 + 2 = 11, the last 2 being
    // the surrogate pair. The file itself holds 15 bytes.
    EXPECT_EQ(n, 11);
    // A stream open for update needs a repositioning call between writing and reading.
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
    // 5000 letters and the two angle brackets; all are ASCII, so units and bytes agree and ftell
    // gives the same number.
    EXPECT_EQ(xoFprintf(f, u"<%s>", big.c_str()), 5002);
    EXPECT_EQ(std::ftell(f), 5002);
    std::fclose(f);
}

// ---- other text tools ----

TEST(XoTextUtils, HexDumpShowsPrintableBytesAndHexForOthers) {
    const unsigned char bytes[] = {0x41, 0x00, 0x7F, 0x20, 0x7E};
    // The byte 0x20 prints as itself and is then followed by its separator, hence three spaces
    // between 7F and ~.
    EXPECT_EQ(text(xoHexDump(bytes, 5)), u"A 00 7F   ~ ");
    EXPECT_TRUE(xoHexDump(nullptr, 5).isEmpty());
    EXPECT_TRUE(xoHexDump(bytes, 0).isEmpty());

    std::vector<unsigned char> many(2000, 'z');
    // Only the first 1024 bytes are shown, each as "z" and a space.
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
    // The result and the change are separate: a lone quote with "," as specials is escaped, yet
    // gives false because no special unit occurs and force is off.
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
