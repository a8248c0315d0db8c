#include "runtime/XoAssert.h"

#include "runtime/DiagnosticLogger.h"

#include <cstring>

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
#ifdef ZYM_SOURCE_ROOT
    if (const char* hit = std::strstr(name, ZYM_SOURCE_ROOT))
        name = hit + std::strlen(ZYM_SOURCE_ROOT);
#endif
    ErrorMessage message(258, 0xc00004ffu, XoString(name), XoString::fromInt(line));
    DiagnosticLogger::getLogger()->log(message, 3);
}
