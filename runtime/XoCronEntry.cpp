/*
 * Turns the expression text into value lists and searches time by moving a Cursor until matches()
 * accepts its position. parse() fills the fields, with null standing for "*", and validate() then
 * clamps the lists and sets valid; the two run in that order whenever the expression is set. Both
 * searches refuse an invalid entry and then work in rounds: they test the position, otherwise
 * correct month, weekday, day, hour and minute from coarse to fine, and test again. The 100-ns
 * forms convert units around the double versions.
 */
#include "runtime/XoCronEntry.h"

#include "runtime/XoTimeValue.h"

#include <algorithm>
#include <cwctype>

using zym::util::XoTimeFields;
using zym::util::XoTimeValue;

namespace {

struct Range {
    int16_t low;
    int16_t high;
};
// Indexed by kMinute to kWeekday, so the order must follow those constants; both bounds are
// inclusive.
constexpr Range kRanges[5] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}};

// One more than the pattern needs: a sixth field is still parsed and stored, but validate() and
// matches() look only at the first five.
constexpr int kMaxFields = 6;
// Each round of a search moves at least one minute or fixes a field; a search that
// needs more rounds than this has lost its way.
constexpr int kMaxRounds = 200000;

bool isSpace(char16_t unit) {
    return std::iswspace(static_cast<wint_t>(unit)) != 0;
}
bool isDigit(char16_t unit) {
    return std::iswdigit(static_cast<wint_t>(unit)) != 0;
}

// Local calendar fields as the pattern sees them; all -1 when the time cannot be
// converted, which matches no restricted field.
struct Local {
    int minute = -1;
    int hour = -1;
    int day = -1;
    int month = -1; // 1-12
    int weekday = -1;
    int year = -1;
};

Local localOf(double t) {
    Local l;
    XoTimeFields f;
    if (!XoTimeValue(t).toLocalFields(f)) return l;
    l.minute = f.tm_min;
    l.hour = f.tm_hour;
    l.day = f.tm_mday;
    l.month = f.tm_mon + 1;
    l.weekday = f.tm_wday;
    l.year = f.tm_year + 1900;
    return l;
}

int fieldOf(const Local& l, int index) {
    switch (index) {
    case XoCronEntry::kMinute:
        return l.minute;
    case XoCronEntry::kHour:
        return l.hour;
    case XoCronEntry::kDay:
        return l.day;
    case XoCronEntry::kMonth:
        return l.month;
    default:
        return l.weekday;
    }
}

bool sameDay(const Local& a, const Local& b) {
    return a.day == b.day && a.month == b.month && a.year == b.year;
}
bool sameHour(const Local& a, const Local& b) {
    return a.hour == b.hour && sameDay(a, b);
}
bool sameMinute(const Local& a, const Local& b) {
    return a.minute == b.minute && sameHour(a, b);
}

// A search position that refuses to move further than the limit from its start.
class Cursor {
public:
    Cursor(double from, int direction) : t(from), from(from), direction(direction) {}

    // Adds count units (days, hours or minutes); false once the limit is passed.
    bool step(int unit, int count) {
        t.add(unit, count);
        return inBounds();
    }
    // Multiplying by direction makes progress positive both ways: a backward search from 1000 to
    // 400 gives (400 - 1000) * -1 = 600.
    bool inBounds() const {
        const double distance = (t.seconds() - from) * direction;
        return distance <= XoCronEntry::kSearchLimitSeconds;
    }
    void set(int field, int value) { t.setField(field, value); }
    void setClock(int hour, int minute, int second) {
        set(XoTimeValue::kHour, hour);
        set(XoTimeValue::kMinute, minute);
        set(XoTimeValue::kSecond, second);
    }
    Local local() const { return localOf(t.seconds()); }
    double seconds() const { return t.seconds(); }
    bool atStart() const { return t.seconds() == from; }

private:
    XoTimeValue t;
    double from;
    int direction;
};

