#pragma once
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"
#include "runtime/XoConditionSignal.h"

#include <cstdint>

// Process-wide objects of the library and the service. They are built together,
// in the order of the members below, on first use (before any thread but the first
// can reach them: the program touches them at start-up), and live until the
// process ends: worker threads may still run while the process exits. The core library's
// objects (xoCoreGlobals) and the network library's (xoNetGlobals, xoNetworkEnv) are built
// in their own libraries in the same way.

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

// The reserved names of the adaptor and of the virtual host that a name without them means.
inline constexpr const char16_t* kXoDefaultRootName = u"_defaultRoot_";
inline constexpr const char16_t* kXoDefaultVHostName = u"_defaultVHost_";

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
    XoThreadOnlyMutex configSymbolLock{true};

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
};

XoProcessGlobals& xoGlobals();
