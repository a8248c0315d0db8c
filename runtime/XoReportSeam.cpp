/*
 * Translates between plain report records and the logger's messages, in both directions. With a
 * sink installed, messages given to the logger are intercepted and reach the sink as records;
 * without one, records become messages and go to the logger. The atomic sink pointer is the only
 * shared state.
 */
#include "runtime/XoReportSeam.h"

#include "runtime/DiagnosticLogger.h"

#include <atomic>
#include <vector>

namespace {

std::atomic<XoReportSink> installedSink{nullptr};

bool toInstalledSink(const DiagnosticMessage& message, bool reported) {
    // Loaded once for both the check and the call, so a concurrent change cannot make it null in
    // between.
    XoReportSink sink = installedSink.load();
    if (!sink) return false;
    // Owns the UTF-8 bytes that record.args points to. They live until this function returns, so a
    // sink that keeps a text must copy it.
    XoUtf8String texts[4];
    XoReportRecord record;
    record.type = message.getType();
    record.category = message.getCategory();
    record.id = message.getId();
    record.eventLog = reported;
    for (const XoString& arg : message.getArguments()) {
        if (record.argc == 4) break;
        texts[record.argc] = arg.toUtf8();
        record.args[record.argc] = texts[record.argc].c_str();
        ++record.argc;
    }
    sink(record);
    return true;
}

} // namespace

XoReportSink xoSetReportSink(XoReportSink sink) {
    XoReportSink previous = installedSink.exchange(sink);
    DiagnosticLogger::setInterceptor(sink ? &toInstalledSink : nullptr);
    return previous;
}

void xoReportEvent(const XoReportRecord& record) {
    if (XoReportSink sink = installedSink.load()) {
        sink(record);
        return;
    }
    std::vector<XoString> args;
    // Stops at four even if argc is larger, since args has no more places; a null insert becomes
    // an empty text.
    for (int i = 0; i < record.argc && i < 4; ++i)
        args.emplace_back(record.args[i] ? record.args[i] : "");
    DiagnosticMessage message(record.type, record.category, record.id, args);
    if (record.eventLog)
        DiagnosticLogger::getLogger()->report(message);
    else
        DiagnosticLogger::getLogger()->log(message, record.type);
}
