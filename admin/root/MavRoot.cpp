/*
 * Carries a server process from its command line to its shutdown. run() parses the options, loads
 * the configuration and sets up the network environment; init() then builds the queue, scheduler
 * and monitor, start() sets the queue, pools and monitor going, and waitForShutdown() blocks until
 * the stop state changes. The stop counts, the started hook and the shutdown lock and signal
 * belong to the process, not to one object. The configuration readers at the end serve settings
 * from the same tree, preferring the section named after this process.
 */
#include "admin/root/MavRoot.h"

#include "admin/root/MavSettings.h"
#include "admin/root/MavSignals.h"
#include "core/XoAssert.h"
#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "core/XoTextUtils.h"
#include "core/XoThrowable.h"
#include "net/XoAsyncIO.h"
#include "net/XoCommBridge.h"
#include "net/XoNetworkEnv.h"
#include "platform/PlSocket.h"
#include "platform/PlThread.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/DiagnosticMessage.h"
#include "runtime/XoFileUtils.h"
#include "runtime/XoGlobals.h"
#include "runtime/XoProcessUtils.h"
#include "runtime/XoScheduler.h"
#include "runtime/XoSystemInfo.h"
#include "runtime/XoThreadPool.h"
#include "runtime/ZymFiber.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>

namespace {

// Shared by every root in the process. waitForShutdown() sleeps while the first is not zero and
// the second is zero.
std::atomic<int32_t> runningCount{0};
std::atomic<int32_t> stopCount{0};
std::atomic<MavRoot::StartedHook> startedHook{nullptr};

IMutex& shutdownLock() {
    return xoGlobals().rootShutdownLock;
}

XoConditionSignal& shutdownSignal() {
    return xoGlobals().rootShutdownSignal;
}

void report(const DiagnosticMessage& message) {
    DiagnosticLogger::getLogger()->report(message);
}

// Each child found is the parent of the next lookup, so {Server, ResourceLimits} leads to the
// ResourceLimits element inside Server.
XoConfigNodePtr childPath(const XoConfigNodePtr& root,
                          std::initializer_list<const char16_t*> path) {
    XoConfigNodePtr n = root;
    for (const char16_t* name : path)
        n = getConfigChild(n, XoString(name));
    return n;
}

} // namespace

// ---- IpcQ ----

MavRoot::IpcQ::IpcQ(MavRoot* root, const XoString& baseName, uint32_t segmentSize,
                    int32_t queueLimit, int32_t role, const XoString& name,
                    int32_t conditionPoolSize, const void* data, uint32_t dataLength, int32_t value)
    : XoIpcQueue(baseName, segmentSize, queueLimit, role, name, conditionPoolSize, data, dataLength,
                 value),
      root(root) {}

// Detaches here because onMessage is overridden in this class: once this destructor has ended, a
// virtual call would no longer reach the override.
MavRoot::IpcQ::~IpcQ() {
    detach();
}

void MavRoot::IpcQ::onMessage(int32_t senderPid, int32_t type, int32_t value, const void* data,
                              uint32_t length) {
    root->onIpcMessage(senderPid, type, value, data, length);
}

// ---- Construction ----

MavRoot::MavRoot() : pagefileUsage(&XoSysUtil::getProcessPagefileUsage) {
    timerResolution.set(zym::util::XoPreciseTime(10000));
    commBridge = new XoCommBridge(XoCommBridge::kStream);
    serviceName = XoString(u"NotSet");
    try {
        // A failure leaves exeDir empty instead of ending the construction.
        exeDir = xoGetExecutableDir();
    } catch (const XoThrowable&) {
    }
    cpuCount = static_cast<int32_t>(XoSysUtil::getCPUCount());
    // getCPUUsage() divides by this count, so it must not be zero.
    if (cpuCount < 1) cpuCount = 1;
    setRoot(this);
}

MavRoot::~MavRoot() {
    // The monitor and scheduler are stopped first, while the members that their callbacks may use
    // still exist. After a completed shutdown() the pool and bridge pointers are null, and
    // deleting them again does nothing.
    if (monitor) monitor->stop();
    if (scheduler) scheduler->stop();
    // Another root may have registered itself since; only this object's own registration is
    // withdrawn.
    if (::getRoot() == static_cast<IRoot*>(this)) setRoot(nullptr);
    ipcQueue.reset();
    delete workerPool;
    delete fiberThreadPool;
    if (fiberPool) fiberPool->shutdown();
    delete commBridge;
}

