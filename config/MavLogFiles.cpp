// MavLogConfig: file names, the rotation state file, rotation, opening and header lines.
#include "config/MavLogConfig.h"
#include "config/MavLogServer.h"
#include "core/XoMutexGuard.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoCronEntry.h"
#include "runtime/XoFileUtils.h"
#include "runtime/XoThreadStart.h"
#include "runtime/XoTimeValue.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

constexpr int kAppendMode = kXoOpenReadWrite | kXoOpenAppend | kXoOpenCreate;
// Leaves out the create flag, so a log file that has disappeared is not made again just to receive
// its end line.
constexpr int kAppendExistingMode = kXoOpenReadWrite | kXoOpenAppend;
constexpr int kTruncateMode = kXoOpenReadWrite | kXoOpenCreate | kXoOpenTruncate;
// Creates the state file when it is missing. The read then gets zero bytes, which counts as having
// no state.
constexpr int kStateReadMode = kXoOpenReadWrite | kXoOpenCreate;
constexpr uint32_t kFilePermission = kXoPermissionRead | kXoPermissionWrite;
constexpr double kDaySeconds = 86400.0;

// A name read back from the state file names a file inside the log folder: no separator,
// not "." or "..".
bool isPlainFileName(const XoString& name) {
    if (name.isEmpty() || name == u"." || name == u"..") return false;
    // Both separators are refused on every platform; find returns a negative index when the
    // character is absent.
    return name.find(u'/') < 0 && name.find(u'\\') < 0;
}

XoString softwareLine() {
    return XoString(u"#Software: Oradel Vantor Media Server 3.5.2 r654");
}

} // namespace

XoString MavLogConfig::joinDirectory(const XoString& name) const {
    XoString path;
    xoJoinPath(directory, name, path, false, false);
    return path;
}

// ---- Patterns and names ----

void MavLogConfig::setDefaultFileNameTokens() {
    // Gives the same tokens as parsing "access.[YYYYMMDDNN].log", and serves when a configured
    // pattern is refused.
    tokens.clear();
    tokens.emplace_back(kTokenLiteral, XoString(u"access."));
    tokens.emplace_back(kTokenYear, XoString(u"%04d"));
    tokens.emplace_back(kTokenMonth, XoString(u"%02d"));
    tokens.emplace_back(kTokenDay, XoString(u"%02d"));
    tokens.emplace_back(kTokenSequence, XoString(u"%02d"));
    tokens.emplace_back(kTokenLiteral, XoString(u".log"));
}

// Splits the pattern into literal text and bracketed groups of Y, M, D and N.
// "access.[YYYYMMDDNN].log" becomes "access.", %04d, %02d, %02d, %02d and ".log", with "--" as
// placeholder. A false return can leave tokens half filled, so the caller has to install the
// default tokens before a name is built.
bool MavLogConfig::parseFileNamePattern() {
    if (pattern.length() > kMaxPatternLength) return false;
    tokens.clear();
    placeholder.clear();
    XoString rest = pattern;
    bool sawSequence = false;
    // Turns one run of equal letters into a token. The run length becomes the zero-padded width,
    // so NNN gives %03d.
    auto runToken = [&](char16_t c, int run) -> bool {
        XoString width;
        width.format(u"%%0%dd", run);
        switch (c) {
        case u'Y':
            if (run != 4) return false;
            tokens.emplace_back(kTokenYear, XoString(u"%04d"));
            return true;
        case u'M':
            if (run > 2) return false;
            tokens.emplace_back(kTokenMonth, width);
            return true;
        case u'D':
            if (run > 2) return false;
            tokens.emplace_back(kTokenDay, width);
            return true;
        case u'N':
            tokens.emplace_back(kTokenSequence, width);
            // One dash for each sequence digit, so that a name built without a number still shows
            // where the number belongs.
            for (int i = 0; i < run; ++i)
                placeholder += u'-';
            sawSequence = true;
            return true;
        default:
            return false;
        }
    };
    while (rest.find(u'[') >= 0) {
        int open = rest.find(u'[');
        tokens.emplace_back(kTokenLiteral, rest.left(open));
        int close = rest.find(u']');
        // A closing bracket ahead of the opening one, as in "a]b[YYYY]", is refused as well as a
        // missing one.
        if (close < 0 || close < open) return false;
        // The length takes in the closing bracket on purpose: it differs from any letter and so
        // flushes the last run before the loop stops.
        XoString group = rest.substr(open + 1, close - open);
        group.toUpper();
        char16_t previous = 0;
        int run = 0;
        for (int i = 0; i < group.length(); ++i) {
            char16_t c = group.charAt(i);
            if (c != u'Y' && c != u'M' && c != u'D' && c != u'N' && c != u']') return false;
            if (c != previous && run > 0) {
                if (!runToken(previous, run)) return false;
                run = 0;
            }
            if (c == u']') break;
            previous = c;
            ++run;
        }
        rest = close == rest.length() - 1 ? XoString() : rest.substr(close + 1);
    }
    // Rotated files need distinct names, so a pattern without N gets a two-digit number before its
    // last literal. "x.[YYYYMMDD].log" gives "x.2024030500.log" on 5 March 2024, and a plain
    // "app.log" gives "00app.log". The placeholder stays empty in this case.
    if (!sawSequence) tokens.emplace_back(kTokenSequence, XoString(u"%02d"));
    tokens.emplace_back(kTokenLiteral, rest);
    return true;
}

