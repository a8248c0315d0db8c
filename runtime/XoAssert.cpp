#include "runtime/XoAssert.h"

#include "core/XoMessageIds.h"
#include "runtime/DiagnosticLogger.h"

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
    ErrorMessage message(zym::msgcat::kRuntime, zym::msg::kInternalCheckFailed, XoString(name),
                         XoString::fromInt(line));
    DiagnosticLogger::getLogger()->log(message, 3);
}