// ---- Run ----

int32_t MavRoot::run(int argc, char** argv) {
    // The failure code stands until waitForShutdown() returns, so a configuration that does not
    // load, a false from init() or start(), or an exception all end in the failure report below.
    exitCode = 100;
    installSignalHandlers();
    setLocale();
    buildOptionMap(argc, argv);
    // Roots given through setConfigRoots() replace the configuration files, so nothing is loaded
    // then.
    const bool loaded = serverRootOverride ? true : serverConfig.load();
    if (loaded) {
        XoConfigNodePtr v6 = childPath(getRoot(0), {u"Server", u"NetworkingIPv6"});
        XoString enable;
        if (v6) enable = v6->getAttribute(XoString(u"enable"));
        ipv6Setting = enable.equalsIgnoreCase(u"true");
        // Must come before init(), which reports the host's addresses and may take the loopback
        // name from this environment.
        xoNetworkEnv().init(ipv6Setting);
        try {
            if (init(argc, argv) && start()) {
                // Runs on this thread after a successful start and before the wait. The pointer is
                // loaded once, so a change by another thread cannot make it null between the test
                // and the call.
                if (StartedHook hook = startedHook.load()) hook();
                exitCode = waitForShutdown();
            }
        } catch (const XoIpcQException& e) {
            reportIpcFailure(e);
        } catch (const XoThrowable&) {
        }
    }
    if (exitCode != 0)
        report(ErrorMessage(zym::msgcat::kServiceHost, zym::msg::kRunFailed, XoString()));
    return exitCode;
}

// Turns "-name" into the key "MAV_NAME" and gives it the arguments up to the next one that begins
// with "-". Arguments before the first option, normally the program path, are stored under the
// empty key.
void MavRoot::buildOptionMap(int argc, char** argv) {
    XoString key;
    for (int i = 0; i < argc; ++i) {
        XoString arg(argv[i] ? argv[i] : "");
        if (arg.charAt(0) == u'-') {
            key = XoString(u"MAV_");
            XoString name = arg.substr(1);
            name.toUpper();
            key += name;
            // A repeated option starts afresh: "-conf a -conf b" leaves only "b".
            options[key] = XoString();
        } else {
            XoString& value = options[key];
            if (value.isEmpty()) {
                value = arg;
            } else {
                // Further arguments are joined with a space, so a path split as "my" and "dir"
                // becomes "my dir".
                value += u' ';
                value += arg;
            }
        }
    }
    auto conf = options.find(XoString(u"MAV_CONF"));
    if (conf != options.end()) {
        xoNormalizeSeparators(conf->second);
        // run() calls this method before it loads the configuration, so the variable is already
        // set at that time.
        xoSetEnv(XoOemString("XO_CONF_FILE"), XoOemString(conf->second));
    }
    if (options.count(XoString(u"MAV_CONSOLE"))) consoleFlag = true;
}

XoString MavRoot::getOption(const XoString& key) const {
    auto it = options.find(key);
    return it == options.end() ? XoString() : it->second;
}

void MavRoot::setLocale() {
    // Character handling in UTF-8; numbers and messages keep the C conventions.
    std::setlocale(LC_CTYPE, "C.UTF-8");
}

bool MavRoot::init(int argc, char** argv) {
    if (consoleFlag) {
        DiagnosticLogger::setConsoleEcho(true);
        xoPrintf(u"%S %S (%S)", u"Oradel", u"Vantor Media Server", processName.c_str());
        xoPrintf(u" [%s.%s]\n", "3.5.2", "r654");
        xoPrintf(u"Console mode.\n");
        std::fflush(stdout);
    }
    reportNetwork();
    if (reportsLifecycle())
        report(InformationMessage(zym::msgcat::kServiceHost, zym::msg::kServerInitialising));
    // The order counts: the settings are applied before the queue, scheduler and monitor are
    // built, and none of the three is started by this method's own lines.
    readServerSettings();
    createIpcQueue();
    createScheduler();
    createMonitor();
    return true;
}

