/*
 * Passes records to the C library's syslog, with the levels mapped to its priorities and one ident
 * for the process.
 */
#include "platform/PlSyslog.h"

#include <cstring>
#include <mutex>
#include <syslog.h>

namespace {

std::mutex identLock;
char identText[64];

int priorityOf(PlSyslogLevel level) {
    switch (level) {
    case PlSyslogLevel::Error:
        return LOG_ERR;
    case PlSyslogLevel::Warning:
        return LOG_WARNING;
    case PlSyslogLevel::Notice:
        return LOG_NOTICE;
    case PlSyslogLevel::Info:
        break;
    }
    return LOG_INFO;
}

} // namespace

void plSyslogOpen(const char* ident) {
    // Keeps two openings from mixing their texts in the shared buffer.
    std::lock_guard<std::mutex> g(identLock);
    // openlog keeps the pointer, so the text lives in static storage.
    std::strncpy(identText, ident ? ident : "", sizeof identText - 1);
    // strncpy writes no terminator when it cuts a long ident.
    identText[sizeof identText - 1] = 0;
    openlog(identText, LOG_PID, LOG_DAEMON);
}

void plSyslogWrite(PlSyslogLevel level, const char* text) {
    syslog(priorityOf(level), "%s", text ? text : "");
}
