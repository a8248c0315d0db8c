// MavLogConfig: the fields header, event records and diagnostic lines.
#include "config/MavLogConfig.h"
#include "config/MavLogNames.h"
#include "core/XoMutexGuard.h"
#include "platform/PlThread.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoTimeValue.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// Date, time and local day of the month of one second, kept per thread so that a record
// formats them without a calendar conversion or an allocation.
struct TimeTexts {
    int64_t second = INT64_MIN;
    bool utc = false;
    char date[10];
    char time[8];
    int localDay = 0;
};

thread_local TimeTexts timeCache;

void putDigits(char* out, int value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

const TimeTexts& timeTexts(double now, bool utc) {
    TimeTexts& c = timeCache;
    const int64_t second = static_cast<int64_t>(std::floor(now));
    if (second == c.second && utc == c.utc) return c;
    zym::util::XoTimeValue value(static_cast<double>(second));
    zym::util::XoTimeFields local{}, shown{};
    value.toLocalFields(local);
    if (utc)
        value.toUtcFields(shown);
    else
        shown = local;
    putDigits(c.date, shown.tm_year + 1900, 4);
    c.date[4] = '-';
    putDigits(c.date + 5, shown.tm_mon + 1, 2);
    c.date[7] = '-';
    putDigits(c.date + 8, shown.tm_mday, 2);
    putDigits(c.time, shown.tm_hour, 2);
    c.time[2] = ':';
    putDigits(c.time + 3, shown.tm_min, 2);
    c.time[5] = ':';
    putDigits(c.time + 6, shown.tm_sec, 2);
    c.localDay = local.tm_mday;
    c.second = second;
    c.utc = utc;
    return c;
}

void appendUnit(std::string& out, char16_t unit) {
    char bytes[3];
    out.append(bytes, static_cast<size_t>(xoUtf8EncodeUnit(unit, bytes)));
}

// Writes a field's text in UTF-8 at p (room for three bytes a unit) and answers the end.
// Line breaks (and the delimiter, unless the field is quoted) are escaped as "%0d"-style
// codes when escaping is on, else replaced by a blank, so that one record stays one line.
char* putField(char* p, const char16_t* text, int length, char16_t delimiter, bool escape,
               bool keepDelimiter) {
    static const char kHex[] = "0123456789abcdef";
    // Most texts are printable ASCII without the delimiter: tested and narrowed in two
    // branch-free passes that the compiler vectorises.
    bool plain = true;
    for (int i = 0; i < length; ++i) {
        const char16_t c = text[i];
        plain &= (c >= 0x20) & (c < 0x80) & (c != delimiter);
    }
    if (plain) {
        for (int i = 0; i < length; ++i)
            p[i] = static_cast<char>(text[i]);
        return p + length;
    }
    for (int i = 0; i < length; ++i) {
        char16_t c = text[i];
        if (c >= 0x20 && c < 0x80 && c != delimiter) {
            *p++ = static_cast<char>(c);
            continue;
        }
        bool breaks = c == u'\r' || c == u'\n' || (c == delimiter && !keepDelimiter);
        if (!breaks) {
            p += xoUtf8EncodeUnit(c, p);
        } else if (!escape) {
            *p++ = ' ';
        } else {
            *p++ = '%';
            *p++ = kHex[(c >> 4) & 0xF];
            *p++ = kHex[c & 0xF];
        }
    }
    return p;
}

void appendField(std::string& out, const char16_t* text, int length, char16_t delimiter,
                 bool escape, bool keepDelimiter) {
    const size_t start = out.size();
    out.resize(start + static_cast<size_t>(length) * 3);
    char* end = putField(out.data() + start, text, length, delimiter, escape, keepDelimiter);
    out.resize(static_cast<size_t>(end - out.data()));
}

// Decimal of at least `width` digits at p; answers the end.
char* putNumber(char* p, uint32_t value, int width) {
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    for (int i = n; i < width; ++i)
        *p++ = '0';
    while (n)
        *p++ = digits[--n];
    return p;
}

// A work area per thread that only grows.
struct Scratch {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    char* reserve(size_t needed) {
        if (needed > size) {
            size = std::max(needed, size * 2);
            bytes = std::make_unique<char[]>(size);
        }
        return bytes.get();
    }
};

thread_local Scratch lineBuffer;

const std::string& processIdText() {
    static const std::string text = std::to_string(plCurrentProcessId());
    return text;
}

} // namespace