void MavRoot::reportNetwork() {
    XoNetworkEnv& env = xoNetworkEnv();
    auto line = [](const XoString& text) {
        DiagnosticLogger::getLogger()->log(
            InformationMessage(zym::msgcat::kRuntime, zym::msg::kText, text), 1);
    };
    if (env.isIPv6Installed()) {
        line(XoString(u"ZYM detected IPv6 protocol stack!"));
        XoString config;
        config.format(u"ZYM config <%S enable=%S>", u"NetworkingIPv6",
                      ipv6Setting ? u"true" : u"false");
        line(config);
        XoString mode;
        mode.format(u"ZYM running in %S protocol stack mode!",
                    env.isIPv6Enabled() ? u"IPv6" : u"IPv4");
        line(mode);
    }
    // The host line is written even when neither address is known; each address is added only if
    // it is not empty.
    XoString host(u"Host: ");
    host += env.getHostName();
    const XoString& v4 = env.getHostAddress(kPlAfInet);
    if (!v4.isEmpty()) {
        host += u" IPv4: ";
        host += v4;
    }
    const XoString& v6 = env.getHostAddress(kPlAfInet6);
    if (!v6.isEmpty()) {
        host += u" IPv6: ";
        host += v6;
    }
    line(host);
}

void MavRoot::readServerSettings() {
    XoConfigNodePtr server = childPath(getRoot(0), {u"Server"});
    uint32_t readSize = xoReadBufferSize();
    readConfigUInt(getConfigChild(server, XoString(u"ReadBufferSize")), readSize);
    // Held within 128 to 65536: 100 becomes 128 and 70000 becomes 65536. Without the element the
    // current size is kept, within the same bounds.
    xoSetReadBufferSize(readSize < 128 ? 128 : readSize > 65536 ? 65536 : readSize);
    uint32_t threshold = 70;
    readConfigUInt(getConfigChild(server, XoString(u"ReadBufferThreshold")), threshold);
    xoSetReadBufferThreshold(threshold > 100 ? 100 : threshold);
    configureFibers(getConfigChild(server, XoString(u"Fibers")));
    XoString localhost;
    readConfigString(getConfigChild(server, XoString(u"Localhost")), localhost);
    // An absent or empty element falls back to the loopback name, so a name is passed on in either
    // case.
    if (localhost.isEmpty()) localhost = xoNetworkEnv().getLoopbackName(0);
    xoNetworkEnv().setLocalhost(localhost);
    XoString publicIp;
    if (readConfigString(getConfigChild(server, XoString(u"PublicIP")), publicIp))
        xoNetworkEnv().setPublicIP(publicIp);
}

// Reads one queue's limits and replaces unusable values instead of failing. A heap size of 0
// counts as 100, which gives a segment of 100 * 1024 = 102400 bytes.
MavRoot::QueueSettings MavRoot::readQueueSettings(const char16_t* element) {
    XoConfigNodePtr q =
        childPath(getRoot(0), {u"Server", u"ResourceLimits", u"IPCQueues", element});
    QueueSettings out;
    uint32_t heapKb = 100;
    readConfigUInt(getConfigChild(q, XoString(u"HeapSize")), heapKb);
    if (heapKb == 0) heapKb = 100;
    readConfigInt(getConfigChild(q, XoString(u"MaxQueueSize")), out.maxQueue);
    // -1 and -2 are passed through to the queue unchanged; 0 and anything below -2 become 100.
    if (out.maxQueue == 0 || out.maxQueue < -2) out.maxQueue = 100;
    readConfigInt(getConfigChild(q, XoString(u"ConditionPoolSize")), out.conditions);
    if (out.conditions < 1) out.conditions = -1;
    // The segment size is bounded: a size beyond 4 GB wraps in 32 bits.
    out.segment = heapKb > 0x3FFFFFu ? 0xFFFFFC00u : heapKb * 1024u;
    return out;
}

void MavRoot::createIpcQueue() {
    const QueueSettings q = readQueueSettings(u"GlobalQueue");
    ipcQueue =
        std::make_unique<IpcQ>(this, XoString(u"__MAV__"), q.segment, q.maxQueue, processKind,
                               serviceName, q.conditions, nullptr, 0, registryMode);
    // The hook finds ipcQueue set but not yet started; start() does that.
    onIpcQueueCreated();
}