// Returns as soon as 32767 is exceeded, so v cannot overflow however long the run is: "99999"
// passes 9999, reaches 99999 and yields 32767, which validate() clamps further.
int16_t saturatedValue(const char16_t* digits, int count) {
    int32_t v = 0;
    for (int i = 0; i < count; ++i) {
        v = v * 10 + (digits[i] - u'0');
        if (v > INT16_MAX) return INT16_MAX;
    }
    return static_cast<int16_t>(v);
}

} // namespace

XoCronEntry::XoCronEntry(const XoString& expression) : expression(expression) {
    parse();
    validate();
}

// The lists are held by unique_ptr and cannot be copied, so a copy parses the expression again and
// owns lists of its own.
XoCronEntry::XoCronEntry(const XoCronEntry& other) : expression(other.expression) {
    parse();
    validate();
}

XoCronEntry& XoCronEntry::operator=(const XoCronEntry& other) {
    if (this != &other) {
        expression = other.expression;
        parse();
        validate();
    }
    return *this;
}

XoCronEntry::~XoCronEntry() = default;

void XoCronEntry::parse() {
    fields.clear();
    const char16_t* s = expression.c_str();
    const int n = expression.length();
    int i = 0;
    while (static_cast<int>(fields.size()) < kMaxFields) {
        while (i < n && isSpace(s[i]))
            ++i;
        if (i >= n) break;
        const int start = i;
        while (i < n && !isSpace(s[i]))
            ++i;
        const int end = i;
        if (end - start == 1 && s[start] == u'*') {
            fields.emplace_back();
            continue;
        }
        // Pieces alternate between value and separator; a digit run is one piece,
        // any other character a piece of its own. A non-numeric value reads as 0.
        auto values = std::make_unique<std::vector<int16_t>>();
        bool expectValue = true;
        bool rangeOpen = false;
        int16_t last = 0;
        for (int j = start; j < end;) {
            int k = j + 1;
            if (isDigit(s[j]))
                while (k < end && isDigit(s[k]))
                    ++k;
            if (expectValue) {
                const int16_t v = isDigit(s[j]) ? saturatedValue(s + j, k - j) : 0;
                // Adds the values strictly between the ends, since each end is pushed on its own:
                // "5-7" pushes 5, then 6, then 7. For "5-3" the loop does not run and the list is
                // 5, 3; "30-30" gives 30 twice.
                if (rangeOpen)
                    for (int x = last + 1; x < v; ++x)
                        values->push_back(static_cast<int16_t>(x));
                values->push_back(v);
                last = v;
                rangeOpen = false;
            } else {
                rangeOpen = (k - j == 1 && s[j] == u'-');
            }
            expectValue = !expectValue;
            j = k;
        }
        fields.push_back(std::move(values));
    }
}

// Ranges are already expanded when the clamping starts: "58-62" as minutes is 58, 59, 60, 61, 62
// and becomes 58, 59, 59, 59, 59. Duplicates do not matter to fieldMatches(), which only asks
// whether a value occurs.
void XoCronEntry::validate() {
    valid = true;
    if (fields.size() < 5) {
        valid = false;
        return;
    }
    for (int f = 0; f < 5; ++f) {
        if (!fields[f]) continue;
        for (int16_t& v : *fields[f])
            v = std::clamp(v, kRanges[f].low, kRanges[f].high);
    }
    if (fields[kDay] && fields[kWeekday]) valid = false;
}

const std::vector<int16_t>* XoCronEntry::getField(int index) const {
    if (index < 0 || index >= static_cast<int>(fields.size())) return nullptr;
    return fields[index].get();
}

bool XoCronEntry::isRestricted(int index) const {
    return getField(index) != nullptr;
}

bool XoCronEntry::fieldMatches(int index, int value) const {
    const std::vector<int16_t>* list = getField(index);
    if (!list || list->empty()) return true;
    return std::find(list->begin(), list->end(), value) != list->end();
}

bool XoCronEntry::matches(double t) const {
    const Local l = localOf(t);
    // Needed for patterns such as "* * * * *", whose null lists would accept the -1 fields of a
    // failed conversion.
    if (l.year < 0) return false;
    for (int f = 0; f < 5; ++f)
        if (!fieldMatches(f, fieldOf(l, f))) return false;
    return true;
}