// Joins the tokens for the given time and number, with date parts in local time. A negative number
// writes the placeholder, which gives a name that changes with the date but not with rotation.
void MavLogConfig::buildFileName(XoString& out, double time, int64_t sequenceNumber) const {
    out.clear();
    zym::util::XoTimeFields fields{};
    zym::util::XoTimeValue(time).toLocalFields(fields);
    for (const auto& [kind, text] : tokens) {
        if (kind == kTokenLiteral) {
            out += text;
            continue;
        }
        if (kind == kTokenSequence && sequenceNumber < 0) {
            out += placeholder;
            continue;
        }
        long long value;
        switch (kind) {
        case kTokenYear:
            value = fields.tm_year + 1900;
            break;
        case kTokenMonth:
            value = fields.tm_mon + 1;
            break;
        case kTokenDay:
            value = fields.tm_mday;
            break;
        case kTokenSequence:
            value = sequenceNumber;
            break;
        default:
            continue;
        }
        // The token texts are "%0<n>d", built by the parser.
        XoUtf8String format = text.toUtf8();
        std::string narrow(format.c_str());
        // The value is a long long, so "%02d" has to become "%02lld"; a plain %d would read an
        // argument of the wrong type. The width is a minimum, so number 123 still prints in full.
        narrow.insert(narrow.size() - 1, "ll");
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, narrow.c_str(), value);
        out += buffer;
    }
}

// ---- Header lines ----

void MavLogConfig::formatDateTime(XoString& date, XoString& time) const {
    // Date and time come from one reading of the clock, so they cannot fall on different sides of
    // midnight.
    zym::util::XoTimeValue t(now());
    date = t.format(u"%Y-%m-%d", utc);
    time = t.format(u"%H:%M:%S", utc);
}

void MavLogConfig::dateLine(XoString& out) const {
    XoString date, time;
    formatDateTime(date, time);
    out = XoString(u"#Date: ") + date + terminator;
}

void MavLogConfig::startDateLine(XoString& out) const {
    XoString date, time;
    formatDateTime(date, time);
    out = XoString(u"#Start-Date: ") + date + u" " + time + terminator;
}

void MavLogConfig::endDateLine(XoString& out) const {
    XoString date, time;
    formatDateTime(date, time);
    out = XoString(u"#End-Date: ") + date + u" " + time + terminator;
}

void MavLogConfig::timeZoneText(XoString& out) const {
    out = utc ? XoString(u"UTC") : zym::util::XoTimeValue(now()).format(u"%Z", false);
}

// Writes the version, start and software lines to the file alone, not to the log server. The date
// and fields lines are not included; rotate adds them itself.
void MavLogConfig::writeFileHeader(int fd) {
    XoString line;
    writeLine(fd, XoString(u"#Version: 1.0") + terminator, false);
    startDateLine(line);
    writeLine(fd, line, false);
    writeLine(fd, softwareLine() + terminator, false);
}

// ---- Writing ----

