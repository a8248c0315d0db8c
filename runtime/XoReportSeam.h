#pragma once
#include <cstdint>

// Where runtime code reports its events until every call site builds its
// DiagnosticMessage itself. A record names a diagnostic message: type (1 information,
// 2 warning, 3 error), 16-bit category, 32-bit id and up to four narrow (UTF-8)
// inserts. `eventLog` is true for reports that must reach the event log, false for
// messages only logged.
struct XoReportRecord {
    int type = 3;
    uint32_t category = 0;
    uint32_t id = 0;
    const char* args[4] = {};
    int argc = 0;
    bool eventLog = false;
};

using XoReportSink = void (*)(const XoReportRecord&);

// Installs a sink that takes every record in place of the process logger: those of
// xoReportEvent and, as records, the messages handed to the process logger directly
// (their first four inserts). Null restores the default, the process logger. Returns
// the previous sink.
XoReportSink xoSetReportSink(XoReportSink sink);

// Reports the record: to the installed sink, else to the process logger (`report`
// when eventLog is set, else `log` with the type as level).
void xoReportEvent(const XoReportRecord& record);
