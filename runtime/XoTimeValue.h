#pragma once
#include "core/XoException.h"
#include "core/XoString.h"

#include <cstdint>
#include <ctime>

// ---- Clocks ----

// Current wall-clock time in seconds since 1970-01-01 00:00 UTC.
double xoNow();
// Seconds since 1970 of a file time (100-ns units since 1601-01-01 00:00 UTC).
double xoSecondsFromFileTime(uint64_t fileTime);
// Milliseconds of the monotonic clock.
uint64_t xoTickCount64();
// xoTickCount64 cut to 31 bits: wraps from 2147483647 to 0.
uint32_t xoTickCount();
inline uint32_t xoTickCountOf(uint64_t milliseconds) {
    return static_cast<uint32_t>(milliseconds & 0x7FFFFFFF);
}
// Seconds of UTC minus local time, 3600 less while daylight saving is in force (UTC+1
// gives -3600 in winter and -7200 in summer).
int32_t xoTimeZoneOffset();

namespace zym::util {

// Calendar fields: second, minute, hour, day of month, month 0-11, years since 1900, day of
// week (0 Sunday), day of year, daylight-saving flag.
using XoTimeFields = std::tm;

// A calendar conversion of XoPreciseTime was refused.
class XoTimeValueError : public XoException {
public:
    explicit XoTimeValueError(const XoString& message);
    explicit XoTimeValueError(const XoException& other);
    XoTimeValueError(const XoTimeValueError& other);
    XoTimeValueError& operator=(const XoTimeValueError& other) = default;
    ~XoTimeValueError() override;
};

// A point in time: seconds since 1970-01-01 00:00 UTC, fraction included. Calendar
// conversions hand the system only 0 to 2147483647 seconds and shift other values by
// whole periods of four years (126230400 seconds).
class XoTimeValue {
public:
    enum Unit { kDays = 0, kHours = 1, kMinutes = 2, kSeconds = 3 };
    enum Field { kDayOfMonth = 0, kMinute = 2, kSecond = 3, kHour = 4 };

    static constexpr double kFourYears = 126230400.0;
    // The years that fromHttpDate accepts: from 1970 to the last year that the local
    // calendar conversion can represent (years since 1900 as a 16-bit number).
    static constexpr int kFirstHttpYear = 1970;
    static constexpr int kLastHttpYear = 1900 + 32767;

    XoTimeValue(); // now
    XoTimeValue(double seconds) : value(seconds) {}
    // Local calendar fields; month 0-11. Out-of-range fields are normalised.
    XoTimeValue(int year, short month, short day, short hour, short minute, short second);

    double seconds() const { return value; }

    // Adds count days, hours, minutes or seconds; any other unit changes nothing.
    void add(int unit, int count);
    double diff(const XoTimeValue& other) const { return value - other.value; }

    XoTimeValue operator+(double s) const { return XoTimeValue(value + s); }
    XoTimeValue operator-(double s) const { return XoTimeValue(value - s); }
    XoTimeValue& operator+=(double s) {
        value += s;
        return *this;
    }
    XoTimeValue& operator-=(double s) {
        value -= s;
        return *this;
    }
    bool operator==(const XoTimeValue& o) const { return value == o.value; }
    bool operator!=(const XoTimeValue& o) const { return value != o.value; }
    bool operator<(const XoTimeValue& o) const { return value < o.value; }
    bool operator>(const XoTimeValue& o) const { return value > o.value; }
    bool operator>=(const XoTimeValue& o) const { return value >= o.value; }
    bool isNotAfter(const XoTimeValue& o) const { return value <= o.value; }

    // Milliseconds within the second (negative before 1970).
    short getMilliseconds() const;

    // False when the system cannot convert the value.
    bool toLocalFields(XoTimeFields& out) const;
    // One local calendar field, -1 when the value has no local time.
    short localField(int XoTimeFields::*field) const;
    bool toUtcFields(XoTimeFields& out) const;
    // Local fields into out, or into one process-wide record when out is null (one thread
    // at a time then); the record is zeroed when the conversion fails.
    XoTimeFields* localFields(XoTimeFields* out) const;

    // Local calendar fields; -1 (the year 1899) when the conversion fails.
    short getSecond() const;
    short getMinute() const;
    short getHour() const;
    short getDay() const;     // day of month
    short getWeekday() const; // 0 Sunday
    short getMonth() const;   // 0-11
    int getYear() const;

    // Sets one local field (kDayOfMonth, kMinute, kSecond, kHour; other fields change
    // none) and converts the fields back, which normalises them: day 32 becomes the first
    // of the next month. The clock fields are kept across a daylight-saving change. The
    // fraction of a second is dropped. Unchanged when a conversion fails.
    void setField(int field, int value);

    // Calendar text of the local (or UTC) fields by the standard time directives; null
    // means "%c". Empty when the conversion fails or the text has 512 units or more.
    XoString format(const char16_t* pattern = nullptr, bool utc = false) const;