void MavLogConfig::buildFieldsHeader() {
    XoString line(u"#Fields: ");
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) line += delimiter;
        line += mavFieldName(fields[i]);
    }
    line += terminator;
    fieldsHeader = line;
    XoUtf8String bytes = line.toUtf8();
    std::lock_guard<MavLinesLock> guard(linesLock);
    fieldsHeaderBytes.assign(bytes.c_str(), static_cast<size_t>(bytes.length()));
    XoUtf8String names = (line.left(line.length() - terminator.length())).toUtf8();
    fieldNamesBytes.assign(names.c_str(), static_cast<size_t>(names.length()));
}

// Queues the date and fields header lines when due, into the shard (whose lock is held),
// then publishes the record's day; under linesLock.
void MavLogConfig::appendHeaderLines(MavLogShard& shard, double nowTime, int32_t localDay,
                                     std::string_view date) {
    int32_t previousDay = lastRecordDay.load(std::memory_order_relaxed);
    if (previousDay < 0) previousDay = zym::util::XoTimeValue(lastRecordTime).getDay();
    if (!dateHeaderDue && previousDay != localDay) dateHeaderDue = true;
    lastRecordTime = nowTime;
    if (dateHeaderDue) {
        char line[64];
        std::memcpy(line, "#Date: ", 7);
        std::memcpy(line + 7, date.data(), date.size());
        appendLine(shard, std::string_view(line, 7 + date.size()), nextTicket.fetch_add(1));
        fieldsHeaderDue = true;
        dateLineQueued = true;
    }
    if (fieldsHeaderDue) {
        appendLine(shard, fieldNamesBytes, nextTicket.fetch_add(1));
        fieldsLineQueued = true;
    }
    // After the header lines have their tickets: a record that sees the day is ordered
    // after them.
    lastRecordDay.store(localDay, std::memory_order_release);
}

int32_t MavLogConfig::formatDiagnostic(const XoString& text, int32_t level, uint32_t category,
                                       uint32_t code) {
    if (text.isEmpty()) return static_cast<int32_t>(pendingLines());
    // The line is built before the lock is taken, from the mirrors of the settings. The
    // time texts have whole seconds, so the coarse clock does (unless a test clock is set).
    const double nowTime = coarseNow();
    const char16_t delim = delimiterSeen.load(std::memory_order_relaxed);
    const bool escape = escapeSeen.load(std::memory_order_relaxed);
    const TimeTexts& times = timeTexts(nowTime, utcSeen.load(std::memory_order_relaxed));
    static const char kLevels[] = "_iweds";
    char delimBytes[3];
    const int delimSize = xoUtf8EncodeUnit(delim, delimBytes);
    auto putDelimiter = [&](char* p) {
        for (int i = 0; i < delimSize; ++i)
            *p++ = delimBytes[i];
        return p;
    };
    const std::string& pid = processIdText();
    char* const start =
        lineBuffer.reserve(64 + pid.size() + static_cast<size_t>(text.length()) * 3);
    char* p = start;
    std::memcpy(p, times.date, sizeof times.date);
    p = putDelimiter(p + sizeof times.date);
    std::memcpy(p, times.time, sizeof times.time);
    p = putDelimiter(p + sizeof times.time);
    std::memcpy(p, pid.data(), pid.size());
    p = putDelimiter(p + pid.size());
    *p++ = '(';
    *p++ = level >= 1 && level <= 5 ? kLevels[level] : '_';
    *p++ = ')';
    p = putNumber(p, category, 3);
    p = putNumber(p, code, 4);
    p = putDelimiter(p);
    p = putField(p, text.c_str(), text.length(), delim, escape, false);
    p = putDelimiter(p);
    *p++ = '-';
    const std::string_view line(start, static_cast<size_t>(p - start));

    MavLogShard& shard = threadShard();
    uint64_t ticket;
    if (lastRecordDay.load(std::memory_order_acquire) == times.localDay) {
        // The usual way: only this thread's shard is locked.
        std::lock_guard<MavLinesLock> shardGuard(shard.lock);
        ticket = nextTicket.fetch_add(1);
        appendLine(shard, line, ticket);
    } else {
        // First record, or another day: the header lines first, then the record.
        std::lock_guard<MavLinesLock> guard(linesLock);
        std::lock_guard<MavLinesLock> shardGuard(shard.lock);
        fieldsHeaderDue = false;
        appendHeaderLines(shard, nowTime, times.localDay,
                          std::string_view(times.date, sizeof times.date));
        dateHeaderDue = false;
        fieldsHeaderDue = false;
        ticket = nextTicket.fetch_add(1);
        appendLine(shard, line, ticket);
    }
    return static_cast<int32_t>(ticket + 1 - collectedTicket.load(std::memory_order_relaxed));
}