bool MavLogConfig::writeLine(int fd, const XoString& text, bool toServer) {
    XoUtf8String bytes = text.toUtf8();
    // The view covers the UTF-8 byte count, which is larger than the character count for text
    // outside ASCII.
    return writeLine(fd, std::string_view(bytes.c_str(), static_cast<size_t>(bytes.length())),
                     toServer);
}

// Writes to the file and the log server independently: a failed file write does not keep the
// record from the server. A target that is switched off or absent does not count as a failure, so
// with neither the result is true.
bool MavLogConfig::writeLine(int fd, std::string_view text, bool toServer) {
    bool ok = true;
    if (fileEnabled && fd >= 0)
        ok = xoWriteFully(fd, text.data(), text.size()) == static_cast<int64_t>(text.size());
    if (toServer && logServer) {
        // With an interval of 100, the fields line goes out just before the 100th record, and the
        // count then starts again from zero.
        if (++recordsSinceHeader == headerInterval) {
            std::string fieldsLine;
            {
                // The line is copied under the lock and sent after its release, so other users of
                // the lock do not wait for the network.
                std::lock_guard<MavLinesLock> guard(linesLock);
                fieldsLine = fieldsHeaderBytes;
            }
            logServer->send(fieldsLine);
            recordsSinceHeader = 0;
        }
        // send stands first in the expression so that it runs even when the file write has failed.
        ok = logServer->send(text) && ok;
        serverBacklog.store(logServer->hasBacklog(), std::memory_order_relaxed);
    }
    return ok;
}

// Called after a first open has failed, with that attempt's errno. It logs one warning, then
// sleeps before each retry and stops at the first success. With a retry count of zero it just logs
// and returns -1.
int MavLogConfig::openWithRetry(const XoString& path, int mode, uint32_t permission,
                                int32_t retryCount, int32_t retrySleep, int error) {
    XoString text;
    text.format(u"Failed to open log file %S errno=%d", path.c_str(), error);
    if (retryCount > 0) text += u" retrying";
    DiagnosticLogger* logger = DiagnosticLogger::getLogger();
    logger->log(WarningMessage(kCategoryRuntime, kIdLogNotice, text), 2);
    int fd = -1;
    for (int32_t i = 0; i < retryCount; ++i) {
        xoSleep(static_cast<double>(retrySleep));
        fd = xoOpenFile(path, mode, permission);
        if (fd >= 0) {
            logger->log(
                WarningMessage(kCategoryRuntime, kIdLogNotice, XoString(u"Recovered log ") + path),
                2);
            break;
        }
    }
    return fd;
}

// ---- Rotation state ----

bool MavLogConfig::writeRotationState(double time) {
    int fd = xoOpenFile(joinDirectory(stateFileName), kTruncateMode, kFilePermission);
    if (fd < 0) return false;
    XoString text;
    // Five lines in a fixed order: time, pattern, current file, date name and sequence.
    // readRotationState assigns them by position, so both methods have to change together.
    text.format(u"%f\n%S\n%S\n%S\n%u\n", time, pattern.c_str(), currentFile.c_str(),
                dateName.c_str(), sequence);
    XoUtf8String bytes = text.toUtf8();
    bool ok =
        xoWriteFully(fd, bytes.c_str(), static_cast<size_t>(bytes.length())) == bytes.length();
    xoCloseFile(fd);
    return ok;
}

// Fills its outputs as the lines are read and leaves the others as they were, so a short file
// still returns true. False means the file could not be opened or held nothing.
bool MavLogConfig::readRotationState(double& time, XoString& statePattern, XoString& currentName,
                                     XoString& dateNameOut, uint32_t& sequenceOut) {
    int fd = xoOpenFile(joinDirectory(stateFileName), kStateReadMode, kFilePermission);
    if (fd < 0) return false;
    char stateBuffer[kStateBufferSize];
    int64_t n = xoReadFully(fd, stateBuffer, sizeof stateBuffer);
    xoCloseFile(fd);
    if (n <= 0) return false;
    std::string_view text(stateBuffer, static_cast<size_t>(n));
    int piece = 0;
    size_t start = 0;
    while (start < text.size() && piece < 5) {
        size_t end = text.find('\n', start);
        // The last line may lack its newline; it then ends at the end of the text, and the next
        // start lies past it and ends the loop.
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        switch (piece++) {
        case 0:
            time = std::atof(line.c_str());
            break;
        case 1:
            statePattern = XoString(line.c_str());
            break;
        case 2:
            currentName = XoString(line.c_str());
            break;
        case 3:
            dateNameOut = XoString(line.c_str());
            break;
        case 4:
            sequenceOut = static_cast<uint32_t>(std::atoi(line.c_str()));
            break;
        }
    }
    return true;
}

