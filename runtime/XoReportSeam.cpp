#include "runtime/XoReportSeam.h"

#include <atomic>
#include <cstdio>

namespace {

void stderrSink(const XoReportRecord& r) {
    char line[1024];
    int n = std::snprintf(line, sizeof line, "[%s 0x%08x cat %u]", r.eventLog ? "report" : "log",
                          r.id, r.category & 0xFFFFu);
    for (int i = 0; i < r.argc && n > 0 && n < (int)sizeof line; ++i)
        n += std::snprintf(line + n, sizeof line - n, " %s", r.args[i] ? r.args[i] : "");
    std::fprintf(stderr, "%s\n", line);
}

std::atomic<XoReportSink> g_sink{&stderrSink};

} // namespace

XoReportSink xoSetReportSink(XoReportSink sink) {
    return g_sink.exchange(sink ? sink : &stderrSink);
}

void xoReportEvent(const XoReportRecord& record) {
    g_sink.load()(record);
}
