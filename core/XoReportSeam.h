#pragma once
#include <cstdint>

// How code below the process logger reports its events: it hands a record to
// xoReportEvent, and the runtime, which owns the process logger, installs the route
// there at start-up. A record names a diagnostic message: type (1 information,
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
// The sink installed by xoSetReportSink; null when there is none.
XoReportSink xoReportSink();

// Installs the route that records take while no sink is installed (the process logger
// installs its own during static start-up); null drops them. Returns the previous one.
XoReportSink xoSetReportRoute(XoReportSink route);

// Reports the record: to the installed sink, else along the route (the process logger:
// `report` when eventLog is set, else `log` with the type as level).
void xoReportEvent(const XoReportRecord& record);
