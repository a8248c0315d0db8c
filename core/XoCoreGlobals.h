#pragma once
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"
#include "core/XoUtf8String.h"

#include <cstdint>

// Process-wide objects of the core library. They are built together, in the order of the
// members below, during static start-up, and live until the process ends: worker threads
// may still run while the process exits.

constexpr int kXoLockArraySize = 250;

struct XoCoreGlobals {
    XoCoreGlobals() = default;
    XoCoreGlobals(const XoCoreGlobals&) = delete;
    XoCoreGlobals& operator=(const XoCoreGlobals&) = delete;

    XoUtf8String emptyUtf8;
    XoString emptyWide;
    XoThreadOnlyMutex messageMutexes[kXoLockArraySize];
    uint32_t messageCounter = 0;
};

XoCoreGlobals& xoCoreGlobals();

// The next message mutex, handed out in turn without a lock (two messages made
// at the same moment may share one).
XoThreadOnlyMutex* xoNextMessageMutex();

// Index of a lock for the n-th object; valid for every n, the counter's wrap included.
inline int xoLockIndex(int32_t n) {
    return static_cast<int>(static_cast<uint32_t>(n) % kXoLockArraySize);
}
