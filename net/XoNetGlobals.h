#pragma once
#include "core/XoCoreGlobals.h"
#include "core/XoThreadOnlyMutex.h"

#include <atomic>
#include <cstdint>

// Process-wide objects of the network library, beside xoNetworkEnv(). They are built
// together, in the order of the members below, during static start-up, and live until the
// process ends: worker threads may still run while the process exits.

constexpr int32_t kXoChunkChannelIdBaseDefault = 3;

struct XoNetGlobals {
    XoNetGlobals() = default;
    XoNetGlobals(const XoNetGlobals&) = delete;
    XoNetGlobals& operator=(const XoNetGlobals&) = delete;

    // First id of the ordinary chunk channels of encrypted RTMP versions
    // (xoSetChunkChannelIdBase).
    std::atomic<int32_t> chunkChannelIdBase{kXoChunkChannelIdBaseDefault};
    XoThreadOnlyMutex ioHandleMutexes[kXoLockArraySize];
    int32_t ioHandleCounter = 0;
};

XoNetGlobals& xoNetGlobals();

// The next I/O-handle mutex, handed out in turn.
XoThreadOnlyMutex* xoNextIOHandleMutex();

// XoChunkChannelIdBase: 3 at start-up. The setter takes 3 to 65600; any other value is
// reported (xoReportAssert) and 3 is stored.
int32_t xoChunkChannelIdBase();
void xoSetChunkChannelIdBase(int32_t value);
