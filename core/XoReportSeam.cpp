/*
 * Hands each record to the first function pointer that is set, sink before route; both are swapped
 * by atomic exchange, so a caller gets back exactly the pointer it replaced and can restore it.
 */
#include "core/XoReportSeam.h"

#include <atomic>

namespace {

// Constant-initialised, so both are valid before any static constructor runs.
std::atomic<XoReportSink> installedSink{nullptr};
std::atomic<XoReportSink> installedRoute{nullptr};

} // namespace

XoReportSink xoSetReportSink(XoReportSink sink) {
    return installedSink.exchange(sink);
}

XoReportSink xoReportSink() {
    return installedSink.load();
}

XoReportSink xoSetReportRoute(XoReportSink route) {
    return installedRoute.exchange(route);
}

void xoReportEvent(const XoReportRecord& record) {
    XoReportSink sink = installedSink.load();
    if (!sink) sink = installedRoute.load();
    if (sink) sink(record);
}