bool XoCronEntry::matches100ns(int64_t t) const {
    return matches(static_cast<double>(t) / 10000000.0);
}

// Traced for "30 * * * *" from 10:30:00: the start matches but is not a result, and no listed
// minute is later, so the position becomes 11:00:00. The minute step then reaches 11:30:00, which
// the next round returns.
bool XoCronEntry::getNextTime(double from, double& out) const {
    if (!valid) return false;
    Cursor c(from, 1);
    const Local start = localOf(from);
    // Moves on while the field does not match; false once the limit is passed.
    auto advance = [&](int index, int unit) {
        while (!fieldMatches(index, fieldOf(c.local(), index)))
            if (!c.step(unit, 1)) return false;
        return true;
    };

    for (int round = 0; round < kMaxRounds; ++round) {
        // The moves away from a matching start ignore the result of step(), so the limit is
        // checked again here.
        if (!c.inBounds()) return false;
        if (matches(c.seconds())) {
            if (!c.atStart()) {
                out = c.seconds();
                return true;
            }
            // The seconds are kept in this case: "* * * * *" from 10:00:30 gives 10:01:30.
            if (!isRestricted(kMinute)) {
                c.step(XoTimeValue::kMinutes, 1);
            } else if (isRestricted(kHour)) {
                // From the start of the next minute the search finds the later
                // matching times of the same day too.
                c.step(XoTimeValue::kMinutes, 1);
                c.set(XoTimeValue::kSecond, 0);
            } else {
                // Looks for a later minute in the current hour. With "0,30" at 10:00 the 30
                // qualifies and the search goes on from 10:01:00. At 10:30 none does, so the
                // position is still at the start and the check after the loop moves it to
                // 11:00:00.
                const int minute = c.local().minute;
                for (int16_t v : *getField(kMinute)) {
                    if (v > minute) {
                        c.step(XoTimeValue::kMinutes, 1);
                        c.set(XoTimeValue::kSecond, 0);
                        break;
                    }
                }
                if (c.atStart()) {
                    c.step(XoTimeValue::kHours, 1);
                    c.set(XoTimeValue::kMinute, 0);
                    c.set(XoTimeValue::kSecond, 0);
                }
            }
            continue;
        }

        // Remembers that the date changed, so that the clock restarts at midnight; the time of day
        // carried over from the start would hide earlier matches on the new day.
        bool dayMoved = false;
        if (isRestricted(kMonth) && !fieldMatches(kMonth, c.local().month)) {
            // Correcting the day can leave the month again: "0 0 29 2 *" from 1 March 2024 reaches
            // 1 February 2025, then 29 March 2025, and later rounds carry on to 29 February 2028.
            if (!advance(kMonth, XoTimeValue::kDays)) return false;
            dayMoved = true;
        }
        if (isRestricted(kWeekday) && !fieldMatches(kWeekday, c.local().weekday)) {
            if (!advance(kWeekday, XoTimeValue::kDays)) return false;
            dayMoved = true;
        }
        if (isRestricted(kDay)) {
            if (isRestricted(kWeekday)) return false;
            if (!fieldMatches(kDay, c.local().day)) {
                if (!advance(kDay, XoTimeValue::kDays)) return false;
                c.setClock(0, 0, 0);
            } else if (dayMoved) {
                c.setClock(0, 0, 0);
            }
        } else if (dayMoved) {
            c.setClock(0, 0, 0);
        }

        if (isRestricted(kHour)) {
            if (!fieldMatches(kHour, c.local().hour)) {
                // Hour steps can cross midnight into a day that does not match; the next round
                // checks the date again.
                if (!advance(kHour, XoTimeValue::kHours)) return false;
                c.set(XoTimeValue::kMinute, 0);
                c.set(XoTimeValue::kSecond, 0);
            }
        } else if (!sameDay(c.local(), start)) {
            c.set(XoTimeValue::kHour, 0);
        }

        if (isRestricted(kMinute)) {
            if (!advance(kMinute, XoTimeValue::kMinutes)) return false;
            // Within the start's own minute, zeroing the seconds could put the position at or
            // before from.
            if (!sameMinute(c.local(), start)) c.set(XoTimeValue::kSecond, 0);
        } else if (!sameHour(c.local(), start)) {
            c.set(XoTimeValue::kMinute, 0);
            c.set(XoTimeValue::kSecond, 0);
        }
    }
    return false;
}

