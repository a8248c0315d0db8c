#include "net/XoNetGlobals.h"

#include "core/XoAssert.h"
#include "core/XoObject.h"

XoNetGlobals& xoNetGlobals() {
    // Never destroyed: detached workers may still take these locks while the process exits.
    static XoNetGlobals* globals = new XoNetGlobals();
    return *globals;
}

namespace {
// Touch the globals during static construction so they exist before the entry function.
const bool g_built = (xoNetGlobals(), true);
} // namespace

XoThreadOnlyMutex* xoNextIOHandleMutex() {
    XoNetGlobals& g = xoNetGlobals();
    return &g.ioHandleMutexes[xoLockIndex(xoAtomicIncrement(&g.ioHandleCounter))];
}

int32_t xoChunkChannelIdBase() {
    return xoNetGlobals().chunkChannelIdBase.load(std::memory_order_relaxed);
}

void xoSetChunkChannelIdBase(int32_t value) {
    if (value < 3 || value > 65600) {
        xoReportAssert(__FILE__, __LINE__);
        value = kXoChunkChannelIdBaseDefault;
    }
    xoNetGlobals().chunkChannelIdBase.store(value, std::memory_order_relaxed);
}
