/*
 * Checks the clock functions and the three time types, mostly by running tables of input and
 * expected result through one loop each. Expected local times are built by local() from calendar
 * fields, so those cases follow whatever zone the machine uses. Cases with absolute numbers or
 * fixed text either ask for UTC or install a ZoneGuard first, which swaps the process-wide TZ
 * variable and puts it back on scope exit. Text results pass through utf8() so they can be
 * compared with plain literals.
 */
#include "runtime/XoTimeValue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

using zym::util::XoPreciseTime;
using zym::util::XoTimeFields;
using zym::util::XoTimeSpan;
using zym::util::XoTimeValue;
using zym::util::XoTimeValueError;

namespace {

// The std::string is built from the pointer before the temporary UTF-8 buffer dies, so the caller
// owns its copy.
std::string utf8(const XoString& s) {
    return s.toUtf8().c_str();
}

// Months are 0-11 here as in the constructor, so 11 is December. The result is seconds since 1970
// and depends on the zone in force at the call.
double local(int year, short month, short day, short hour, short minute, short second) {
    return XoTimeValue(year, month, day, hour, minute, second).seconds();
}

// Runs a test body under a fixed time zone and restores the previous one.
class ZoneGuard {
public:
    // The old value is copied before setenv runs, because the pointer from getenv may become
    // invalid once the variable changes. tzset then makes the C library read the new zone.
    explicit ZoneGuard(const char* zone) {
        const char* old = std::getenv("TZ");
        hadZone = old != nullptr;
        if (old) previous = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneGuard() {
        if (hadZone)
            setenv("TZ", previous.c_str(), 1);
        else
            unsetenv("TZ");
        // Without this call the C library could go on using the test's zone after TZ has been
        // restored.
        tzset();
    }

private:
    // Kept apart from previous because a TZ that is set but empty is not the same as an unset one;
    // only the latter is removed again.
    bool hadZone = false;
    std::string previous;
};

// A POSIX rule string, so no zone database is needed. The sign is reversed: CET-1 means UTC+1.
// Summer time runs from the last Sunday in March at 02:00 (the default hour) to the last Sunday in
// October at 03:00.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

} // namespace

// ---- clocks ----

TEST(XoClock, WallClockAndTicks) {
    // 1601 to 1970 is 11644473600 seconds, times 10000000 units per second. The next line adds
    // 15000000 units, which is 1.5 seconds.
    EXPECT_EQ(xoSecondsFromFileTime(116444736000000000ull), 0.0);
    EXPECT_EQ(xoSecondsFromFileTime(116444736000000000ull + 15000000), 1.5);

    const double system =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The two clocks are read one after the other, so the tolerance absorbs the delay between the
    // reads.
    EXPECT_NEAR(xoNow(), system, 2.0);

    // The three inputs surround the 31-bit mask: the largest value that passes unchanged, then
    // 2^31, whose only set bit is cut off, then a value above 32 bits that keeps just its low 5.
    EXPECT_EQ(xoTickCountOf(2147483647ull), 2147483647u);
    EXPECT_EQ(xoTickCountOf(2147483648ull), 0u);
    EXPECT_EQ(xoTickCountOf(0x100000005ull), 5u);
    const uint64_t a = xoTickCount64();
    const uint64_t b = xoTickCount64();
    // Equality is allowed because both reads can fall within the same millisecond.
    EXPECT_LE(a, b);
    EXPECT_LE(xoTickCount(), 0x7FFFFFFFu);
}

TEST(XoClock, TimeZoneOffsetCountsDaylightSavingTwice) {
    {
        ZoneGuard zone("UTC0");
        EXPECT_EQ(xoTimeZoneOffset(), 0);
    }
    // The UTC guard above lives in its own block, so it has already restored TZ when this one
    // saves it.
    ZoneGuard zone(kCentralEurope);
    std::time_t now = std::time(nullptr);
    std::tm fields{};
    localtime_r(&now, &fields);
    // The expected offset depends on the day the test runs, so the daylight-saving flag is taken
    // from localtime_r under the same zone.
    EXPECT_EQ(xoTimeZoneOffset(), fields.tm_isdst > 0 ? -7200 : -3600);
}

// ---- XoTimeValue ----

TEST(XoTimeValue, AddUsesTheUnit) {
    struct Case {
        int unit;
        int count;
        double delta;
    };
    // Units 5 and -1 lie outside the enum and must leave the value alone. 100000 days is
    // 8640000000 seconds, more than a 32-bit int holds, so the product has to be formed in a wider
    // type.
    const Case cases[] = {{0, -1, -86400}, {1, 2, 7200}, {2, 3, 180},        {3, 7, 7},
                          {5, 10, 0},      {-1, 1, 0},   {0, 100000, 8.64e9}};
    for (const Case& c : cases) {
        XoTimeValue t(1000.0);
        t.add(c.unit, c.count);
        EXPECT_EQ(t.seconds(), 1000.0 + c.delta) << "unit " << c.unit;
    }
}

TEST(XoTimeValue, ArithmeticAndComparison) {
    XoTimeValue a(100.5);
    XoTimeValue b = a + 10;
    EXPECT_EQ(b.diff(a), 10.0);
    EXPECT_EQ((b - 10).seconds(), 100.5);
    b -= 0.5;
    EXPECT_EQ(b.seconds(), 110.0);
    EXPECT_TRUE(a < b && b > a && b >= a && a != b);
    EXPECT_TRUE(a.isNotAfter(a) && a.isNotAfter(b) && !b.isNotAfter(a));

    struct Case {
        double seconds;
        short ms;
    };
    // The sign follows the value, so -1.25 gives -250. 1e300 has no fraction, and NAN must yield 0
    // instead of reaching an undefined conversion to short.
    const Case cases[] = {{1.25, 250}, {-1.25, -250}, {0, 0}, {1e300, 0}, {NAN, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(XoTimeValue(c.seconds).getMilliseconds(), c.ms);
}

TEST(XoTimeValue, UtcFieldsAcrossTheSystemRange) {
    struct Case {
        double seconds;
        const char* text; // "%Y-%m-%d %H:%M:%S %a"
    };
    // The rows sit on both sides of the range 0 to 2147483647, where shifting by four-year periods
    // begins: -1 and 2147483648 are the first whole seconds outside it. The .75 row shows that the
    // fraction is dropped.
    const Case cases[] = {
        {0, "1970-01-01 00:00:00 Thu"},
        {-1, "1969-12-31 23:59:59 Wed"},
        {-31536000, "1969-01-01 00:00:00 Wed"},
        {2147483647, "2038-01-19 03:14:07 Tue"},
        {2147483648.0, "2038-01-19 03:14:08 Tue"},
        {2538907200.0, "2050-06-15 12:00:00 Wed"},
        {1797501600.75, "2026-12-17 10:00:00 Thu"},
        {4102444800.0, "2100-01-01 00:00:00 Fri"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8(XoTimeValue(c.seconds).format(u"%Y-%m-%d %H:%M:%S %a", true)), c.text)
            << c.seconds;

    // Far from the system range the shift keeps the week day right.
    XoTimeFields f;
    // One period is 1461 days, or 208 weeks and 5 days, so every shift moves the weekday. The way
    // to 2200 also crosses 2100 and 2200, and the way to 1800 crosses 1900, century years without
    // a leap day.
    ASSERT_TRUE(XoTimeValue(7274016000.0).toUtcFields(f)); // 2200-07-04, a Friday
    EXPECT_EQ(f.tm_wday, 5);
    ASSERT_TRUE(XoTimeValue(-5359564800.0).toUtcFields(f)); // 1800-03-01, a Saturday
    EXPECT_EQ(f.tm_wday, 6);
}

TEST(XoTimeValue, LocalFieldsAndRefusedValues) {
    const XoTimeValue t(local(2026, 11, 17, 10, 5, 9));
    EXPECT_EQ(t.getYear(), 2026);
    EXPECT_EQ(t.getMonth(), 11);
    EXPECT_EQ(t.getDay(), 17);
    EXPECT_EQ(t.getHour(), 10);
    EXPECT_EQ(t.getMinute(), 5);
    EXPECT_EQ(t.getSecond(), 9);
    EXPECT_EQ(t.getWeekday(), 4);
    // 2050 is past 2147483647 seconds, so both building the value and reading it back need the
    // shift.
    EXPECT_EQ(XoTimeValue(local(2050, 6, 1, 0, 0, 0)).getYear(), 2050);

    XoTimeFields shared;
    XoTimeFields* own = t.localFields(&shared);
    EXPECT_EQ(own, &shared);
    EXPECT_EQ(own->tm_mday, 17);
    // With null the fields go to the process-wide record, so the returned pointer must differ from
    // the caller's.
    EXPECT_NE(t.localFields(nullptr), &shared);

    // None of these has a calendar date. Each field then reads -1, and getYear adds 1900 to it,
    // giving 1899.
    for (double bad : {double(NAN), double(INFINITY), 1e300, -1e300}) {
        const XoTimeValue v(bad);
        EXPECT_EQ(v.getYear(), 1899);
        EXPECT_EQ(v.getDay(), -1);
        EXPECT_EQ(v.getWeekday(), -1);
        EXPECT_TRUE(v.format(u"%Y").isEmpty());
    }
}

TEST(XoTimeValue, ConstructionFromFieldsShiftsByFourYears) {
    // Four years starting with leap year 2036 hold 1461 days, which is 126230400 seconds. 2036
    // still fits the system range while 2040 does not; in the next line both years lie before
    // 1970.
    EXPECT_EQ(local(2040, 0, 1, 0, 0, 0), local(2036, 0, 1, 0, 0, 0) + 126230400);
    EXPECT_EQ(local(1960, 0, 1, 0, 0, 0), local(1964, 0, 1, 0, 0, 0) - 126230400);
    // out-of-range fields are normalised
    EXPECT_EQ(local(2026, 0, 32, 0, 0, 0), local(2026, 1, 1, 0, 0, 0));
}

TEST(XoTimeValue, SetFieldChangesOneLocalField) {
    struct Case {
        int field;
        int value;
        double expected;
    };
    // Month 2 is March, which has 31 days, so setting day 32 below gives 1 April. Field numbers 1
    // and 9 name no field and must leave the start value.
    const double start = local(2026, 2, 10, 10, 20, 30);
    const Case cases[] = {
        {0, 32, local(2026, 3, 1, 10, 20, 30)},
        {0, 5, local(2026, 2, 5, 10, 20, 30)},
        {2, 5, local(2026, 2, 10, 10, 5, 30)},
        {3, 59, local(2026, 2, 10, 10, 20, 59)},
        {4, 23, local(2026, 2, 10, 23, 20, 30)},
        {1, 7, start},
        {9, 7, start},
    };
    for (const Case& c : cases) {
        XoTimeValue t(start);
        t.setField(c.field, c.value);
        EXPECT_EQ(t.seconds(), c.expected) << "field " << c.field;
    }
    XoTimeValue bad(NAN);
    bad.setField(0, 1);
    // NaN never equals itself, so an unchanged value can only be shown with isnan.
    EXPECT_TRUE(std::isnan(bad.seconds()));
}

TEST(XoTimeValue, FormatUsesTheStandardDirectives) {
    EXPECT_EQ(utf8(XoTimeValue(0.0).format(nullptr, true)), "Thu Jan  1 00:00:00 1970");
    EXPECT_EQ(utf8(XoTimeValue(0.0).format(u"%d.%m.%Y \u00E9", true)), "01.01.1970 \xC3\xA9");
    // 600 units exceed the limit of 511 and give an empty string, not a cut one; the 511-unit
    // pattern below is the longest that still comes back whole.
    std::u16string big(600, u'x');
    EXPECT_TRUE(XoTimeValue(0.0).format(big.c_str(), true).isEmpty());
    std::u16string fits(511, u'x');
    EXPECT_EQ(XoTimeValue(0.0).format(fits.c_str(), true).length(), 511);
}

TEST(XoTimeValue, ParseReadsDayMonthYearAndTime) {
    struct Case {
        const char16_t* text;
        double expected;
    };
    // Seconds may be left out only when a space follows the minute: "08:12 GMT" parses, while
    // "08:12" at the end of the text gives 0. GMT itself is not applied, since the expected values
    // are local times.
    const Case cases[] = {
        {u"Tue, 15-Nov-1994 08:12:31 GMT", local(1994, 10, 15, 8, 12, 31)},
        {u"15-Nov-1994 08:12 GMT", local(1994, 10, 15, 8, 12, 0)},
        {u"15-Nov-1994 08:12", 0},
        {u"17-dec-2026 10:00:00", local(2026, 11, 17, 10, 0, 0)},
        {u"15-Foo-1994 08:12:00", local(1994, 0, 15, 8, 12, 0)},
        {u"15-Nov-1960 08:12:00", local(1970, 10, 15, 8, 12, 0)},
        {u"15 Nov 1994 08:12:00", 0},
        {u"15-Nov 08:12:00", 0},
        {u"15-Nov-1994 0812", 0},
        {u"nothing", 0},
        {u"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(XoTimeValue::parse(XoString(c.text)).seconds(), c.expected)
            << utf8(XoString(c.text));
}

TEST(XoTimeValue, MonthNames) {
    EXPECT_EQ(XoTimeValue::monthFromName(XoString(u"dec")), 11);
    EXPECT_EQ(XoTimeValue::monthFromName(XoString(u"JAN")), 0);
    // The full name does not count as an abbreviation. The 0 it returns equals January, so callers
    // cannot tell the two apart.
    EXPECT_EQ(XoTimeValue::monthFromName(XoString(u"December")), 0);

    struct Case {
        const char* text;
        int month;
        int consumed; // characters behind the month (or the whole text)
    };
    // In "12 jan" the digits and the space are skipped, then "jan" fails the exact-case
    // comparison, yet the position still moves behind it to 6. "Ja" ends before three characters,
    // so the position stops at the end of the text.
    const Case cases[] = {
        {"  Nov 1994", 10, 5}, {"-Dec-", 11, 4}, {"12 jan", 0, 6},
        {"Ja", 0, 2},          {"", 0, 0},       {"1 2 3", 0, 5},
    };
    for (const Case& c : cases) {
        const char* position = nullptr;
        EXPECT_EQ(XoTimeValue::monthFromAbbreviation(c.text, &position), c.month) << c.text;
        EXPECT_EQ(position - c.text, c.consumed) << c.text;
    }
    EXPECT_EQ(XoTimeValue::monthFromAbbreviation(nullptr, nullptr), 0);
}

TEST(XoTimeValue, FromHttpDateReadsEveryForm) {
    const double y1994 = local(1994, 10, 6, 8, 49, 37);
    struct Case {
        const char* text;
        double expected;
    };
    // Forms that name the same moment share one expected value. The year 94 is taken literally and
    // so falls before 1970; 34668 is one past kLastHttpYear (1900 + 32767). An unknown month name
    // becomes January, but the numeric month 13 is refused. The twenty-digit number is held at the
    // largest 64-bit value instead of wrapping.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", y1994},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", y1994},
        {"Sun Nov  6 08:49:37 1994", y1994},
        {"  Nov  6 08:49:37 1994 later", y1994},
        {"1994-11-06T08:49:37.000Z", y1994},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 0},
        // every year from 1970 on, this decade included
        {"Thu, 17 Dec 2026 10:00:00 GMT", local(2026, 11, 17, 10, 0, 0)},
        {"Fri, 01 Jan 2021 00:00:00 GMT", local(2021, 0, 1, 0, 0, 0)},
        {"Mon, 12-Feb-2029 23:59:59 GMT", local(2029, 1, 12, 23, 59, 59)},
        {"2031-07-01T12:30:45+02:00", local(2031, 6, 1, 12, 30, 45)},
        {"Fri, 31 Dec 9999 23:59:59 GMT", local(9999, 11, 31, 23, 59, 59)},
        {"Thu, 01 Jan 1970 00:00:00 GMT", local(1970, 0, 1, 0, 0, 0)},
        {"Wed, 31 Dec 1969 23:59:59 GMT", 0},
        {"Thu, 01 Jan 34668 00:00:00 GMT", 0},
        // fields out of range, a month name not known (January), too short
        {"Thu, 17 Dec 2026 24:00:00 GMT", 0},
        {"Thu, 17 Dec 2026 10:60:00 GMT", 0},
        {"Thu, 17 Dec 2026 10:00:60 GMT", 0},
        {"Thu, 32 Dec 2026 10:00:00 GMT", 0},
        {"Thu, 00 Dec 2026 10:00:00 GMT", 0},
        {"Thu, 17 Dex 2026 10:00:00 GMT", local(2026, 0, 17, 10, 0, 0)},
        {"2026-13-01T00:00:00.0Z", 0},
        {"Thu, 17 Dec", 0},
        {"Thu, 17-De", 0},
        {"Thu,", 0},
        {"x", 0},
        {"", 0},
        {"3600", 3600},
        {"99999999999999999999", static_cast<double>(INT64_MAX)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(XoTimeValue::fromHttpDate(c.text), c.expected) << c.text;
    EXPECT_EQ(XoTimeValue::fromHttpDate(nullptr), 0);
    EXPECT_NEAR(XoTimeValue::fromHttpDate("3600", true), std::floor(xoNow()) + 3600, 2.0);
}

TEST(XoTimeValue, HttpDatesAreReadAsLocalTime) {
    ZoneGuard zone(kCentralEurope);
    // Read as UTC this would be 784111777; as CET it is 3600 less. The July date below is 7200
    // less than its UTC reading because CEST is in force.
    EXPECT_EQ(XoTimeValue::fromHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784108177.0);
    EXPECT_EQ(XoTimeValue::fromHttpDate("Thu, 17 Dec 2026 10:00:00 GMT"), 1797498000.0);
    EXPECT_EQ(XoTimeValue::fromHttpDate("Wed, 01 Jul 2026 12:00:00 GMT"), 1782900000.0);
    EXPECT_EQ(utf8(XoTimeValue(1782900000.0).format(u"%H:%M %Z")), "12:00 CEST");
}

TEST(XoTimeValue, SetFieldKeepsTheClockAcrossDaylightSaving) {
    ZoneGuard zone(kCentralEurope);
    XoTimeValue t(2026, 2, 10, 10, 20, 30);
    // Day 32 of March is 1 April, past the change on 29 March. The clock must still show 10:20:30
    // although the zone moves from UTC+1 to UTC+2.
    t.setField(XoTimeValue::kDayOfMonth, 32);
    EXPECT_EQ(utf8(t.format(u"%Y-%m-%d %H:%M:%S %Z")), "2026-04-01 10:20:30 CEST");
    // The sum is 208, counted from the start of April: the lengths of April to September plus 25.
    // That Sunday is the day summer time ends, at 03:00, so 10:20:30 is already CET.
    t.setField(XoTimeValue::kDayOfMonth, 25 + 30 + 31 + 30 + 31 + 31 + 30); // 25 October
    EXPECT_EQ(utf8(t.format(u"%Y-%m-%d %H:%M:%S %Z")), "2026-10-25 10:20:30 CET");
}

// ---- XoTimeSpan ----

TEST(XoTimeSpan, PartsAndFormat) {
    struct Case {
        double seconds;
        const char16_t* pattern;
        const char* text;
    };
    // Days are rounded down, so -1 second is day -1 plus 23:59:59. An unknown directive and a lone
    // final % produce nothing. Adding a day to -1e-17 rounds to exactly 86400, which must not show
    // up as hour 24.
    const Case cases[] = {
        {90061, nullptr, "1d:01h:01m:01s"},
        {-1, nullptr, "-1d:23h:59m:59s"},
        {0, nullptr, "0d:00h:00m:00s"},
        {3661, u"%H:%M %% %Q end%", "01:01 %  end"},
        {86400 * 400.0 + 59.9, u"%D/%S", "400/59"},
        {-1e-17, u"%H:%M:%S", "23:59:59"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8(XoTimeSpan(c.seconds).format(c.pattern)), c.text);

    const XoTimeSpan s(1, 1, 1, 1);
    EXPECT_EQ(s.seconds(), 90061);
    EXPECT_EQ(s.totalHours(), 25);
    EXPECT_EQ(s.totalMinutes(), 1501);
    // Rounds down: truncation toward zero would give 0.
    EXPECT_EQ(XoTimeSpan(-1).totalMinutes(), -1);
    EXPECT_TRUE(s > XoTimeSpan(90060) && (s - 1) == XoTimeSpan(90060));
}

// ---- XoPreciseTime ----

TEST(XoPreciseTime, DurationFormat) {
    struct Case {
        int64_t value;
        const char16_t* pattern;
        const char* text;
    };
    // 12345678 units are 1.2345678 seconds: 234 ms, then 567 µs, then 800 ns. In the negative row
    // the sign uses up one of the nine digits. INT64_MAX times 100 overflows 64 bits, so the
    // fraction 4775807 has to be split off before it is scaled to 477580700.
    const Case cases[] = {
        {10000, u"%S.%N", "00.001000000"},
        {900610000000, nullptr, "1d:01h:01m:01s"},
        {12345678, u"%m %u %U %n", "234 567 234567 800"},
        {12345678, u"%D%%%q%", "0%"},
        {-10000, u"%S.%N", "00.-01000000"},
        {INT64_MAX, u"%N", "477580700"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8(XoPreciseTime(c.value).format(c.pattern)), c.text);

    const XoPreciseTime t = XoPreciseTime::fromSeconds(90061);
    EXPECT_EQ(t.toSeconds(), 90061);
    EXPECT_EQ(t.toMinutes(), 1501);
    EXPECT_EQ(t.toHours(), 25);
    EXPECT_EQ(t.toDays(), 1);
    EXPECT_EQ(XoPreciseTime(7).toNanoseconds(), 700);
    // The count must be zero-extended; sign extension would turn it into -1.
    EXPECT_EQ(XoPreciseTime(uint32_t{0xFFFFFFFF}).count(), 0xFFFFFFFFll);
}

TEST(XoPreciseTime, SpecialValuesAndCalendarText) {
    struct Case {
        // Unsigned so that the bit patterns can be written directly; the loop casts them to the
        // signed count.
        uint64_t value;
        const char* text;
    };
    // Values with the top bits 101 (0xA... and 0xB...) are user values, whose low 61 bits are
    // signed, so all ones reads as -1. From 0xC000000000000000 up they are plain negative times.
    // Despite its label, ">2038" starts only at 2^32 seconds, so a moment in 2106 is still
    // formatted.
    const Case cases[] = {
        {0x8000000000000000ull, "-infinity"},
        {0x7FFFFFFFFFFFFFFFull, "+infinity"},
        {0x8000000000000001ull, "notATime"},
        {0x8000000000000002ull, "invalid"},
        {0x9FFFFFFFFFFFFFFFull, "invalid"},
        {0xA000000000000005ull, "userSpecial(5)"},
        {0xBFFFFFFFFFFFFFFFull, "userSpecial(-1)"},
        {0xFFFFFFFFFFFFFFFFull, "<1970"},
        {0xC000000000000000ull, "<1970"},
        {42949672960000000ull, ">2038"},
        {42949672959999999ull, "2106-02-07 06:28:15"},
        {0, "1970-01-01 00:00:00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            utf8(XoPreciseTime(static_cast<int64_t>(c.value)).toString(u"%Y-%m-%d %H:%M:%S", true)),
            c.text);
    EXPECT_EQ(utf8(XoPreciseTime(0).toString(nullptr, true)), "Thu Jan  1 00:00:00 1970");

    EXPECT_EQ(XoPreciseTime(static_cast<int64_t>(0xA000000000000005ull)).userValue(), 5);
    try {
        XoPreciseTime(0).userValue();
        // Reached only when userValue returns normally; the handler below then checks the exact
        // message.
        FAIL() << "no exception";
    } catch (const XoTimeValueError& e) {
        EXPECT_EQ(utf8(e.message), "not user value");
    }
}

TEST(XoPreciseTime, CalendarConversions) {
    XoTimeFields f{};
    // 1797501600 seconds times 10000000. The year field counts from 1900, hence 126.
    XoPreciseTime(17975016000000000).toUtcFields(f); // 2026-12-17 10:00:00
    EXPECT_EQ(f.tm_year, 126);
    EXPECT_EQ(f.tm_mon, 11);
    EXPECT_EQ(f.tm_hour, 10);
    EXPECT_EQ(XoPreciseTime::fromUtcFields(f).count(), 17975016000000000);

    XoPreciseTime(17975016000000000).toLocalFields(f);
    EXPECT_EQ(XoPreciseTime::fromLocalFields(f).count(), 17975016000000000);

    XoTimeFields huge{};
    // About 6.8e16 seconds would still fit 64 bits, but not once multiplied by 10000000 units, so
    // the conversion has to throw and not return a wrapped count.
    huge.tm_year = INT_MAX;
    huge.tm_mon = 11;
    huge.tm_mday = 31;
    try {
        XoPreciseTime::fromLocalFields(huge);
        FAIL() << "no exception";
    } catch (const XoTimeValueError& e) {
        EXPECT_EQ(utf8(e.message), "failed to convert from localtime");
    }
    EXPECT_THROW(XoPreciseTime::fromUtcFields(huge), XoTimeValueError);
}