    // "[anything,] day-Mon-year hour:minute[:second][ anything]" in local time; 0 when a
    // separator is missing. A month name that is not known counts as January, a year
    // before 1970 as 1970.
    static XoTimeValue parse(const XoString& text);
    // Seconds since 1970 of an HTTP date in one of the forms "Sun, 06 Nov 1994 08:49:37",
    // "Sunday, 06-Nov-1994 08:49:37", "1994-11-06T08:49:37..." or "Sun Nov  6 08:49:37
    // 1994", read as local time (a zone that follows is not read); or of a number of
    // seconds, added to now when relative is set. 0 for a text that does not match or
    // fields out of range; -1 when the system refuses the fields.
    static double fromHttpDate(const char* text, bool relative = false);
    // 0-11 when the whole text is a month abbreviation ("Jan") ignoring case, else 0.
    static int monthFromName(const XoString& text);
    // Skips characters that are not letters, then compares the next three characters
    // exactly with "Jan" to "Dec": the month 0-11, 0 when none matches or the text ends.
    // *position (when not null) is set behind the three characters.
    static int monthFromAbbreviation(const char* text, const char** position);

private:
    double value;
};

// A duration in seconds.
class XoTimeSpan {
public:
    XoTimeSpan() : value(0) {}
    explicit XoTimeSpan(double seconds) : value(seconds) {}
    XoTimeSpan(int days, short hours, short minutes, short seconds);

    double seconds() const { return value; }
    int getDays() const;      // floor(v / 86400)
    short getHours() const;   // hour within the day, 0-23 also for negative spans
    short getMinutes() const; // 0-59
    short getSeconds() const; // 0-59
    int64_t totalHours() const;
    int64_t totalMinutes() const;

    XoTimeSpan operator+(double s) const { return XoTimeSpan(value + s); }
    XoTimeSpan operator-(double s) const { return XoTimeSpan(value - s); }
    XoTimeSpan& operator+=(double s) {
        value += s;
        return *this;
    }
    XoTimeSpan& operator-=(double s) {
        value -= s;
        return *this;
    }
    bool operator==(const XoTimeSpan& o) const { return value == o.value; }
    bool operator!=(const XoTimeSpan& o) const { return value != o.value; }
    bool operator<(const XoTimeSpan& o) const { return value < o.value; }
    bool operator>(const XoTimeSpan& o) const { return value > o.value; }
    bool operator<=(const XoTimeSpan& o) const { return value <= o.value; }
    bool operator>=(const XoTimeSpan& o) const { return value >= o.value; }

    // %D days, %H %M %S two-digit parts, %% '%'; null means "%Dd:%Hh:%Mm:%Ss".
    XoString format(const char16_t* pattern = nullptr) const;

private:
    double value;
};

// A signed count of 100-ns units: a time since 1970 or a duration, with special values
// (the infinities, not a time, invalid, user values) at the negative end.
class XoPreciseTime {
public:
    static constexpr int64_t kUnitsPerSecond = 10000000;
    static constexpr int64_t kNegativeInfinity = INT64_MIN;
    static constexpr int64_t kPositiveInfinity = INT64_MAX;
    static constexpr int64_t kNotATime = INT64_MIN + 1;
    // First value of 2^32 seconds past 1970.
    static constexpr int64_t kAfter2038 = 42949672960000000;

    // An unsigned 32-bit count converts with its high half 0.
    constexpr XoPreciseTime(int64_t units = 0) : value(units) {}
    static XoPreciseTime fromSeconds(int64_t seconds) {
        return XoPreciseTime(
            static_cast<int64_t>(static_cast<uint64_t>(seconds) * kUnitsPerSecond));
    }

    int64_t count() const { return value; }
    int64_t toSeconds() const { return value / 10 / 1000 / 1000; }
    int64_t toMinutes() const { return toSeconds() / 60; }
    int64_t toHours() const { return toMinutes() / 60; }
    int64_t toDays() const { return toHours() / 24; }
    int64_t toNanoseconds() const {
        return static_cast<int64_t>(static_cast<uint64_t>(value) * 100u);
    }

    bool isNegativeInfinity() const { return value == kNegativeInfinity; }
    bool isPositiveInfinity() const { return value == kPositiveInfinity; }
    bool isNotATime() const { return value == kNotATime; }
    bool isUserSpecial() const;
    bool isInvalid() const;
    // The signed 61-bit number of a user value; throws XoTimeValueError for other values.
    int64_t userValue() const;

    bool operator<(const XoPreciseTime& o) const { return value < o.value; }
    bool operator>=(const XoPreciseTime& o) const { return value >= o.value; }
    bool operator==(const XoPreciseTime& o) const { return value == o.value; }

    // Fields of the whole seconds; throw XoTimeValueError when the system refuses.
    void toLocalFields(XoTimeFields& out) const;
    void toUtcFields(XoTimeFields& out) const;
    static XoPreciseTime fromLocalFields(const XoTimeFields& fields);
    static XoPreciseTime fromUtcFields(const XoTimeFields& fields);

    // "-infinity", "+infinity", "notATime", "userSpecial(n)", "invalid", "<1970", ">2038",
    // or the calendar text by the standard time directives (null means "%c"; empty when
    // it has 512 units or more). Throws XoTimeValueError when the conversion fails.
    XoString toString(const char16_t* pattern = nullptr, bool utc = false) const;
    // Duration text: %D days, %H hours, %M minutes, %S seconds, %m milliseconds, %u and %U
    // microseconds (3 and 6 digits), %N and %n nanoseconds (9 and 3 digits), %% '%'; null
    // means "%Dd:%Hh:%Mm:%Ss". 10000 with "%S.%N" gives "00.001000000".
    XoString format(const char16_t* pattern = nullptr) const;

private:
    int64_t value;
};

} // namespace zym::util