// ---- Rotation ----

bool MavLogConfig::needsRotation(double nowTime, uint64_t sizeKb) const {
    // Both limits are inclusive. The caller passes whole kilobytes rounded down, so a file one
    // byte short of 10240 KB counts as 10239 and stays.
    return sizeKb >= maxSize || nowTime >= nextRotation;
}

// Sets nextRotation according to the rotation kind and saves it in the state file. The result
// depends on nowTime and the stored schedule, so a second call with the same nowTime gives the
// same time.
void MavLogConfig::scheduleNextRotation(double nowTime) {
    double written = nowTime;
    if (rotationType == kRotateInterval) {
        nextRotation = nowTime + rotationInterval * 60.0;
        written = nextRotation;
    } else if (rotationType == kRotateCron) {
        double found = 0;
        // An expression with no next time leaves nextRotation as it was.
        if (XoCronEntry(cronExpression).getNextTime(nowTime, found)) {
            nextRotation = found;
            written = found;
        }
    } else {
        zym::util::XoTimeValue schedule(scheduleTime);
        if (nextRotation == 0) {
            if (schedule.seconds() <= nowTime) schedule.add(zym::util::XoTimeValue::kDays, 1);
        } else {
            // Skips a long gap in one step and leaves the rest to the loop. At 10.5 days behind it
            // adds 9 days, which leaves 1.5, and the loop adds two more to land half a day ahead.
            double behind = nowTime - schedule.seconds();
            if (behind > 2 * kDaySeconds)
                schedule.add(zym::util::XoTimeValue::kDays,
                             static_cast<int>(behind / kDaySeconds) - 1);
            while (schedule.seconds() <= nowTime)
                schedule.add(zym::util::XoTimeValue::kDays, 1);
        }
        scheduleTime = schedule.seconds();
        nextRotation = scheduleTime;
        written = scheduleTime;
    }
    // This saves currentFile, dateName and sequence too, so callers have to update those members
    // before they schedule.
    writeRotationState(written);
}

// Closes the current file with an end line, frees or picks the next name and starts the new file
// with its header. path goes in as the old file and comes out as the one to open next.
bool MavLogConfig::rotate(XoString& path, double nowTime) {
    XoString line;
    int old = xoOpenFile(path, kAppendExistingMode, kFilePermission);
    if (old >= 0) {
        endDateLine(line);
        writeLine(old, line, false);
        xoCloseFile(old);
    }
    XoString name;
    if (rename) {
        XoString target;
        buildFileName(name, nowTime, history);
        target = joinDirectory(name);
        // Shifts each file up by one, starting with the oldest. With a history of 5, number 4
        // replaces 5, then 3 replaces 4, down to 0 becoming 1, so number 0 is free for the new
        // file. The signed count makes a history of 0 skip the loop; unsigned, it would wrap
        // around.
        for (int64_t n = static_cast<int64_t>(history) - 1; n >= 0; --n) {
            buildFileName(name, nowTime, n);
            XoString source = joinDirectory(name);
            // The target is removed first because renaming onto an existing file can fail on some
            // platforms.
            xoDeleteFile(target);
            xoRename(source, target);
            target = source;
        }
        xoDeleteFile(target);
        path = target;
        buildFileName(name, nowTime, 0);
    } else {
        // Numbers grow here instead of being shifted. With a history of 5 and sequence 7, number 2
        // is deleted and 8 is started, leaving 3 to 7 as the five older files. The test also keeps
        // the difference from going negative, which would build the placeholder name.
        if (sequence >= history) {
            buildFileName(name, nowTime, static_cast<int64_t>(sequence) - history);
            xoDeleteFile(joinDirectory(name));
        }
        ++sequence;
        buildFileName(name, nowTime, sequence);
        path = joinDirectory(name);
    }
    int fd = xoOpenFile(path, kTruncateMode, kFilePermission);
    if (fd >= 0) {
        writeFileHeader(fd);
        bool dateQueued, fieldsQueued;
        std::string fieldsLine;
        {
            // Flags and header text are read under one lock so that they match each other; the
            // file is written after its release.
            std::lock_guard<MavLinesLock> guard(linesLock);
            dateQueued = dateLineQueued;
            fieldsQueued = fieldsLineQueued;
            fieldsLine = fieldsHeaderBytes;
        }
        // A date or fields line that is already queued is left out here, so that the new file does
        // not receive it twice.
        if (!dateQueued) {
            dateLine(line);
            writeLine(fd, line, false);
        }
        if (!fieldsQueued) writeLine(fd, fieldsLine, false);
        xoCloseFile(fd);
        // Set just when the new file has opened, and before scheduling, which stores the name.
        currentFile = name;
    }
    scheduleNextRotation(nowTime);
    return true;
}