// Traced for "0,45 8 * * *" from 10:30:00: the hour steps reach 8:30:00, the clock is set to
// 8:59:59, the minute steps reach 8:45:59, and clearing the seconds gives 8:45:00.
bool XoCronEntry::getPreviousTime(double from, double& out) const {
    if (!valid) return false;
    Cursor c(from, -1);
    const Local start = localOf(from);
    auto retreat = [&](int index, int unit) {
        while (!fieldMatches(index, fieldOf(c.local(), index)))
            if (!c.step(unit, -1)) return false;
        return true;
    };

    for (int round = 0; round < kMaxRounds; ++round) {
        if (!c.inBounds()) return false;
        if (matches(c.seconds())) {
            if (!c.atStart()) {
                out = c.seconds();
                return true;
            }
            // One minute back: the steps below then find the latest earlier match,
            // also one within the same hour or day.
            c.step(XoTimeValue::kMinutes, -1);
            continue;
        }

        // Whenever a coarser field moved back, the finer ones start from their
        // latest value, so that the latest matching time is found.
        bool dayMoved = false;
        if (isRestricted(kMonth) && !fieldMatches(kMonth, c.local().month)) {
            if (!retreat(kMonth, XoTimeValue::kDays)) return false;
            dayMoved = true;
        }
        if (isRestricted(kWeekday) && !fieldMatches(kWeekday, c.local().weekday)) {
            if (!retreat(kWeekday, XoTimeValue::kDays)) return false;
            dayMoved = true;
        }
        if (isRestricted(kDay)) {
            if (isRestricted(kWeekday)) return false;
            if (!fieldMatches(kDay, c.local().day)) {
                if (!retreat(kDay, XoTimeValue::kDays)) return false;
                dayMoved = true;
            }
        }
        // Must come before the hour and minute steps, which only move back: with the clock left at
        // 10:00, "0 8,20 5 * *" from 7 January would find 8:00 on the 5th and miss 20:00.
        if (dayMoved) c.setClock(23, 59, 59);

        if (isRestricted(kHour)) {
            if (!fieldMatches(kHour, c.local().hour)) {
                if (!retreat(kHour, XoTimeValue::kHours)) return false;
                c.set(XoTimeValue::kMinute, 59);
                c.set(XoTimeValue::kSecond, 59);
            }
        } else if (!sameDay(c.local(), start)) {
            c.set(XoTimeValue::kHour, 23);
        }

        if (isRestricted(kMinute)) {
            if (!retreat(kMinute, XoTimeValue::kMinutes)) return false;
            if (!sameMinute(c.local(), start)) c.set(XoTimeValue::kSecond, 0);
        } else if (!sameHour(c.local(), start)) {
            c.set(XoTimeValue::kMinute, 59);
            c.set(XoTimeValue::kSecond, 59);
        }
    }
    return false;
}

// Reads out before searching, so the caller must initialise it although it is a result. A failed
// search leaves seconds alone, and the old value is written back as far as a double keeps it.
bool XoCronEntry::getNextTime100ns(int64_t from, int64_t& out) const {
    double seconds = static_cast<double>(out) / 10000000.0;
    const bool found = getNextTime(static_cast<double>(from) / 10000000.0, seconds);
    out = static_cast<int64_t>(seconds * 10000000.0);
    return found;
}

bool XoCronEntry::getPreviousTime100ns(int64_t from, int64_t& out) const {
    double seconds = static_cast<double>(out) / 10000000.0;
    const bool found = getPreviousTime(static_cast<double>(from) / 10000000.0, seconds);
    out = static_cast<int64_t>(seconds * 10000000.0);
    return found;
}
