/*
 * Checks the pattern entry from parsing through matching to searching, mostly with tables of
 * patterns and expected outcomes. The helpers build local times and turn lists and times into
 * text, so that expectations read like the patterns and failures show dates. Fixed cases pin exact
 * search results, and a separate test compares both searches with a scan built on matches(), so
 * that scan is only as good as the matching tests before it. The last test covers the 64-bit
 * forms.
 */
#include "runtime/XoCronEntry.h"

#include "runtime/XoTimeValue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

using zym::util::XoTimeValue;

namespace {

// Local time; month 1-12. Dates stay away from daylight-saving changes.
double local(int y, int mo, int d, int h, int mi, int s = 0) {
    // The constructor takes months from 0, so January, given as 1, is passed as 0.
    return XoTimeValue(y, static_cast<short>(mo - 1), static_cast<short>(d), static_cast<short>(h),
                       static_cast<short>(mi), static_cast<short>(s))
        .seconds();
}

std::string text(double t) {
    return XoTimeValue(t).format(u"%Y-%m-%d %H:%M:%S").toUtf8().c_str();
}

std::string fieldText(const XoCronEntry& e, int index) {
    const std::vector<int16_t>* list = e.getField(index);
    // An absent field is null as well, which is why the short pattern "* * *" is expected to print
    // five stars.
    if (!list) return "*";
    std::string s;
    for (int16_t v : *list) {
        if (!s.empty()) s += ',';
        s += std::to_string(v);
    }
    return s;
}

// Rounds down to a multiple of 60 seconds since 1970. This is also the start of the local minute
// wherever the offset from UTC is a whole number of minutes.
double floorMinute(double t) {
    return std::floor(t / 60.0) * 60.0;
}

} // namespace

// The rows fix how odd input is read as well as plain lists. Values outside a range move to its
// nearer end, so "75 25 40 13 *" becomes 59, 23, 31, 12, and a day or month of 0 becomes 1. Fields
// after the fifth do not affect validity.
TEST(XoCronEntryTest, ParsesFieldsAndValidates) {
    struct Case {
        const char* pattern;
        bool valid;
        const char* fields; // the five fields, "|" between them
    };
    const Case cases[] = {
        {"0 3 * * *", true, "0|3|*|*|*"},
        {"1,5-7 * * * *", true, "1,5,6,7|*|*|*|*"},
        {"30-30 * * * *", true, "30,30|*|*|*|*"},
        {"5-3 * * * *", true, "5,3|*|*|*|*"},
        {"1-2-3 * * * *", true, "1,2,3|*|*|*|*"},
        {"75 25 40 13 *", true, "59|23|31|12|*"},
        {"1 1 * * 9", true, "1|1|*|*|6"},
        {"0 0 0 0 *", true, "0|0|1|1|*"},
        {"*/5 * * * *", true, "0,5|*|*|*|*"},
        {"a * * * *", true, "0|*|*|*|*"},
        {"99999 * * * *", true, "59|*|*|*|*"},
        {" \t*  *\t* * *  ", true, "*|*|*|*|*"},
        {"0 0 * * * 7 8 9", true, "0|0|*|*|*"},
        {"0 0 1 * 1", false, "0|0|1|*|1"},
        {"* * *", false, "*|*|*|*|*"},
        {"", false, "*|*|*|*|*"},
    };
    for (const Case& c : cases) {
        XoCronEntry e{XoString(c.pattern)};
        EXPECT_EQ(e.isValid(), c.valid) << c.pattern;
        std::string got;
        for (int f = 0; f < 5; ++f)
            got += (f ? "|" : "") + fieldText(e, f);
        EXPECT_EQ(got, c.fields) << c.pattern;
    }

    // A copy must parse to the same lists, and assignment must replace the validity too, here from
    // valid to invalid.
    XoCronEntry original{XoString("0 3 * * *")};
    XoCronEntry copy(original);
    EXPECT_TRUE(copy.isValid());
    EXPECT_EQ(fieldText(copy, XoCronEntry::kHour), "3");
    copy = XoCronEntry{XoString("0 0 1 * 1")};
    EXPECT_FALSE(copy.isValid());
}