bool MavRoot::start() {
    if (ipcQueue) ipcQueue->start();
    // Without this count waitForShutdown() would return at once, since it waits only while the
    // count is not zero.
    ++runningCount;
    workerPool = createThreadPool(-2, -8, XoString(u"MinWorkerThreads"),
                                  XoString(u"MaxWorkerThreads"), 600, true);
    fiberThreadPool = createThreadPool(-2, -8, XoString(u"MinFiberThreads"),
                                       XoString(u"MaxFIberThreads"), 600, false);
    if (monitor) monitor->start();
    return true;
}

int32_t MavRoot::waitForShutdown() {
    if (reportsLifecycle())
        report(InformationMessage(zym::msgcat::kServiceHost, zym::msg::kServerRunning,
                                  serverConfig.getServerPath()));
    {
        XoMutexGuard guard(shutdownLock());
        // The counts are tested again after each wake-up, because a condition can wake without
        // either of them having changed.
        while (runningCount.load() != 0 && stopCount.load() == 0)
            shutdownSignal().wait(shutdownLock());
    }
    // Only a stop request leads to shutdown(). When the wait ended because the running count fell
    // to zero, the "stopped" message is left out as well.
    const int32_t result = stopCount.load() != 0 ? shutdown() : 100;
    if (reportsLifecycle() && result == 0)
        report(InformationMessage(zym::msgcat::kServiceHost, zym::msg::kServerStopped, XoString()));
    return 0;
}

int32_t MavRoot::shutdown() {
    // The queue, scheduler and monitor are told to end first, because their callbacks reach this
    // object and could otherwise meet pools that are already deleted.
    if (ipcQueue) ipcQueue->detach();
    if (scheduler) scheduler->stop();
    if (monitor) monitor->stop();
    runningCount = 0;
    for (XoThreadPool** pool : {&workerPool, &fiberThreadPool}) {
        if (!*pool) continue;
        // A pool whose shutdown does not succeed is left allocated, as its threads may still use
        // it. The pointer is cleared in both cases, so that the destructor does not delete the
        // pool.
        if ((*pool)->shutdown(true, 10000)) delete *pool;
        *pool = nullptr;
    }
    ipcQueue.reset();
    delete commBridge;
    commBridge = nullptr;
    return 0;
}

bool MavRoot::stop() {
    runningCount = 0;
    requestStop();
    return true;
}

void MavRoot::abort() {
    // _Exit runs no destructors or exit handlers and need not flush streams, so all open output is
    // written out beforehand.
    std::fflush(nullptr);
    std::_Exit(100);
}

void MavRoot::onIpcMessage(int32_t fromPid, int32_t type, int32_t, const void*, uint32_t) {
    switch (type) {
    case kIpcPing:
        // Answers the sender alone, with the message type it sent.
        if (ipcQueue) ipcQueue->sendToPid(fromPid, kIpcPing, 0, nullptr, 0);
        break;
    case kIpcCollectGarbage:
        collectGarbage();
        break;
    default:
        break;
    }
}

void MavRoot::installSignalHandlers() {
    mavCatchRootSignals();
}

void MavRoot::reportIpcFailure(const XoIpcQException& exception) {
    XoString reason(u"Unknown reason.");
    // Only the failed registration has a text of its own; the code 0xFFFFFFFF keeps the unknown
    // reason, and other codes trip the check.
    if (exception.code == zym::msg::kQueueRegistrationFailed)
        reason = DiagnosticMessage(3, zym::msgcat::kRuntime, zym::msg::kQueueRegistrationFailed)
                     .getText();
    else if (exception.code != 0xFFFFFFFFu)
        XO_CHECK(false);
    // Kinds without a case below, such as 5, are reported under the runtime's category.
    uint32_t category = zym::msgcat::kRuntime;
    switch (processKind) {
    case 1:
        category = zym::msgcat::kMasterProcess;
        break;
    case 2:
        category = zym::msgcat::kServerProcessKind2;
        break;
    case 3:
        category = zym::msgcat::kServerProcessKind3;
        break;
    case 4:
        category = zym::msgcat::kAdministration;
        break;
    case 6:
        category = zym::msgcat::kServerProcessKind6;
        break;
    default:
        break;
    }
    report(ErrorMessage(category, zym::msg::kIpcQueueFailed,
                        XoString::fromInt(static_cast<int>(plCurrentProcessId())), exception.text,
                        reason));
}

