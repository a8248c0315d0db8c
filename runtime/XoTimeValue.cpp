#include "runtime/XoTimeValue.h"

#include "platform/PlTime.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr double kFileTimeEpoch = 11644473600.0; // seconds from 1601 to 1970
constexpr double kFourYears = zym::util::XoTimeValue::kFourYears;
constexpr double kLastSystemSecond = 2147483647.0;
// Beyond this many seconds (about 1.2 billion years) the shifted year would overflow.
constexpr double kLargestConvertible = 4e16;

const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char16_t* const kWideMonthNames[12] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                             u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

int64_t saturate(double v, double low, double high) {
    if (std::isnan(v)) return 0;
    if (v <= low) return static_cast<int64_t>(low);
    if (v >= high) return static_cast<int64_t>(high);
    return static_cast<int64_t>(v);
}

// Calendar fields of seconds s, local or UTC. The system sees only 0 to 2147483647
// seconds: other values are moved there by p whole four-year periods, and the year and week
// day are moved back.
bool fieldsOf(double s, bool utc, std::tm& out) {
    if (!std::isfinite(s) || std::fabs(s) > kLargestConvertible) return false;
    int64_t p = 0;
    if (s > kLastSystemSecond) {
        p = static_cast<int64_t>(std::ceil((s - kLastSystemSecond) / kFourYears));
        while (s - static_cast<double>(p) * kFourYears > kLastSystemSecond)
            ++p;
        while (p > 0 && s - static_cast<double>(p - 1) * kFourYears <= kLastSystemSecond)
            --p;
    } else if (s < 0) {
        int64_t k = static_cast<int64_t>(std::ceil(-s / kFourYears));
        while (s + static_cast<double>(k) * kFourYears < 0)
            ++k;
        while (k > 0 && s + static_cast<double>(k - 1) * kFourYears >= 0)
            --k;
        p = -k;
    }
    const int64_t whole = static_cast<int64_t>(s - static_cast<double>(p) * kFourYears);
    std::tm f{};
    if (!(utc ? plUtcTime(whole, f) : plLocalTime(whole, f))) return false;
    f.tm_year += static_cast<int>(4 * p);
    // 1461 days are 208 weeks and 5 days.
    f.tm_wday = static_cast<int>(((f.tm_wday + (5 * p) % 7) % 7 + 7) % 7);
    out = f;
    return true;
}

// Seconds of local calendar fields whose year (years since 1900) is taken as a 16-bit
// number and moved into 1970 to 2038 by whole four-year periods. t is -1 when the system
// refuses the fields. resultDst (when not null) receives the daylight-saving flag of the
// time found.
double localSecondsOf(std::tm fields, bool& refused, int* resultDst = nullptr) {
    int y = static_cast<int16_t>(fields.tm_year);
    int p = 0;
    while (y < 70 || y > 138) {
        const int step = y >= 70 ? 1 : -1;
        p += step;
        y -= 4 * step;
    }
    fields.tm_year = y;
    int64_t t = 0;
    refused = !plMakeLocalTime(fields, t);
    if (refused) t = -1;
    if (resultDst) *resultDst = fields.tm_isdst;
    return static_cast<double>(t) + p * kFourYears;
}

// The standard time directives over fields; empty when the text has 512 units or more.
XoString calendarText(const std::tm& fields, const char16_t* pattern) {
    XoUtf8String narrow = XoString(pattern ? pattern : u"%c").toUtf8();
    if (narrow.isEmpty()) return XoString();
    char buffer[512 * 3 + 1];
    size_t n = std::strftime(buffer, sizeof buffer, narrow.c_str(), &fields);
    if (n == 0) return XoString();
    XoString text(buffer, static_cast<int>(n));
    return text.length() < 512 ? text : XoString();
}

template <class T> void appendNumber(XoString& out, const char* pattern, T value) {
    char digits[48];
    std::snprintf(digits, sizeof digits, pattern, value);
    out += digits;
}

// Expands a duration pattern (default "%Dd:%Hh:%Mm:%Ss"): "%%" gives '%', a letter that
// field() knows gives its number in its format, any other letter nothing.
template <class Field> XoString formatDuration(const char16_t* pattern, Field field) {
    if (!pattern) pattern = u"%Dd:%Hh:%Mm:%Ss";
    XoString out;
    for (const char16_t* p = pattern; *p; ++p) {
        if (*p != u'%') {
            out += *p;
            continue;
        }
        if (!*++p) break;
        const char* f = nullptr;
        long long n = 0;
        if (*p == u'%')
            out += u'%';
        else if (field(*p, f, n))
            appendNumber(out, f, n);
    }
    return out;
}