void MavLogConfig::formatEvent(int32_t eventIndex, MavLogFieldSource* source, void* value1,
                               void* value2, void* value3, void* value4) {
    const double nowTime = now();
    MavLogShard& shard = threadShard();
    std::vector<int32_t> fieldList;
    XoString date, time, zone;
    char16_t delim;
    bool escape;
    {
        XoMutexGuard guard(lock);
        std::lock_guard<MavLinesLock> linesGuard(linesLock);
        std::lock_guard<MavLinesLock> shardGuard(shard.lock);
        fieldsHeaderDue = false;
        dateHeaderDue = false;
        if (eventIndex == kEventAppStart || firstRecord) {
            firstRecord = false;
            fieldsHeaderDue = true;
            dateHeaderDue = true;
        }
        const TimeTexts& times = timeTexts(nowTime, utc);
        appendHeaderLines(shard, nowTime, times.localDay,
                          std::string_view(times.date, sizeof times.date));
        if (events.find(eventIndex) == events.end()) return;
        date = XoString(std::string(times.date, sizeof times.date).c_str());
        time = XoString(std::string(times.time, sizeof times.time).c_str());
        fieldList = fields;
        delim = delimiterUnit;
        escape = escapeFields;
        timeZoneText(zone);
    }
    std::string line;
    XoString value;
    for (size_t i = 0; i < fieldList.size(); ++i) {
        if (i) appendUnit(line, delim);
        bool keepDelimiter = false;
        switch (fieldList[i]) {
        case kFieldEvent:
            value = mavEventName(eventIndex);
            break;
        case kFieldCategory:
            value = mavEventCategory(eventIndex);
            break;
        case kFieldDate:
            value = date;
            break;
        case kFieldTime:
            value = time;
            break;
        case kFieldTimeZone:
            value = zone;
            DiagnosticLogger::getLogger()->quoteField(value, false);
            break;
        default:
            value.clear();
            if (!source ||
                !source->getField(eventIndex, fieldList[i], value, value1, value2, value3, value4))
                value = u"-";
            break;
        }
        // A quoted text may hold the delimiter.
        keepDelimiter = value.length() >= 2 && value.charAt(0) == u'"' &&
                        value.charAt(value.length() - 1) == u'"';
        appendField(line, value.c_str(), value.length(), delim, escape, keepDelimiter);
    }
    std::lock_guard<MavLinesLock> shardGuard(shard.lock);
    appendLine(shard, line, nextTicket.fetch_add(1));
}
