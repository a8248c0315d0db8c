#pragma once
#include "core/XoString.h"

#include <cstdint>
#include <memory>
#include <vector>

// A five-field time pattern in crontab style: minute, hour, day of month, month,
// weekday, all read from local time. Tells whether a time matches and searches
// the next or previous matching time.
//
// A field is "*" (every value) or a list of values: runs of digits separated by
// any other character, "a-b" expanding to a, a+1, ..., b. Values are clamped into
// the field's range (minute 0-59, hour 0-23, day 1-31, month 1-12, weekday 0-6
// with Sunday 0). The entry is invalid with fewer than five fields or when both the
// day and the weekday are restricted.
class XoCronEntry {
public:
    static constexpr int kMinute = 0;
    static constexpr int kHour = 1;
    static constexpr int kDay = 2;
    static constexpr int kMonth = 3;
    static constexpr int kWeekday = 4;

    // How far a search looks before it gives up: a little more than the eight
    // years between two leap days around a century year.
    static constexpr double kSearchLimitSeconds = 3000.0 * 86400.0;

    explicit XoCronEntry(const XoString& expression = XoString());
    XoCronEntry(const XoCronEntry& other);
    XoCronEntry& operator=(const XoCronEntry& other);
    virtual ~XoCronEntry();

    bool isValid() const { return valid; }
    const XoString& getExpression() const { return expression; }

    // The values of a parsed field; null for "*" or a field that is absent.
    const std::vector<int16_t>* getField(int index) const;

    // Whether the local time of t (seconds since 1970) matches; seconds are not
    // looked at and validity plays no part.
    bool matches(double t) const;
    bool matches100ns(int64_t t) const;

    // The first matching time after from. False (out unchanged) for an invalid
    // entry or when no time matches within kSearchLimitSeconds.
    bool getNextTime(double from, double& out) const;
    // The last matching time before from; false as for getNextTime.
    bool getPreviousTime(double from, double& out) const;

    // The same on 64-bit counts of 100-ns units since 1970; out is converted to
    // seconds and back also when the search fails.
    bool getNextTime100ns(int64_t from, int64_t& out) const;
    bool getPreviousTime100ns(int64_t from, int64_t& out) const;

private:
    using Field = std::unique_ptr<std::vector<int16_t>>;

    void parse();
    void validate();
    bool isRestricted(int index) const;
    bool fieldMatches(int index, int value) const;

    std::vector<Field> fields;
    XoString expression;
    bool valid = false;
};