// Reads decimal integers from a narrow text: white space, optional sign, digits. Large
// numbers saturate.
struct NumberReader {
    const char* p;

    int64_t next() {
        while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
            ++p;
        bool negative = false;
        if (*p == '+' || *p == '-') negative = *p++ == '-';
        int64_t v = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            const int digit = *p - '0';
            v = v > (INT64_MAX - digit) / 10 ? INT64_MAX : v * 10 + digit;
        }
        return negative ? -v : v;
    }
    void skipOne() {
        if (*p) ++p;
    }
};

bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

} // namespace

// ---- clocks ----

double xoSecondsFromFileTime(uint64_t fileTime) {
    return static_cast<double>(fileTime) / 10000000.0 - kFileTimeEpoch;
}

double xoNow() {
    return xoSecondsFromFileTime(plFileTimeNow());
}

uint64_t xoTickCount64() {
    return plMonotonicMs();
}

uint32_t xoTickCount() {
    return xoTickCountOf(plMonotonicMs());
}

int32_t xoTimeZoneOffset() {
    const int64_t now = static_cast<int64_t>(std::floor(xoNow()));
    std::tm fields{};
    if (!plUtcTime(now, fields)) return 0;
    fields.tm_isdst = 0;
    int64_t asLocal = 0;
    if (!plMakeLocalTime(fields, asLocal)) return 0;
    int64_t offset = asLocal - now;
    std::tm local{};
    if (plLocalTime(now, local) && local.tm_isdst > 0) offset -= 3600;
    return static_cast<int32_t>(offset);
}