// The first two rows show that 3:00:45 still matches "0 3 * * *" while 3:01:00 does not, since
// only whole minutes count. The last row keeps matching independent of validity.
TEST(XoCronEntryTest, MatchesLocalTime) {
    struct Case {
        const char* pattern;
        double t;
        bool expected;
    };
    const Case cases[] = {
        {"0 3 * * *", local(2024, 1, 15, 3, 0, 45), true},
        {"0 3 * * *", local(2024, 1, 15, 3, 1, 0), false},
        {"0 3 * * *", local(2024, 1, 15, 4, 0, 0), false},
        {"* * 15 1 *", local(2024, 1, 15, 12, 34), true},
        {"* * 15 2 *", local(2024, 1, 15, 12, 34), false},
        {"* * * * 1", local(2024, 1, 15, 12, 34), true}, // a Monday
        {"* * * * 0,6", local(2024, 1, 15, 12, 34), false},
        {"0 0 1 * 1", local(2024, 1, 1, 0, 0), true}, // invalid, matched all the same
    };
    for (const Case& c : cases) {
        XoCronEntry e{XoString(c.pattern)};
        EXPECT_EQ(e.matches(c.t), c.expected) << c.pattern << " at " << text(c.t);
        // The times in the table are whole seconds, so the cast loses nothing before the scaling
        // to 100-ns units.
        EXPECT_EQ(e.matches100ns(static_cast<int64_t>(c.t) * 10000000), c.expected) << c.pattern;
    }
}

// Rows whose from already matches expect a different time, because the start itself is never a
// result: "30 * * * *" from 10:30 gives 11:30 forwards and 9:30 backwards. Dates that never occur,
// such as 31 February, must end in failure, as must invalid patterns.
TEST(XoCronEntryTest, SearchesNextAndPreviousTime) {
    struct Case {
        const char* pattern;
        bool next;
        double from;
        double expected; // 0: no such time
    };
    const Case cases[] = {
        {"0 3 * * *", true, local(2024, 1, 15, 2, 59, 10), local(2024, 1, 15, 3, 0)},
        {"30 * * * *", true, local(2024, 1, 15, 10, 0, 30), local(2024, 1, 15, 10, 30)},
        {"30 * * * *", true, local(2024, 1, 15, 10, 30), local(2024, 1, 15, 11, 30)},
        {"0,30 * * * *", true, local(2024, 1, 15, 10, 0), local(2024, 1, 15, 10, 30)},
        {"* * * * *", true, local(2024, 1, 15, 10, 0, 30), local(2024, 1, 15, 10, 1, 30)},
        {"0 8,20 * * *", true, local(2024, 1, 15, 8, 0), local(2024, 1, 15, 20, 0)},
        {"0 8 * * *", true, local(2024, 1, 15, 8, 0), local(2024, 1, 16, 8, 0)},
        {"0 0 1 * *", true, local(2024, 1, 15, 10, 0), local(2024, 2, 1, 0, 0)},
        {"0 12 * * 0", true, local(2024, 1, 15, 10, 0), local(2024, 1, 21, 12, 0)},
        {"0 0 29 2 *", true, local(2024, 3, 1, 0, 0), local(2028, 2, 29, 0, 0)},
        {"0 0 31 2 *", true, local(2024, 1, 15, 10, 0), 0},
        {"0 0 30 2 *", true, local(2024, 1, 15, 10, 0), 0},
        {"0 0 31 4,6,9,11 *", true, local(2024, 1, 15, 10, 0), 0},
        {"0 0 1 * 1", true, local(2024, 1, 15, 10, 0), 0},
        {"0,30 * * * *", false, local(2024, 1, 15, 10, 30), local(2024, 1, 15, 10, 0)},
        {"30 * * * *", false, local(2024, 1, 15, 10, 30), local(2024, 1, 15, 9, 30)},
        {"* * * * *", false, local(2024, 1, 15, 10, 0, 30), local(2024, 1, 15, 9, 59, 30)},
        {"0 8,20 * * *", false, local(2024, 1, 15, 20, 0), local(2024, 1, 15, 8, 0)},
        {"0,45 8 * * *", false, local(2024, 1, 15, 10, 30), local(2024, 1, 15, 8, 45)},
        {"0 8,20 5 * *", false, local(2024, 1, 7, 10, 0), local(2024, 1, 5, 20, 0)},
        {"0 0 1 * *", false, local(2024, 1, 15, 10, 0), local(2024, 1, 1, 0, 0)},
        {"0 0 31 2 *", false, local(2024, 1, 15, 10, 0), 0},
        {"* * *", false, local(2024, 1, 15, 10, 0), 0},
    };
    for (const Case& c : cases) {
        XoCronEntry e{XoString(c.pattern)};
        // A value no row expects, so that a failed search that wrote to out would be noticed.
        const double untouched = -1;
        double out = untouched;
        const auto started = std::chrono::steady_clock::now();
        const bool found = c.next ? e.getNextTime(c.from, out) : e.getPreviousTime(c.from, out);
        const auto took = std::chrono::steady_clock::now() - started;
        const std::string what = std::string(c.pattern) + (c.next ? " after " : " before ") +
                                 text(c.from) + " gave " + text(out);
        // Bounds the running time, which matters most for impossible dates, where the search runs
        // on until its distance limit.
        EXPECT_LT(took, std::chrono::seconds(2)) << what;
        if (c.expected == 0) {
            EXPECT_FALSE(found) << what;
            EXPECT_EQ(out, untouched) << what;
        } else {
            EXPECT_TRUE(found) << what;
            EXPECT_EQ(out, c.expected) << what << ", expected " << text(c.expected);
        }
    }
}