// Opens the log for appending, resuming from the saved rotation state, and returns its descriptor.
// It returns -1 when file output is off or the open fails; writeLine skips the file for a negative
// descriptor, so sending to the server still works.
int MavLogConfig::openLogFile(int32_t retryCount, int32_t retrySleep) {
    if (!fileEnabled) return -1;
    double nowTime = now();
    double stateTime = 0;
    XoString statePattern;
    if (readRotationState(stateTime, statePattern, currentFile, dateName, sequence))
        nextRotation = stateTime;
    // Names read back are joined to the log folder: a state naming anything but a plain
    // file name there counts as no state at all.
    if ((!currentFile.isEmpty() && !isPlainFileName(currentFile)) ||
        (!dateName.isEmpty() && !isPlainFileName(dateName))) {
        // The empty pattern is what leads to a new start below, and it also keeps changed false,
        // so no end line goes to the rejected name.
        currentFile.clear();
        dateName.clear();
        statePattern.clear();
    }

    XoString nowDateName, fileName;
    // With -1 the name holds dashes for the number, such as "access.20240305--.log". Comparing it
    // with the saved one reveals a new day without being misled by rotations within the day.
    buildFileName(nowDateName, nowTime, -1);
    buildFileName(fileName, nowTime, sequence);
    bool changed = !statePattern.isEmpty() &&
                   (statePattern != pattern || (!dateName.isEmpty() && dateName != nowDateName));
    if (changed && !currentFile.isEmpty()) {
        XoString oldPath = joinDirectory(currentFile);
        int old = xoOpenFile(oldPath, kAppendExistingMode, kFilePermission);
        if (old < 0)
            old = openWithRetry(oldPath, kAppendExistingMode, kFilePermission, retryCount,
                                retrySleep, errno);
        if (old >= 0) {
            XoString line;
            endDateLine(line);
            writeLine(old, line, false);
            xoCloseFile(old);
        }
    }
    // A first start, a new pattern or a new day begins again at number 0. The names are set before
    // scheduling because that call saves them.
    if (statePattern.isEmpty() || changed) {
        dateName = nowDateName;
        sequence = 0;
        buildFileName(fileName, nowTime, 0);
        currentFile = fileName;
        scheduleNextRotation(nowTime);
    }

    XoString path = joinDirectory(fileName);
    XoFileStat status{};
    bool isNew;
    if (xoStat(path, status) != 0) {
        scheduleNextRotation(nowTime);
        isNew = true;
    } else {
        uint64_t sizeKb = static_cast<uint64_t>(status.size) / 1024;
        if (needsRotation(nowTime, sizeKb)) {
            // rotate changes path and has already written the header, so isNew stays false to
            // avoid a second one.
            rotate(path, nowTime);
            isNew = false;
        } else {
            // An existing but empty file still needs its header and counts as new.
            isNew = status.size == 0;
        }
    }
    // Append mode keeps the header that rotate may just have written and the records of earlier
    // runs.
    int fd = xoOpenFile(path, kAppendMode, kFilePermission);
    if (fd < 0)
        fd = openWithRetry(path, kAppendMode, kFilePermission, retryCount, retrySleep, errno);
    if (fd < 0) return -1;
    if (isNew) {
        writeFileHeader(fd);
        sequence = 0;
    }
    return fd;
}
