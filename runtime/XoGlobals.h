#pragma once
#include "core/XoString.h"
#include "core/XoUtf8String.h"
#include "runtime/XoConditionSignal.h"
#include "runtime/XoThreadOnlyMutex.h"

#include <atomic>
#include <cstdint>

// Process-wide objects of the library and the service. They are built together,
// in the order of the members below, on first use (before any thread but the first
// can reach them: the program touches them at start-up), and live until the
// process ends: worker threads may still run while the process exits.

constexpr int kXoLockArraySize = 250;
constexpr int32_t kXoChunkChannelIdBaseDefault = 3;

// Indices into XoProcessGlobals::optionNames and ::optionKeys.
enum XoOptionIndex {
    kOptConsole,
    kOptConf,
    kOptName,
    kOptEdgePorts,
    kOptCorePorts,
    kOptHttpNPort,
    kOptHttpsPort,
    kOptAdaptor,
    kOptVHost,
    kOptApp,
    kOptInst,
    kOptTag,
    kOptInitialize,
    kOptAssert,
    kOptNoLimit,
    kOptionCount
};

enum XoServerExecutableIndex {
    kExeEdge,
    kExeCore,
    kExeMaster,
    kExeAdmin,
    kExeHttpCache,
    kExeHttpd,
    kServerExecutableCount
};

enum XoReservedNameIndex {
    kDefaultRoot,
    kDefaultVHost,
    kRegistryLower,
    kRegistryUpper,
    kMavQueue,
    kMavRegistryQueue,
    kReservedNameCount
};

enum XoConfigFileIndex {
    kZymIni,
    kUsersXml,
    kLoggerXml,
    kServerXml,
    kAdaptorXml,
    kVhostXml,
    kApplicationXml,
    kHttpCacheXml,
    kSubstitutionXml,
    kConfigFileCount
};

enum XoServerConfigKeyIndex {
    kThreadPoolGC,
    kMemPoolGC,
    kStringGC,
    kSocketGC,
    kSSLSessionCacheGC,
    kApplicationGC,
    kFLVCachePurge,
    kSocketTimeOut,
    kForceSocketGC,
    kCoreGC,
    kCoreExitDelay,
    kMinWorkerThreads,
    kMaxWorkerThreads,
    kWorkerThreadGCTime,
    kMinFiberThreads,
    kMaxFiberThreads,
    kFiberThreadGCTime,
    kMinEventQueueThreads,
    kMaxEventQueueThreads,
    kEventThreadGCTime,
    kNumSchedQueues,
    kCoreTimeout,
    kMaxPending,
    kBandwidthMonitor,
    kFLVCacheSize,
    kProcVMSizeWarn,
    kProcVMSizeNominal,
    kProcVMSizeMonitorInterval,
    kServerConfigKeyCount
};

enum XoScopeSeparatorIndex {
    kSepColon,
    kSepBar,
    kSepGreater,
    kSepBarGreater,
    kSepAll,
    kScopeSeparatorCount
};

struct XoProcessGlobals {
    XoProcessGlobals();
    XoProcessGlobals(const XoProcessGlobals&) = delete;
    XoProcessGlobals& operator=(const XoProcessGlobals&) = delete;

    XoThreadOnlyMutex loggerLock{true};
    // First id of the ordinary chunk channels of encrypted RTMP versions
    // (xoSetChunkChannelIdBase).
    std::atomic<int32_t> chunkChannelIdBase{kXoChunkChannelIdBaseDefault};
    XoThreadOnlyMutex configSymbolLock{true};
    XoThreadOnlyMutex ioHandleMutexes[kXoLockArraySize];
    // The network environment comes here in the order. It belongs to the network library,
    // which this library does not link, so it is built there (xoNetworkEnv() in
    // net/XoNetworkEnv.h) during static start-up and likewise never destroyed.
    XoUtf8String emptyUtf8;
    XoString emptyWide;
    XoThreadOnlyMutex messageMutexes[kXoLockArraySize];

    XoString optionNames[kOptionCount];
    XoString optionKeys[kOptionCount];
    XoString serverExecutables[kServerExecutableCount];
    XoString reservedNames[kReservedNameCount];
    XoString configFiles[kConfigFileCount];
    XoString serverConfigKeys[kServerConfigKeyCount];

    XoString scopeSeparators[kScopeSeparatorCount];
    XoString scopeLevelNames[6];
    XoString distributionNames[6];

    XoThreadOnlyMutex rootShutdownLock{true};
    XoConditionSignal rootShutdownSignal;

    int32_t ioHandleCounter = 0;
    uint32_t messageCounter = 0;
};

XoProcessGlobals& xoGlobals();

// The next I/O-handle mutex, handed out in turn.
XoThreadOnlyMutex* xoNextIOHandleMutex();
// The next message mutex, handed out in turn without a lock (two messages made
// at the same moment may share one).
XoThreadOnlyMutex* xoNextMessageMutex();

// XoChunkChannelIdBase: 3 at start-up. The setter takes 3 to 65600; any other value is
// reported (xoReportAssert) and 3 is stored.
int32_t xoChunkChannelIdBase();
void xoSetChunkChannelIdBase(int32_t value);

// Index of a lock for the n-th object; valid for every n, the counter's wrap included.
inline int xoLockIndex(int32_t n) {
    return static_cast<int>(static_cast<uint32_t>(n) % kXoLockArraySize);
}