// ---- Stop state ----

void MavRoot::requestStop() {
    ++stopCount;
    shutdownSignal().signal();
}

int32_t MavRoot::getStopCount() {
    return stopCount.load();
}

int32_t MavRoot::getRunningCount() {
    return runningCount.load();
}

// shutdown() clears only the running count. A stop count left from an earlier run would end the
// next wait at once, so a process that runs a root again must call this first.
void MavRoot::resetStopState() {
    stopCount = 0;
    runningCount = 0;
}

void MavRoot::setStartedHook(StartedHook hook) {
    startedHook = hook;
}

// ---- Configuration and resource limits ----

void MavRoot::setConfigRoots(const XoConfigNodePtr& serverRoot) {
    serverRootOverride = serverRoot;
}

XoConfigNodePtr MavRoot::getRoot(int which) {
    // An override stands for Server.xml alone; the other roots are then null, even if such files
    // exist.
    if (serverRootOverride) return which == kServerXml ? serverRootOverride : nullptr;
    return serverConfig.getRoot(which);
}

// Looks in the child named after this process first, then in the node itself. An empty text in the
// first does not hide the common value, and false means that out is empty.
bool MavRoot::getResourceLimit(const XoConfigNodePtr& node, const XoString& key, XoString& out) {
    out.clear();
    XoConfigNodePtr n = node ? node : childPath(getRoot(0), {u"Server", u"ResourceLimits"});
    if (!n) return false;
    if (!processName.isEmpty())
        readConfigString(getConfigChild(getConfigChild(n, processName), key), out);
    if (out.isEmpty()) readConfigString(getConfigChild(n, key), out);
    return !out.isEmpty();
}

bool MavRoot::readResourceSetting(const XoConfigNodePtr& node, const XoString& key, XoString& out) {
    return getResourceLimit(node, key, out);
}

int32_t MavRoot::getResourceLimitInt(const XoConfigNodePtr& node, const XoString& key,
                                     int32_t defaultValue) {
    XoString text;
    // The default covers only an absent or empty setting; other text goes through toInt().
    if (!getResourceLimit(node, key, text)) return defaultValue;
    return text.toInt();
}

int32_t MavRoot::getResourceLimitAtLeast(const XoConfigNodePtr& node, const XoString& key,
                                         int32_t defaultValue, int32_t minimum) {
    const int32_t v = getResourceLimitInt(node, key, defaultValue);
    // A value below the minimum gives the default, not the minimum: with default 10 and minimum 5,
    // a setting of 3 yields 10.
    return v < minimum ? defaultValue : v;
}

int32_t MavRoot::getResourceLimitInRange(const XoConfigNodePtr& node, const XoString& key,
                                         int32_t defaultValue, int32_t minimum, int32_t maximum) {
    const int32_t v = getResourceLimitAtLeast(node, key, defaultValue, minimum);
    // Too large a value also falls back to the default: with default 10 and maximum 20, 30 yields
    // 10. The default itself is not checked against either bound.
    return v > maximum ? defaultValue : v;
}

bool MavRoot::getResourceLimitBool(const XoConfigNodePtr& node, const XoString& key,
                                   bool defaultValue) {
    XoString text;
    if (!getResourceLimit(node, key, text)) return defaultValue;
    text.trim();
    // Text other than "true" means false, even when the default is true; "1" or "yes" therefore
    // switches a setting off.
    return text.equalsIgnoreCase(u"true");
}

// The leading "::" selects the free function of the same name; without it this method would call
// itself.
void MavRoot::readSocketSettings(const XoConfigNodePtr& node, int32_t& sendBufferSize,
                                 int32_t& receiveBufferSize, uint8_t& diffServ,
                                 uint8_t& diffServMask) {
    ::readSocketSettings(node, sendBufferSize, receiveBufferSize, diffServ, diffServMask);
}

int32_t MavRoot::getCPUUsage(bool ofAllProcessors) const {
    // The division is between integers and drops the remainder: a usage of 150 with 4 processors
    // gives 37.
    return ofAllProcessors ? cpuUsage / cpuCount : cpuUsage.load();
}
