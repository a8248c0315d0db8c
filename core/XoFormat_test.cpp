#include "core/XoFormat.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Formats with xoVFormat into a buffer of size units; returns the result and the text.
std::pair<int, std::u16string> wide(int size, const char16_t* pattern, ...) {
    std::vector<char16_t> buf(static_cast<size_t>(size) + 1, u'#');
    va_list args;
    va_start(args, pattern);
    int n = xoVFormat(buf.data(), size, pattern, args);
    va_end(args);
    return {n, std::u16string(buf.data())};
}

std::u16string w(const char16_t* pattern, ...) {
    char16_t buf[1024];
    va_list args;
    va_start(args, pattern);
    int n = xoVFormat(buf, 1024, pattern, args);
    va_end(args);
    return n < 0 ? u"<failed>" : std::u16string(buf, n);
}

std::string narrow(const char* pattern, ...) {
    char buf[1024];
    va_list args;
    va_start(args, pattern);
    int n = xoVFormatUtf8(buf, sizeof buf, pattern, args);
    va_end(args);
    return n < 0 ? "<failed>" : std::string(buf, n);
}

TEST(XoFormat, SwapLetters) {
    struct {
        std::u16string in, out;
        int count;
    } cases[] = {
        {u"%s %S %c %C", u"%S %s %C %c", 100},
        {u"%ls %5s %hc", u"%ls %5s %hc", 100},
        {u"%%s", u"%%S", 100},
        {u"%s%s", u"%S%s", 2}, // only the first count units
        {u"%", u"%", 100},
    };
    for (auto& c : cases) {
        std::u16string p = c.in;
        xoSwapFormatLetters(p.data(), c.count);
        EXPECT_EQ(p, c.out);
    }
}

TEST(XoFormat, NumbersDelegated) {
    EXPECT_EQ(w(u"%d|%5d|%-5d|%05d|%+d|% d", 42, 42, 42, 42, 42, 42),
              u"42|   42|42   |00042|+42| 42");
    EXPECT_EQ(w(u"%x %X %#x %o %u", 255, 255, 255, 8, 4000000000u), u"ff FF 0xff 10 4000000000");
    EXPECT_EQ(w(u"%hhd %hd %ld %lld %I64d %zu %jd %td", 300, 70000, -1L, LLONG_MIN,
                static_cast<long long>(1) << 40, static_cast<size_t>(7), static_cast<intmax_t>(-8),
                static_cast<ptrdiff_t>(9)),
              u"44 4464 -1 -9223372036854775808 1099511627776 7 -8 9");
    EXPECT_EQ(w(u"%.2f %e %g %G %a", 3.14159, 1500.0, 0.0001, 1e20, 1.0),
              u"3.14 1.500000e+03 0.0001 1E+20 0x1p+0");
    EXPECT_EQ(w(u"%Lf", static_cast<long double>(2.5)), u"2.500000");
    EXPECT_EQ(w(u"%*d|%-*d|%.*f", 4, 1, 3, 2, 1, 0.25), u"   1|2  |0.2");
    EXPECT_EQ(w(u"%*d|", -4, 1), u"1   |");
    EXPECT_EQ(w(u"%p", static_cast<void*>(nullptr)), u"(nil)");
    EXPECT_EQ(w(u"100%% %5%|%n|%y|%5", static_cast<int*>(nullptr)), u"100% %||%y|%5");
}

TEST(XoFormat, TextArguments) {
    // Program convention: %s narrow, %S wide, %c byte, %C wide unit.
    EXPECT_EQ(w(u"%s|%S|%ls|%hs|%ws", "caf\xC3\xA9", u"wide", u"l", "h", u"w"),
              u"caf\u00E9|wide|l|h|w");
    EXPECT_EQ(w(u"%c%C%lc%hc", 'a', u'\u20AC', u'b', 'c'), u"a\u20ACbc");
    // Only the letter right behind '%' is exchanged: with a width or precision in
    // between, s keeps the wide meaning; h and l say it explicitly.
    EXPECT_EQ(w(u"[%5s][%-4S][%.2hs][%6.3ls]", u"ab", "cd", "xyz", u"uvwxyz"),
              u"[   ab][cd  ][xy][   uvw]");
    EXPECT_EQ(w(u"[%s][%S][%.3s]", static_cast<char*>(nullptr), static_cast<char16_t*>(nullptr),
                static_cast<char*>(nullptr)),
              u"[(null)][(null)][]");
    EXPECT_EQ(w(u"%s", "a\xFF"
                       "b\xE2\x82"),
              u"a\xFFFD"
              u"b\xFFFD\xFFFD");                      // invalid bytes
    EXPECT_EQ(w(u"%.1hs|", "\xC3\xA9z"), u"\u00E9|"); // precision in units
}

TEST(XoFormat, BoundsAndFit) {
    EXPECT_EQ(wide(5, u"abcd"), std::make_pair(4, std::u16string(u"abcd")));
    EXPECT_EQ(wide(5, u"abcde"), std::make_pair(-1, std::u16string(u"abcd"))); // exactly size
    EXPECT_EQ(wide(5, u"%d", 123456).first, -1);
    EXPECT_EQ(wide(5, u"%s", "longer text").second, u"long");

    // Huge widths and precisions are counted, never written past the buffer.
    std::pair<int, std::u16string> huge[] = {
        wide(64, u"%2000000000d", 1),       wide(64, u"%2000000000hs", "x"),
        wide(64, u"%-2000000000ls|", u"x"), wide(64, u"%.2000000000f", 1.0),
        wide(64, u"%*hs", 2000000000, "x"),
    };
    for (auto& r : huge) {
        EXPECT_EQ(r.first, -1);
        EXPECT_LE(r.second.size(), 63u); // terminated inside the buffer
    }
    // A number longer than the local buffer that still fits.
    auto big = wide(1024, u"%700d|", 5);
    EXPECT_EQ(big.first, 701);
    EXPECT_EQ(big.second.substr(694), u"     5|");

    EXPECT_EQ(wide(1, u"").first, 0);
    EXPECT_EQ(wide(1, u"x").first, -1);
}

TEST(XoFormat, NarrowVariant) {
    EXPECT_EQ(narrow("%s|%S|%c|%C|%d", "caf\xC3\xA9", u"\u20AC", 'x', u'\u00E9', 7),
              "caf\xC3\xA9|\xE2\x82\xAC|x|\xC3\xA9|7");
    EXPECT_EQ(narrow("%S", u"\xD83D\xDE00"), "\xED\xA0\xBD\xED\xB8\x80"); // unit by unit
    EXPECT_EQ(narrow("[%.4S]", u"a\u20AC\u20AC"), "[a\xE2\x82\xAC]");     // no partial unit
    EXPECT_EQ(narrow("[%-6S]", u"\u00E9"), "[\xC3\xA9    ]");
    char small[4];
    EXPECT_EQ(xoFormatUtf8(small, sizeof small, "%s", "abcd"), -1);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(xoFormatUtf8(small, sizeof small, "%s", "abc"), 3);
}

} // namespace
