/*
 * Tests XoString and XoUtf8String together with the XoStringPool block functions beneath them,
 * from block reuse and growth to UTF-8 conversion, searching, editing, ordering, numbers and
 * formatting. Comparing c_str() before and after a call tells an edit in place from a move to
 * another block, while units() and bytes() copy the contents out for comparison. The tests build
 * their own strings and depend on no order among themselves. Several pointer and kind checks hold
 * only while pooling is off, because pooled strings with equal text share one block.
 */
#include "core/XoString.h"

#include "core/XoException.h"

#include <gtest/gtest.h>

#include <locale.h>
#include <map>
#include <string>
#include <vector>

namespace {

// Copies by stored length, not up to the first zero, so embedded zero units take part in
// comparisons.
std::u16string units(const XoString& s) {
    return std::u16string(s.c_str(), s.length());
}

std::string bytes(const XoUtf8String& s) {
    return std::string(s.c_str(), s.length());
}

// The casts pick between the wide and narrow constructors, since a bare nullptr would fit both.
// Null and empty input must all end at the same static block, without an allocation.
TEST(XoStringStore, EmptyStringsShareTheStaticText) {
    XoString a, b(static_cast<const char16_t*>(nullptr)), c(u""),
        d(static_cast<const char*>(nullptr));
    for (const XoString* s : {&a, &b, &c, &d}) {
        EXPECT_EQ(s->c_str(), XoStringPool::emptyWide());
        EXPECT_EQ(s->length(), 0);
        EXPECT_TRUE(s->isEmpty());
        EXPECT_EQ(XoStringPool::kind(s->c_str()), XoStringPool::kStatic);
    }
    XoStringPool::releaseWide(XoStringPool::emptyWide()); // does nothing
    EXPECT_EQ(XoUtf8String().c_str(), XoStringPool::emptyUtf8());
}

// A block needs length + 1 < capacity, so one of 32 units holds at most 30. At 30 units, 31 < 32
// still holds; the next unit forces a second slot, giving 64.
TEST(XoStringStore, CapacityGrowsInSlotsOf32) {
    XoString s;
    s.append(u"abcdefghijklmnopqrstuvwxyzABCD", 30);
    const char16_t* block = s.c_str();
    EXPECT_EQ(XoStringPool::kind(block), XoStringPool::kPrivate);
    EXPECT_EQ(XoStringPool::capacity(block), 32);

    s += u'E'; // 31 + 1 < 32 fails: moves
    EXPECT_NE(s.c_str(), block);
    EXPECT_EQ(XoStringPool::capacity(s.c_str()), 64);
    EXPECT_EQ(units(s), u"abcdefghijklmnopqrstuvwxyzABCDE");

    const char16_t* grown = s.c_str();
    s += u"0123456789"; // 41 + 1 < 64: in place
    EXPECT_EQ(s.c_str(), grown);
    EXPECT_EQ(s.length(), 41);
}

// A copy gets its own block, so editing one string cannot change the other. A move must leave its
// source as a valid empty string.
TEST(XoStringStore, CopiesNeverShareAPrivateBlock) {
    XoString a(u"text");
    XoString b(a);
    EXPECT_NE(a.c_str(), b.c_str());
    EXPECT_EQ(a, b);
    XoString c(std::move(b));
    EXPECT_TRUE(b.isEmpty());
    EXPECT_EQ(units(c), u"text");
}

// The text kept by each edit already lies in the string's own block, so source and destination may
// overlap. The unchanged block pointer shows that the result was shifted down without a new
// allocation.
TEST(XoStringStore, AssignPartOfItselfInPlace) {
    XoString s(u"  hello world \t\r\n");
    const char16_t* block = s.c_str();
    s.trim();
    EXPECT_EQ(units(s), u"hello world");
    EXPECT_EQ(s.c_str(), block);

    s.erase(5, 1);
    EXPECT_EQ(units(s), u"helloworld");
    // Without a count, everything from the position to the end goes.
    s.erase(5);
    EXPECT_EQ(units(s), u"hello");
    s.erase(9, 3); // past the end: nothing
    EXPECT_EQ(units(s), u"hello");
    EXPECT_EQ(s.c_str(), block);

    // The source pointer aims into the block being written: units 1 to 3 of "hello" move to the
    // front as "ell".
    s.assign(s.c_str() + 1, 3);
    EXPECT_EQ(units(s), u"ell");
    EXPECT_EQ(s.c_str(), block);

    XoString white(u" \t ");
    white.trim();
    EXPECT_TRUE(white.isEmpty());
}

// The shared static text must not be written to, so makePrivateWide supplies a private block of
// length 0 first. Appending may move the text, which is why t takes the returned pointer. The
// stored length counts the embedded zero and gives 7; recomputeLength stops at that zero and
// stores 3.
TEST(XoStringStore, MakePrivateAndLengths) {
    char16_t* t = XoStringPool::makePrivateWide(XoStringPool::emptyWide());
    EXPECT_EQ(XoStringPool::kind(t), XoStringPool::kPrivate);
    EXPECT_EQ(XoStringPool::length(t), 0);
    t = XoStringPool::appendWide(t, u"abc\0def", 7);
    EXPECT_EQ(XoStringPool::length(t), 7);
    EXPECT_EQ(XoStringPool::recomputeLength(t), 3);
    EXPECT_EQ(XoStringPool::length(t), 3);
    XoStringPool::releaseWide(t);
}

// The limit is inclusive: kMaxLength units are accepted and one more throws. A refused edit must
// leave the string as it was, so the length has to be checked before the old block is changed or
// given up.
TEST(XoStringStore, TextsOf16MUnitsAreRefused) {
    std::vector<char16_t> big(XoStringPool::kMaxLength + 1, u'x');
    EXPECT_THROW(XoString(big.data(), static_cast<int>(big.size())), XoException);

    XoString s(big.data(), XoStringPool::kMaxLength);
    EXPECT_EQ(s.length(), XoStringPool::kMaxLength);
    const char16_t* block = s.c_str();
    // A plain try block is used here because the exception's message is examined too.
    try {
        s += u'y';
        FAIL() << "no exception";
    } catch (const XoException& e) {
        EXPECT_FALSE(e.message.isEmpty());
    }
    EXPECT_EQ(s.c_str(), block); // the old text is kept
    EXPECT_EQ(s.length(), XoStringPool::kMaxLength);
    EXPECT_THROW(s + s, XoException);
    EXPECT_THROW(s.assign(big.data(), static_cast<int>(big.size())), XoException);
    EXPECT_EQ(s.length(), XoStringPool::kMaxLength);
}

// Too long a UTF-8 result gives an empty text, whereas too long an input to the constructor
// throws. The exact fit needs kMaxLength to be divisible by three. The local variable hides the
// units() helper, so only lengths are compared.
TEST(XoStringStore, Utf8FormBeyondTheLimitIsEmpty) {
    // U+20AC takes three bytes: kMaxLength / 3 of them fill a narrow text exactly.
    std::u16string units(XoStringPool::kMaxLength / 3, u'\u20AC');
    EXPECT_EQ(XoString(units.c_str()).toUtf8().length(), XoStringPool::kMaxLength);
    // One ASCII unit adds one byte, taking the narrow form to kMaxLength + 1.
    units += u'a';
    XoUtf8String beyond;
    EXPECT_NO_THROW(beyond = XoString(units.c_str()).toUtf8());
    EXPECT_TRUE(beyond.isEmpty());
}

struct Utf8Case {
    const char* name;
    // Held as std::string so that the row with an embedded zero keeps its full byte count.
    std::string utf8;
    std::u16string wide; // empty: refused
};

// Each row goes through the constructor, assignUtf8 and +=. Refusal covers the whole input: "cut
// three" starts with a valid 'a', yet nothing of it is kept. Surrogate halves are accepted as two
// three-byte sequences, while the four-byte form of the same character is refused.
TEST(XoStringUtf8, DecodingTable) {
    const Utf8Case cases[] = {
        {"ascii", "Ab", u"Ab"},
        {"two bytes", "\xC3\xA9", u"\u00E9"},
        {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
        {"mixed", "a\xC3\xA9\xE2\x82\xAC", u"a\u00E9\u20AC"},
        {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"surrogates", "\xED\xA0\xBD\xED\xB8\x80", u"\xD83D\xDE00"},
        {"overlong three", "\xE0\x80\x80", u""},
        {"overlong two", "\xC0\x80", u""},
        {"four bytes", "\xF0\x9F\x98\x80", u""},
        {"lone lead", "\xC3", u""},
        {"cut three", "a\xE2\x82", u""},
        {"stray continuation", "\x80", u""},
        {"bad continuation", "\xC3\x28", u""},
        {"bad third", "\xE2\x82\x28", u""},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(c.name);
        XoString s(c.utf8.data(), static_cast<int>(c.utf8.size()));
        EXPECT_EQ(units(s), c.wide);
        // Starting from "old" shows that refused input empties the target instead of leaving its
        // former text.
        XoString assigned(u"old");
        assigned.assignUtf8(c.utf8.data(), static_cast<int>(c.utf8.size()));
        EXPECT_EQ(units(assigned), c.wide);
        XoString appended(u">");
        appended += c.utf8.c_str();
        std::u16string expected = u">";
        // The appended pointer carries no count, so reading stops at the first zero: the "embedded
        // zero" row gives ">a".
        expected += c.wide.substr(0, c.wide.find(u'\0'));
        EXPECT_EQ(units(appended), expected);
        // Refused rows have nothing to convert back, and toUtf8 stops at a zero, so both kinds are
        // left out of the round trip.
        if (!c.wide.empty() && c.wide.find(u'\0') == std::u16string::npos) {
            EXPECT_EQ(bytes(s.toUtf8()), c.utf8); // and back
        }
    }
}

TEST(XoStringUtf8, CountsAndConversions) {
    EXPECT_EQ(units(XoString("abc", 2)), u"ab");
    EXPECT_TRUE(XoString("abc", -1).isEmpty()); // a negative byte count counts as 0
    EXPECT_EQ(units(XoString("\xC3\xA9t\xC3\xA9")), u"\u00E9t\u00E9");

    XoString cut(std::u16string(u"ab\0cd", 5).c_str(), 5);
    EXPECT_EQ(bytes(cut.toUtf8()), "ab");
    EXPECT_EQ(bytes(XoUtf8String(XoString(u"\u00E9"))), "\xC3\xA9");

    char16_t out[4];
    // Results count the terminator, so "ab" gives 3, and 0 means failure. A null output with size
    // 0 only measures. Empty input still gives 1 for its terminator, but null input gives 0.
    EXPECT_EQ(xoUtf8ToWide("ab", 2, out, 3), 3);
    EXPECT_EQ(xoUtf8ToWide("ab", 2, out, 2), 0); // no room for the terminator
    EXPECT_EQ(xoUtf8ToWide("ab", 2, nullptr, 0), 3);
    EXPECT_EQ(xoUtf8ToWide("", 0, out, 4), 1);
    EXPECT_EQ(xoUtf8ToWide(nullptr, 0, out, 4), 0);
    char narrow[16];
    EXPECT_EQ(xoWideToUtf8(u"\u00E9", narrow, sizeof narrow), 3);
    EXPECT_STREQ(narrow, "\xC3\xA9");
    // With 8 bytes, 8, 7 and 6 are free before the three units, so all pass. With 7, only 5 are
    // left before 'c' and the call fails, although the finished text needs just 4.
    EXPECT_EQ(xoWideToUtf8(u"abc", narrow, 8), 4);
    EXPECT_EQ(xoWideToUtf8(u"abc", narrow, 7), 0); // 6 bytes free before each unit

    // Where wchar_t has 32 bits, the last character is a single unit and must be split into a
    // surrogate pair.
    EXPECT_EQ(units(XoString(L"a\u00E9\U0001F600")), u"a\u00E9\xD83D\xDE00");

    XoString one;
    one = 'A';
    EXPECT_EQ(units(one), u"A");
    one += 'B';
    EXPECT_EQ(units(one), u"AB");
}

// Matches may overlap: "aa" occurs in "aaa" at 0 and 1, and rfind gives the later one. An empty or
// null pattern gives 0, unlike std::string::rfind, which gives the length. A missing match gives
// -1.
TEST(XoStringSearch, FindAndRfind) {
    XoString s(u"aaa");
    EXPECT_EQ(s.rfind(u"aa"), 1);
    EXPECT_EQ(s.rfind(u""), 0);
    EXPECT_EQ(s.rfind(static_cast<const char16_t*>(nullptr)), 0);
    EXPECT_EQ(XoString(u"abcabc").find(u"ca"), 2);
    EXPECT_EQ(XoString(u"abcabc").find(u'c'), 2);
    EXPECT_EQ(XoString(u"abcabc").rfind(u'c'), 5);
    EXPECT_EQ(XoString(u"abc").find(u"x"), -1);
    EXPECT_EQ(XoString(u"abc").rfind(u'x'), -1);
    EXPECT_EQ(XoString().find(u'a'), -1);
}

// Positions outside the text are harmless: charAt gives 0 and substr an empty string. A count of
// -1 means up to the end, and larger counts are cut to what remains. A negative start is not
// counted from the end.
TEST(XoStringParts, CharAtSubstrLeft) {
    XoString s(u"hello");
    struct {
        int index;
        char16_t unit;
    } at[] = {{0, u'h'}, {4, u'o'}, {5, 0}, {-1, 0}, {1000, 0}};
    for (auto& c : at)
        EXPECT_EQ(s.charAt(c.index), c.unit) << c.index;

    struct {
        int pos, count;
        std::u16string part;
    } subs[] = {{0, -1, u"hello"}, {1, 3, u"ell"}, {3, 100, u"lo"},
                {5, 1, u""},       {9, 1, u""},    {-1, 2, u""}};
    for (auto& c : subs)
        EXPECT_EQ(units(s.substr(c.pos, c.count)), c.part) << c.pos;
    EXPECT_EQ(units(s.left(2)), u"he");
    EXPECT_EQ(units(s.left(99)), u"hello");
    EXPECT_TRUE(s.left(0).isEmpty());
}

// All trailing slashes go, so "///" becomes empty, while inner ones stay.
TEST(XoStringEdit, SlashesCaseAndReplace) {
    struct {
        std::u16string in, out;
    } slashes[] = {{u"a/b//", u"a/b"}, {u"///", u""}, {u"a/b", u"a/b"}, {u"", u""}};
    for (auto& c : slashes) {
        XoString s(c.in.c_str());
        s.trimTrailingSlashes();
        EXPECT_EQ(units(s), c.out);
    }

    XoString s(u"Mixed Case 42");
    s.toUpper();
    EXPECT_EQ(units(s), u"MIXED CASE 42");
    s.toLower();
    EXPECT_EQ(units(s), u"mixed case 42");
    s.replace(u' ', u'_');
    EXPECT_EQ(units(s), u"mixed_case_42");
    EXPECT_EQ(s.length(), 13);
}

// compare gives exactly -1, 0 or 1, not a difference of units. Order is by unsigned unit: read as
// signed 16-bit, U+FFFF would be -1 and sort before 'a'. A prefix sorts before the longer text.
TEST(XoStringCompare, OrderAndCase) {
    XoString a(u"abc"), b(u"abd"), high(u"\xFFFF");
    EXPECT_EQ(a, XoString(u"abc"));
    EXPECT_EQ(a, u"abc");
    EXPECT_EQ(u"abc", a);
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(a < b && b > a && a <= b && b >= a);
    EXPECT_TRUE(a < high); // unsigned unit order
    EXPECT_TRUE(XoString(u"ab") < a);
    EXPECT_EQ(a.compare(u"abc"), 0);
    EXPECT_EQ(a.compare(u"b"), -1);
    EXPECT_EQ(a.compare(u"ab"), 1);

    EXPECT_TRUE(XoString(u"HeLLo").equalsIgnoreCase(XoString(u"hello")));
    EXPECT_FALSE(XoString(u"hello").equalsIgnoreCase(u"hell"));
    EXPECT_EQ(XoString(u"ABC").compareIgnoreCase(u"abd"), -1);
    EXPECT_EQ(XoString(u"abc").compareIgnoreCase(u"ABC"), 0);

    // Keys differing only in case are equivalent under this comparator, so the second assignment
    // overwrites the first entry's value.
    std::map<XoString, int, XoStringLessNoCase> noCase;
    noCase[XoString(u"Key")] = 1;
    noCase[XoString(u"KEY")] = 2;
    EXPECT_EQ(noCase.size(), 1u);
    EXPECT_EQ(noCase[XoString(u"key")], 2);

    // The handle only probes whether the locale exists and is freed at once. Without that locale
    // the non-ASCII case checks are skipped.
    if (locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
        freelocale(loc);
        EXPECT_TRUE(XoString(u"\u00C9t\u00C9").equalsIgnoreCase(u"\u00E9t\u00E9"));
        XoString e(u"\u00E9");
        e.toUpper();
        EXPECT_EQ(units(e), u"\u00C9");
    }
}

TEST(XoStringConcat, Operators) {
    XoString s(u"b");
    EXPECT_EQ(units(u"a" + s + u'c' + XoString(u"d") + u"e"), u"abcde");
    EXPECT_EQ(units(u'<' + s), u"<b");
    EXPECT_EQ(units(s + s), u"bb");
    // The appended text is the string's own block, so the append must cope with source and target
    // being the same.
    s += s;
    EXPECT_EQ(units(s), u"bb");
}

// Reading skips leading blanks, takes a sign and stops at the first unit that is no digit; no
// digits give 0. Overflow is clamped: 99999999999 becomes INT32_MAX for toInt but fits toInt64.
TEST(XoStringNumbers, ReadAndPrint) {
    struct {
        std::u16string text;
        int32_t asInt;
        int64_t asInt64;
    } ints[] = {{u"42", 42, 42},
                {u"  -17xyz", -17, -17},
                {u"+8", 8, 8},
                {u"abc", 0, 0},
                {u"", 0, 0},
                {u"99999999999", INT32_MAX, 99999999999},
                {u"-99999999999999999999", INT32_MIN, INT64_MIN}};
    for (auto& c : ints) {
        XoString s(c.text.c_str());
        EXPECT_EQ(s.toInt(), c.asInt);
        // toLong keeps to the 32-bit range even on platforms where long has 64 bits.
        EXPECT_EQ(s.toLong(), c.asInt);
        EXPECT_EQ(s.toInt64(), c.asInt64);
    }
    EXPECT_DOUBLE_EQ(XoString(u" 1.5e3x").toDouble(), 1500.0);
    EXPECT_DOUBLE_EQ(XoString(u"-.25").toDouble(), -0.25);
    // Only decimal notation counts: reading stops after the '0' of "0x10", and "nan" gives 0,
    // where strtod would accept both.
    EXPECT_DOUBLE_EQ(XoString(u"0x10").toDouble(), 0.0);
    EXPECT_DOUBLE_EQ(XoString(u"nan").toDouble(), 0.0);

    EXPECT_EQ(units(XoString::fromInt(-5)), u"-5");
    EXPECT_EQ(units(XoString::fromShort(-32768)), u"-32768");
    EXPECT_EQ(units(XoString::fromUInt(4000000000u)), u"4000000000");
    EXPECT_EQ(units(XoString::fromUInt64(UINT64_MAX)), u"18446744073709551615");
    // INT64_MIN has no positive counterpart, so printing cannot rely on negating it.
    EXPECT_EQ(units(XoString::fromInt64(INT64_MIN)), u"-9223372036854775808");
    EXPECT_EQ(units(XoString::fromDouble(1.5)), u"1.500000");
    EXPECT_FALSE(XoString::fromPointer(&ints).isEmpty());
}

TEST(XoStringFormat, BuffersAndConvention) {
    XoString s;
    // %s takes narrow UTF-8 and %S wide text; %c and %C differ likewise, and %ls is wide.
    s.format(u"%s and %S, %c%C, %ls", "narrow \xC3\xA9", u"wide", 'x', u'y', u"l-wide");
    EXPECT_EQ(units(s), u"narrow \u00E9 and wide, xy, l-wide");

    // 2048 units do not fit the stack buffer; 65535 fit the last heap buffer.
    for (int n : {2047, 2048, 5119, 5120, 65535}) {
        std::string text(n, 'z');
        s.format(u"%s", text.c_str());
        EXPECT_EQ(s.length(), n);
        EXPECT_EQ(s.charAt(n - 1), u'z');
    }
    // One unit more than the largest buffer can take gives an empty string, neither a cut text nor
    // an exception.
    s.format(u"%65536d", 1);
    EXPECT_TRUE(s.isEmpty());

    XoString self(u"abc");
    // The argument points into the string being replaced, so the result must be complete before
    // the old text is overwritten or released.
    self.format(u"[%S]", self.c_str());
    EXPECT_EQ(units(self), u"[abc]");
}

} // namespace