// The searches agree with a plain minute-by-minute scan: the result lies in the
// first matching minute after (or the last one before) the minute of from.
TEST(XoCronEntryTest, SearchesAgreeWithScan) {
    const char* patterns[] = {"0,30 * * * *", "15 8,20 * * *", "* 3 * * *",  "5-7 * * * *",
                              "59 23 * * *",  "0 12 * * 1-5",  "30 * * * 6", "* * * * *",
                              "0 0 * * 0",    "10 * 16 * *",   "45 9 * 1 *"};
    const double froms[] = {local(2024, 1, 15, 0, 0),       local(2024, 1, 15, 2, 59, 59),
                            local(2024, 1, 15, 8, 15, 20),  local(2024, 1, 15, 20, 15),
                            local(2024, 1, 15, 23, 59, 30), local(2024, 1, 20, 12, 0)};
    // In minutes, 35 days or 50,400 steps. The longest gap among the patterns lies between the
    // 16th of one month and the next, at most 31 days, so the scan finds a match in both
    // directions.
    const int limit = 35 * 24 * 60;
    for (const char* pattern : patterns) {
        XoCronEntry e{XoString(pattern)};
        for (double from : froms) {
            double scanNext = 0, scanPrevious = 0;
            // Zero means not found yet, so the loop stops at the first, and therefore nearest,
            // matching minute.
            for (int i = 1; i <= limit && scanNext == 0; ++i)
                if (e.matches(floorMinute(from) + 60.0 * i))
                    scanNext = floorMinute(from) + 60.0 * i;
            for (int i = 1; i <= limit && scanPrevious == 0; ++i)
                if (e.matches(floorMinute(from) - 60.0 * i))
                    scanPrevious = floorMinute(from) - 60.0 * i;
            ASSERT_NE(scanNext, 0) << pattern;
            ASSERT_NE(scanPrevious, 0) << pattern;

            double next = 0, previous = 0;
            ASSERT_TRUE(e.getNextTime(from, next)) << pattern << " after " << text(from);
            ASSERT_TRUE(e.getPreviousTime(from, previous)) << pattern << " before " << text(from);
            // Only the minutes are compared, because a search may keep or set seconds when the
            // minute is unrestricted: "* * * * *" from 23:59:30 gives 00:00:30, while the scan
            // gives 00:00:00.
            EXPECT_EQ(floorMinute(next), scanNext)
                << pattern << " after " << text(from) << " gave " << text(next);
            EXPECT_EQ(floorMinute(previous), scanPrevious)
                << pattern << " before " << text(from) << " gave " << text(previous);
        }
    }
}

TEST(XoCronEntryTest, HundredNanosecondForms) {
    XoCronEntry e{XoString("30 * * * *")};
    const int64_t from = static_cast<int64_t>(local(2024, 1, 15, 10, 0, 30)) * 10000000;
    int64_t out = 0;
    ASSERT_TRUE(e.getNextTime100ns(from, out));
    EXPECT_EQ(out, static_cast<int64_t>(local(2024, 1, 15, 10, 30)) * 10000000);
    // Here out still holds the result of the forward search, which a successful call overwrites.
    ASSERT_TRUE(e.getPreviousTime100ns(from, out));
    EXPECT_EQ(out, static_cast<int64_t>(local(2024, 1, 15, 9, 30)) * 10000000);

    // A failed search stores the converted value back.
    XoCronEntry never{XoString("0 0 31 2 *")};
    // This is 1,234,567 whole seconds, which a double holds exactly, so the conversion there and
    // back returns the same number.
    out = 12345670000000;
    EXPECT_FALSE(never.getNextTime100ns(from, out));
    EXPECT_EQ(out, 12345670000000);
}
