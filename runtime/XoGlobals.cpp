/*
 * Builds one process-wide object that holds shared locks and tables of fixed texts: option names,
 * configuration file names, configuration keys, scope names. The constructor first brings up the
 * thread registry and then copies each list of literals into its array, whose slots are meant to
 * be read through the enumerators of the header. xoGlobals() creates the object on its first call
 * and hands out the same one afterwards; a constant at the end makes that first call during static
 * construction.
 */
#include "runtime/XoGlobals.h"

#include "runtime/XoThreadStart.h"

namespace {

// N is deduced from both the array and the braced list, so a list with one text too many or too
// few does not compile. The order of the texts is not checked: a new enumerator needs its text at
// the same position.
template <size_t N> void fill(XoString (&out)[N], const char16_t* const (&texts)[N]) {
    for (size_t i = 0; i < N; ++i)
        out[i] = texts[i];
}

} // namespace

// The locks are already constructed when this body runs. Nothing called from here may call
// xoGlobals(), because its local static is still being initialised and re-entry is undefined
// behaviour.
XoProcessGlobals::XoProcessGlobals() {
    // The thread registry is built with the process-wide objects.
    xoThreadRegistry();

    fill(optionNames, {u"-console", u"-conf", u"-name", u"-edgeports", u"-coreports", u"-httpnport",
                       u"-httpsport", u"-adaptor", u"-vhost", u"-app", u"-inst", u"-tag",
                       u"-initialize", u"-assert", u"-nolimit"});
    // Parallel to optionNames: one XoOptionIndex value selects both, so kOptConf (1) gives "-conf"
    // there and "MAV_CONF" here.
    fill(optionKeys, {u"MAV_CONSOLE", u"MAV_CONF", u"MAV_NAME", u"MAV_EDGEPORTS", u"MAV_COREPORTS",
                      u"MAV_HTTPNPORT", u"MAV_HTTPSPORT", u"MAV_ADAPTOR", u"MAV_VHOST", u"MAV_APP",
                      u"MAV_INST", u"MAV_TAG", u"MAV_INITIALIZE", u"MAV_ASSERT", u"MAV_NOLIMIT"});
    fill(serverExecutables, {u"ZymEdge.exe", u"ZymCore.exe", u"ZymMaster.exe", u"ZymAdmin.exe",
                             u"ZymHttpCache.exe", u"zymhttpd.exe"});
    fill(reservedNames, {kXoDefaultRootName, kXoDefaultVHostName, u"registry", u"Registry",
                         u"__MAV__", u"__MAV_REGISTRY__"});
    fill(configFiles, {u"zym.ini", u"Users.xml", u"Logger.xml", u"Server.xml", u"Adaptor.xml",
                       u"Vhost.xml", u"Application.xml", u"HttpCache.xml", u"Substitution.xml"});
    fill(serverConfigKeys, {u"ThreadPoolGC",
                            u"MemPoolGC",
                            u"StringGC",
                            u"SocketGC",
                            u"SSLSessionCacheGC",
                            u"ApplicationGC",
                            u"FLVCachePurge",
                            u"SocketTimeOut",
                            u"ForceSocketGC",
                            u"CoreGC",
                            u"CoreExitDelay",
                            u"MinWorkerThreads",
                            u"MaxWorkerThreads",
                            u"WorkerThreadGCTime",
                            u"MinFiberThreads",
                            u"MaxFIberThreads",
                            u"FiberThreadGCTime",
                            u"MinEventQueueThreads",
                            u"MaxEventQueueThreads",
                            u"EventThreadGCTime",
                            u"NumSchedQueues",
                            u"CoreTimeout",
                            u"MaxPending",
                            u"BandwidthMonitor",
                            u"FLVCacheSize",
                            u"ProcVMSizeWarn",
                            u"ProcVMSizeNominal",
                            u"ProcVMSizeMonitorInterval"});
    fill(scopeSeparators, {u":", u"|", u">", u"|>", u":|>"});
    // Indexed by number, without an enum: 2 gives "inst" and 5 gives "adaptor", while 0 and 1 only
    // hold places so that the positions stay right.
    fill(scopeLevelNames, {u"0 (unknown)", u"1 (unknown)", u"inst", u"app", u"vhost", u"adaptor"});
    fill(distributionNames, {u"default", u"clients", u"insts", u"apps", u"vhosts", u"5 (unknown)"});
}

// The language makes the initialisation of the local static happen once, even when several threads
// arrive together.
XoProcessGlobals& xoGlobals() {
    // Never destroyed: detached workers may still take these locks while the process exits.
    static XoProcessGlobals* globals = new XoProcessGlobals();
    return *globals;
}

namespace {
// Touch the globals during static construction so they exist before the entry function.
const bool g_built = (xoGlobals(), true);
} // namespace