namespace zym::util {

// ---- XoTimeValueError ----

XoTimeValueError::XoTimeValueError(const XoString& message) : XoException(message) {}
XoTimeValueError::XoTimeValueError(const XoException& other) : XoException(other) {}
XoTimeValueError::XoTimeValueError(const XoTimeValueError& other) : XoException(other) {}
XoTimeValueError::~XoTimeValueError() = default;

// ---- XoTimeValue ----

XoTimeValue::XoTimeValue() : value(xoNow()) {}

XoTimeValue::XoTimeValue(int year, short month, short day, short hour, short minute, short second) {
    std::tm f{};
    f.tm_year = static_cast<int16_t>(year - 1900);
    f.tm_mon = month;
    f.tm_mday = day;
    f.tm_hour = hour;
    f.tm_min = minute;
    f.tm_sec = second;
    f.tm_isdst = -1;
    bool refused = false;
    value = localSecondsOf(f, refused);
}

void XoTimeValue::add(int unit, int count) {
    static const int64_t factors[4] = {86400, 3600, 60, 1};
    if (unit < 0 || unit > 3) return;
    value += static_cast<double>(static_cast<int64_t>(count) * factors[unit]);
}

short XoTimeValue::getMilliseconds() const {
    const double ms = value * 1000.0;
    if (!std::isfinite(ms) || std::fabs(ms) > 9e18) return 0;
    return static_cast<short>(static_cast<int64_t>(ms) % 1000);
}

bool XoTimeValue::toLocalFields(XoTimeFields& out) const {
    return fieldsOf(value, false, out);
}
bool XoTimeValue::toUtcFields(XoTimeFields& out) const {
    return fieldsOf(value, true, out);
}

XoTimeFields* XoTimeValue::localFields(XoTimeFields* out) const {
    static XoTimeFields shared;
    XoTimeFields* target = out ? out : &shared;
    if (!toLocalFields(*target)) *target = XoTimeFields{};
    return target;
}

short XoTimeValue::localField(int XoTimeFields::*field) const {
    XoTimeFields f;
    return toLocalFields(f) ? static_cast<short>(f.*field) : -1;
}

short XoTimeValue::getSecond() const {
    return localField(&XoTimeFields::tm_sec);
}
short XoTimeValue::getMinute() const {
    return localField(&XoTimeFields::tm_min);
}
short XoTimeValue::getHour() const {
    return localField(&XoTimeFields::tm_hour);
}
short XoTimeValue::getDay() const {
    return localField(&XoTimeFields::tm_mday);
}
short XoTimeValue::getWeekday() const {
    return localField(&XoTimeFields::tm_wday);
}
short XoTimeValue::getMonth() const {
    return localField(&XoTimeFields::tm_mon);
}
int XoTimeValue::getYear() const {
    XoTimeFields f;
    return toLocalFields(f) ? f.tm_year + 1900 : 1899;
}

void XoTimeValue::setField(int field, int v) {
    XoTimeFields f;
    if (!toLocalFields(f)) return;
    switch (field) {
    case kDayOfMonth:
        f.tm_mday = v;
        break;
    case kMinute:
        f.tm_min = v;
        break;
    case kSecond:
        f.tm_sec = v;
        break;
    case kHour:
        f.tm_hour = v;
        break;
    default:
        break;
    }
    // The daylight-saving flag of the old time holds unless the new time lies on the other
    // side of a change; then the system decides, so the clock fields stay as set.
    bool refused = false;
    int dst = f.tm_isdst;
    double seconds = localSecondsOf(f, refused, &dst);
    if (!refused && f.tm_isdst >= 0 && dst != f.tm_isdst) {
        f.tm_isdst = -1;
        seconds = localSecondsOf(f, refused);
    }
    if (!refused) value = seconds;
}

XoString XoTimeValue::format(const char16_t* pattern, bool utc) const {
    XoTimeFields f;
    if (!fieldsOf(value, utc, f)) return XoString();
    return calendarText(f, pattern);
}

XoTimeValue XoTimeValue::parse(const XoString& input) {
    const XoTimeValue none(0.0);
    XoString text = input;
    const int comma = text.find(u',');
    if (comma >= 0) {
        text = text.substr(comma + 1);
        text.trim();
    }
    const int space = text.find(u' ');
    if (space < 0) return none;
    const XoString date = text.left(space);
    XoString time = text.substr(space + 1);
    time.trim();

    const int dash = date.find(u'-');
    if (dash < 0) return none;
    XoString dayText = date.left(dash);
    dayText.trim();
    const XoString rest = date.substr(dash + 1);
    const int dash2 = rest.find(u'-');
    if (dash2 < 0) return none;
    XoString monthText = rest.left(dash2);
    monthText.trim();
    XoString yearText = rest.substr(dash2 + 1);
    yearText.trim();

    const int colon = time.find(u':');
    if (colon < 0) return none;
    const int hour = time.left(colon).toLong();
    XoString tail = time.substr(colon + 1);
    tail.trim();
    int minute = 0;
    int second = 0;
    const int colon2 = tail.find(u':');
    if (colon2 >= 0) {
        minute = tail.left(colon2).toLong();
        XoString secondText = tail.substr(colon2 + 1);
        secondText.trim();
        second = secondText.toLong();
    } else if (tail.find(u' ') >= 0) {
        minute = tail.toLong();
    } else {
        return none;
    }
    int year = yearText.toLong();
    if (year < 1970) year = 1970;
    return XoTimeValue(year, static_cast<short>(monthFromName(monthText)),
                       static_cast<short>(dayText.toLong()), static_cast<short>(hour),
                       static_cast<short>(minute), static_cast<short>(second));
}

int XoTimeValue::monthFromName(const XoString& text) {
    for (int i = 0; i < 12; ++i)
        if (text.equalsIgnoreCase(kWideMonthNames[i])) return i;
    return 0;
}

int XoTimeValue::monthFromAbbreviation(const char* text, const char** position) {
    if (!text) return 0;
    const char* p = text;
    while (*p && !isLetter(*p))
        ++p;
    if (std::strlen(p) < 3) { // too short to name a month: the whole text is used up
        if (position) *position = p + std::strlen(p);
        return 0;
    }
    if (position) *position = p + 3;
    for (int i = 0; i < 12; ++i)
        if (std::strncmp(p, kMonthNames[i], 3) == 0) return i;
    return 0;
}

double XoTimeValue::fromHttpDate(const char* text, bool relative) {
    if (!text) return 0;
    int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    NumberReader r{text};
    const char* comma = std::strchr(text, ',');
    if (comma) {
        // "06-Nov-1994 08:49:37" or "06 Nov 1994 08:49:37"
        const char* p = comma + 1;
        while (*p == ' ')
            ++p;
        const bool dashed = std::strchr(p, '-') != nullptr;
        if (std::strlen(p) < (dashed ? 18u : 20u)) return 0;
        r.p = p;
        day = r.next();
        month = monthFromAbbreviation(r.p, &r.p);
        if (dashed) r.skipOne();
        year = r.next();
        hour = r.next();
        r.skipOne();
        minute = r.next();
        r.skipOne();
        second = r.next();
    } else if (text[0] >= '0' && text[0] <= '9') {
        if (!std::strchr(text, 'T')) {
            const int64_t n = r.next();
            return relative ? std::floor(xoNow()) + static_cast<double>(n) : static_cast<double>(n);
        }
        // "1994-11-06T08:49:37" and a zone or fraction
        if (std::strlen(text) < 21) return 0;
        year = r.next();
        r.skipOne();
        month = r.next() - 1;
        r.skipOne();
        day = r.next();
        r.skipOne();
        hour = r.next();
        r.skipOne();
        minute = r.next();
        r.skipOne();
        second = r.next();
    } else {
        // "Sun Nov  6 08:49:37 1994"; a leading day name is passed over.
        const char* p = text;
        while (*p == ' ')
            ++p;
        if (std::strlen(p) < 24) return 0;
        const char* word = p;
        while (*word && !isLetter(*word))
            ++word;
        for (const char* name : kDayNames) {
            if (std::strncmp(word, name, 3) == 0) {
                p = word + 3;
                while (isLetter(*p))
                    ++p;
                break;
            }
        }
        month = monthFromAbbreviation(p, &r.p);
        day = r.next();
        hour = r.next();
        r.skipOne();
        minute = r.next();
        r.skipOne();
        second = r.next();
        year = r.next();
    }
    if (second < 0 || second > 59 || minute < 0 || minute > 59 || hour < 0 || hour > 23 ||
        day < 1 || day > 31 || month < 0 || month > 11 || year < kFirstHttpYear ||
        year > kLastHttpYear)
        return 0;
    std::tm f{};
    f.tm_year = static_cast<int>(year - 1900);
    f.tm_mon = static_cast<int>(month);
    f.tm_mday = static_cast<int>(day);
    f.tm_hour = static_cast<int>(hour);
    f.tm_min = static_cast<int>(minute);
    f.tm_sec = static_cast<int>(second);
    f.tm_isdst = -1;
    bool refused = false;
    const double seconds = localSecondsOf(f, refused);
    return refused ? -1 : seconds;
}

// ---- XoTimeSpan ----

XoTimeSpan::XoTimeSpan(int days, short hours, short minutes, short seconds)
    : value(days * 86400.0 + hours * 3600.0 + minutes * 60.0 + seconds) {}

int XoTimeSpan::getDays() const {
    return static_cast<int>(saturate(std::floor(value / 86400.0), INT32_MIN, INT32_MAX));
}

namespace {

// floor(non-negative remainder of v by divisor / unit), at most limit.
short partOf(double v, double divisor, double unit, short limit) {
    if (!std::isfinite(v)) return 0;
    double r = std::fmod(v, divisor);
    if (r < 0) r += divisor;
    const double part = std::floor(r / unit);
    return static_cast<short>(part > limit ? limit : part);
}

} // namespace

short XoTimeSpan::getHours() const {
    return partOf(value, 86400.0, 3600.0, 23);
}
short XoTimeSpan::getMinutes() const {
    return partOf(value, 3600.0, 60.0, 59);
}
short XoTimeSpan::getSeconds() const {
    return partOf(value, 60.0, 1.0, 59);
}

int64_t XoTimeSpan::totalHours() const {
    return saturate(std::floor(value / 3600.0), -9.2e18, 9.2e18);
}
int64_t XoTimeSpan::totalMinutes() const {
    return saturate(std::floor(value / 60.0), -9.2e18, 9.2e18);
}

XoString XoTimeSpan::format(const char16_t* pattern) const {
    return formatDuration(pattern, [this](char16_t letter, const char*& f, long long& n) {
        switch (letter) {
        case u'D':
            f = "%lld", n = getDays();
            return true;
        case u'H':
            f = "%02lld", n = getHours();
            return true;
        case u'M':
            f = "%02lld", n = getMinutes();
            return true;
        case u'S':
            f = "%02lld", n = getSeconds();
            return true;
        default:
            return false;
        }
    });
}

// ---- XoPreciseTime ----

bool XoPreciseTime::isUserSpecial() const {
    const uint64_t u = static_cast<uint64_t>(value);
    return u >= 0xA000000000000000ull && u <= 0xBFFFFFFFFFFFFFFFull;
}

bool XoPreciseTime::isInvalid() const {
    const uint64_t u = static_cast<uint64_t>(value);
    return u >= 0x8000000000000002ull && u <= 0x9FFFFFFFFFFFFFFFull;
}

int64_t XoPreciseTime::userValue() const {
    if (!isUserSpecial()) throw XoTimeValueError(XoString(u"not user value"));
    return static_cast<int64_t>(static_cast<uint64_t>(value) << 3) >> 3;
}

void XoPreciseTime::toLocalFields(XoTimeFields& out) const {
    if (!plLocalTime(value / kUnitsPerSecond, out))
        throw XoTimeValueError(XoString(u"failed to convert to localtime"));
}

void XoPreciseTime::toUtcFields(XoTimeFields& out) const {
    if (!plUtcTime(value / kUnitsPerSecond, out))
        throw XoTimeValueError(XoString(u"failed to convert to gmtime"));
}

XoPreciseTime XoPreciseTime::fromLocalFields(const XoTimeFields& fields) {
    XoTimeFields f = fields;
    int64_t seconds = 0;
    if (!plMakeLocalTime(f, seconds) || seconds > INT64_MAX / kUnitsPerSecond ||
        seconds < INT64_MIN / kUnitsPerSecond)
        throw XoTimeValueError(XoString(u"failed to convert from localtime"));
    return XoPreciseTime(seconds * kUnitsPerSecond);
}

XoPreciseTime XoPreciseTime::fromUtcFields(const XoTimeFields& fields) {
    XoTimeFields f = fields;
    int64_t seconds = 0;
    if (!plMakeUtcTime(f, seconds) || seconds > INT64_MAX / kUnitsPerSecond ||
        seconds < INT64_MIN / kUnitsPerSecond)
        throw XoTimeValueError(XoString(u"failed to convert from gmtime"));
    return XoPreciseTime(seconds * kUnitsPerSecond);
}

XoString XoPreciseTime::toString(const char16_t* pattern, bool utc) const {
    if (isNegativeInfinity()) return XoString(u"-infinity");
    if (isPositiveInfinity()) return XoString(u"+infinity");
    if (isNotATime()) return XoString(u"notATime");
    if (isUserSpecial()) {
        XoString text(u"userSpecial(");
        appendNumber(text, "%lld", static_cast<long long>(userValue()));
        text += u')';
        return text;
    }
    if (isInvalid()) return XoString(u"invalid");
    if (value < 0) return XoString(u"<1970");
    if (value >= kAfter2038) return XoString(u">2038");
    XoTimeFields f;
    if (utc)
        toUtcFields(f);
    else
        toLocalFields(f);
    return calendarText(f, pattern);
}

XoString XoPreciseTime::format(const char16_t* pattern) const {
    const long long v = value;
    const long long seconds = v / 10 / 1000 / 1000;
    return formatDuration(pattern, [v, seconds](char16_t letter, const char*& f, long long& n) {
        switch (letter) {
        case u'D':
            f = "%lld", n = seconds / 60 / 60 / 24;
            return true;
        case u'H':
            f = "%02lld", n = seconds / 60 / 60 % 24;
            return true;
        case u'M':
            f = "%02lld", n = seconds / 60 % 60;
            return true;
        case u'S':
            f = "%02lld", n = seconds % 60;
            return true;
        case u'm':
            f = "%03lld", n = v / 10 / 1000 % 1000;
            return true;
        case u'u':
            f = "%03lld", n = v / 10 % 1000;
            return true;
        case u'U':
            f = "%06lld", n = v / 10 % 1000000;
            return true;
        case u'N': // (v * 100) mod 10^9, without the overflow of v * 100
            f = "%09lld", n = v % 10000000 * 100;
            return true;
        case u'n':
            f = "%03lld", n = v % 10 * 100;
            return true;
        default:
            return false;
        }
    });
}

} // namespace zym::util
