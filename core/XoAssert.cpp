#include "core/XoAssert.h"

#include "core/XoMessageIds.h"
#include "core/XoReportSeam.h"
#include "core/XoString.h"
#include "core/XoUtf8String.h"

namespace {

// A failed check inside the logger's own path (its lock, say) would report again and
// again; reports nested deeper than this on one thread are dropped.
constexpr int kMaxNesting = 4;
thread_local int nesting = 0;

struct NestingGuard {
    NestingGuard() { ++nesting; }
    ~NestingGuard() { --nesting; }
};

} // namespace

void xoReportAssert(const char* file, int line) {
    if (nesting >= kMaxNesting) return;
    NestingGuard guard;
    const char* name = file ? file : "";
    // Through the wide form, as every insert of a diagnostic message: a name that is not
    // UTF-8 is reported empty.
    const XoUtf8String fileText = XoString(name).toUtf8();
    const XoUtf8String lineText = XoString::fromInt(line).toUtf8();
    XoReportRecord record;
    record.type = 3;
    record.category = zym::msgcat::kRuntime;
    record.id = zym::msg::kInternalCheckFailed;
    record.args[0] = fileText.c_str();
    record.args[1] = lineText.c_str();
    record.argc = 2;
    record.eventLog = false;
    xoReportEvent(record);
}
