#include "core/XoCoreGlobals.h"

#include <atomic>

XoCoreGlobals& xoCoreGlobals() {
    // Never destroyed: detached workers may still take these locks while the process exits.
    static XoCoreGlobals* globals = new XoCoreGlobals();
    return *globals;
}

namespace {
// Touch the globals during static construction so they exist before the entry function.
const bool g_built = (xoCoreGlobals(), true);
} // namespace

XoThreadOnlyMutex* xoNextMessageMutex() {
    XoCoreGlobals& g = xoCoreGlobals();
    uint32_t c =
        std::atomic_ref<uint32_t>(g.messageCounter).fetch_add(1, std::memory_order_relaxed);
    return &g.messageMutexes[c % kXoLockArraySize];
}
