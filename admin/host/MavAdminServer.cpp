/*
 * Brings up, runs and takes down the administration server, which links administration clients
 * with the server processes. Control passes through init, start and shutdown in that order: init
 * sets up logging, file watches and listeners before the shared queues, start clears dead
 * registrations and starts the adaptors, and shutdown stops the adaptors before the root. Client
 * commands go from the administration adaptor to the IPC adaptor and its process sessions, and
 * replies take the same link back. Queue messages from other processes enter through onIpcMessage,
 * and their payloads are decoded and checked before use. A timer event drives the bandwidth
 * samples, whose state is shared under sampleLock.
 */
#include "admin/host/MavAdminServer.h"

#include "admin/channel/MavAdminClient.h"
#include "admin/dispatch/IAdminCmdHandler.h"
#include "admin/dispatch/MavAdminAdaptor.h"
#include "admin/front/http/MavHttpAdminTransport.h"
#include "admin/front/rtmp/MavClientSession.h"
#include "admin/processes/MavAdminIpcProtocol.h"
#include "admin/processes/MavServerSession.h"
#include "admin/root/MavSettings.h"
#include "config/MavLogger.h"
#include "config/XoConfigFileLoad.h"
#include "core/XoAssert.h"
#include "core/XoCommand.h"
#include "core/XoDataArray.h"
#include "core/XoMessageIds.h"
#include "net/XoCommBridge.h"
#include "net/XoCrypto.h"
#include "net/XoSocketAddress.h"
#include "platform/PlRegistry.h"
#include "platform/PlTime.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoFileChangeMonitor.h"
#include "runtime/XoFileUtils.h"
#include "runtime/XoProcessUtils.h"
#include "runtime/XoSystemInfo.h"
#include "runtime/XoTimeValue.h"

#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The service's file logger: installed behind the process logger once and kept for the
// life of the process, so that lines logged up to the very end still have a writer.
void installServiceFileLogger() {
    // The lambda runs on the first call only, so a second call cannot install a second logger. The
    // static is a plain pointer, so no destructor runs for the logger at process exit.
    static MavLogger* const fileLogger = [] {
        MavLogger* logger = new MavLogger();
        installFileLogger(logger);
        // A log that can no longer be written stops the service (RecordsNumber 0).
        MavLogger::setStopRequest([](void*) { MavRoot::requestStop(); }, nullptr);
        return logger;
    }();
    (void)fileLogger;
}

void report(const DiagnosticMessage& message) {
    DiagnosticLogger::getLogger()->report(message);
}

double monotonicSeconds() {
    return static_cast<double>(plMonotonicMs()) / 1000.0;
}

// A change of Server.xml tells every active process to read it again.
class ConfigHandler : public XoFileChangeHandler {
public:
    ConfigHandler() = default;
    ConfigHandler(const XoString& adaptor, const XoString& vhost = XoString(),
                  const XoString& application = XoString())
        : adaptor(adaptor), vhost(vhost), application(application) {}

    // Compares only the part after the last slash, ignoring case; a path without a slash is
    // compared whole. The server is looked up on each call instead of being stored, so a handler
    // that runs after the server has cleared its instance finds null and returns.
    void onFileChanged(const XoString& path) override {
        int32_t slash = path.rfind(u'/');
        XoString name = slash >= 0 ? path.substr(slash + 1) : path;
        MavAdminServer* server = MavAdminServer::instance();
        if (!name.equalsIgnoreCase(u"Server.xml") || !server) return;
        // The watches run before the root's queue exists and while it goes.
        if (MavRoot::IpcQ* queue = server->getWatchQueue())
            queue->sendToAll(MavAdminServer::kConfigChangedMessage, 0, nullptr, 0);
    }

private:
    XoString adaptor;
    XoString vhost;
    XoString application;
};

// Registrations of processes that died without leaving the registry.
class ReapProcess : public XoPrCompare {
public:
    explicit ReapProcess(int32_t ownPid) : ownPid(ownPid) {}
    // True marks a registration for removal. A process counts as dead only when the liveness query
    // says so and reports no error: if the query itself failed, the state is unknown and the
    // registration stays. The own pid is excluded first.
    bool test(const XoIpcRegistration& r) override {
        if (r.pid == ownPid) return false;
        int32_t error = 0;
        return !xoIsProcessAlive(r.pid, &error) && error == 0;
    }

private:
    int32_t ownPid;
};

XoString joined(const XoString& folder, const char16_t* name) {
    XoString out;
    xoJoinPath(folder, XoString(name), out, false, false);
    return out;
}

// The ports of a "," separated list that are whole decimal numbers from 1 to 65535.
std::vector<int32_t> parsePortList(const XoString& text) {
    // Cuts the text at each comma, trims white space around the item and drops what is not a port,
    // without failing the rest. For example "1111, 80x,70000" gives only 1111: "80x" has a
    // non-digit and 70000 is above 65535. Duplicates are kept.
    std::vector<int32_t> ports;
    const std::string list = text.toUtf8().c_str();
    size_t from = 0;
    // The comparison includes the end of the text, so an empty text or one ending in a comma gives
    // one more, empty item; a < b is then false and the item is dropped. The last item ends at
    // list.size(), which makes from one larger and ends the loop.
    while (from <= list.size()) {
        size_t comma = list.find(',', from);
        if (comma == std::string::npos) comma = list.size();
        size_t a = from, b = comma;
        while (a < b && std::isspace(static_cast<unsigned char>(list[a])))
            ++a;
        while (b > a && std::isspace(static_cast<unsigned char>(list[b - 1])))
            --b;
        int64_t port = 0;
        // The length is limited before the digits are added up, so port stays below 1,000,000 and
        // cannot overflow. Leading zeros count towards the six characters: "000080" is read as 80,
        // "0000080" is dropped.
        bool digits = a < b && b - a <= 6;
        for (size_t i = a; digits && i < b; ++i) {
            digits = list[i] >= '0' && list[i] <= '9';
            port = port * 10 + (list[i] - '0');
        }
        if (digits && port > 0 && port <= 65535) ports.push_back(static_cast<int32_t>(port));
        from = comma + 1;
    }
    return ports;
}

// Used purely as a test: the loaded tree is dropped at once, and the caller learns only whether
// the file could be loaded.
bool loadsAsConfig(const XoString& path) {
    return bool(xoLoadConfigFile(path, true));
}

// Queue messages come from any local process that may open the queue: a malformed one
// is dropped with a warning.
void warnMalformed(int32_t type, int32_t fromPid) {
    DiagnosticLogger::getLogger()->log(
        WarningMessage(zym::msgcat::kRuntime, zym::msg::kIpcMessageMalformed,
                       XoString::fromInt(type), XoString::fromInt(fromPid)),
        1);
}

// The payload as an AMF0 data message: name and arguments. False when it is too large or
// does not decode.
bool decodeIpcPayload(const void* data, uint32_t length, std::unique_ptr<XoCommand>& out) {
    // The size is checked before decoding, so an oversized message costs no parsing; this also
    // keeps the later cast to int in range. Both exception families end here as false, so a bad
    // payload cannot throw into the queue's message handling. Use out only after true: on false it
    // can still hold a decoded command whose name is not a string.
    if (!data || length == 0 || length > MavAdminServer::kMaxIpcPayload) return false;
    try {
        out = std::make_unique<XoCommand>(18, static_cast<const unsigned char*>(data),
                                          static_cast<int>(length), false);
    } catch (const XoThrowable&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
    return out->getName().getType() == XoAmfValue::kString;
}

// A text argument within the name limit; false for another type or a longer text.
bool nameArgument(const XoCommand& command, int index, XoString& out) {
    // An undefined argument is accepted as an empty text, which lets a sender leave out trailing
    // arguments. The limit counts the bytes of the encoded text, not characters, and a text of
    // exactly kMaxIpcName bytes still passes. On false, out is unchanged.
    const XoAmfValue& value = command.getArg(index);
    if (value.getType() == XoAmfValue::kUndefined) {
        out.clear();
        return true;
    }
    if (value.getType() != XoAmfValue::kString) return false;
    std::string_view text = value.getText();
    if (text.size() > static_cast<size_t>(MavAdminServer::kMaxIpcName)) return false;
    out = XoString(text.data() ? text.data() : "", static_cast<int>(text.size()));
    return true;
}

} // namespace

// The sample clock is set in the initialiser list because the body already reads it: the first
// bandwidth interval then starts at construction, not at 0. setInstance comes last, so the object
// is not published before its own fields are filled.
MavAdminServer::MavAdminServer()
    : serverStats(std::make_unique<XoServerStats>(XoServerStats::kKindAdmin)), lastSampleTime(0),
      sampleClock(&monotonicSeconds) {
    processKind = 4;
    processName = XoString(u"Admin");
    serviceName = XoString(u"Admin");
    lastSampleTime = sampleClock();
    setInstance(this);
}

MavAdminServer::~MavAdminServer() {
    // The adaptors go first: their threads may still reach the server. The administration
    // adaptor forgets the IPC adaptor before it goes.
    if (adminAdaptor) adminAdaptor->setIpcAdaptor(nullptr);
    ipcAdaptor.reset();
    adminAdaptor.reset();
    // After this line a file-change handler that asks for the instance gets null and does nothing,
    // which is why it comes before the file monitor is destroyed. It follows the adaptors because
    // their threads can still ask for the server.
    clearInstance(this);
    registryQueue.reset();
    fileMonitor.reset();
}

// The registered instance can be another kind of administration server; the cast then gives null,
// as it does when none is registered. Callers must test the result.
MavAdminServer* MavAdminServer::instance() {
    return dynamic_cast<MavAdminServer*>(IAdminServer::instance());
}

// Gives an empty pointer when there is no server, no IPC adaptor yet or no session for the pid, so
// callers have one case to test.
MavServerSessionPtr getServerSession(int32_t pid) {
    MavServerSessionPtr out;
    MavAdminServer* server = MavAdminServer::instance();
    MavAdminIpcProtocol* ipc = server ? server->getIpcAdaptor() : nullptr;
    if (ipc) ipc->getSession(pid, out);
    return out;
}

// registryMode has to be set before createRegistryQueue, which passes it to the queue. The queue
// pointer for the file-change handlers is published after MavRoot::init, since ipcQueue is the
// root's queue. The timer event registered here comes back through onMonitorEvent and takes a
// bandwidth sample every kStatsPeriodMs.
bool MavAdminServer::init(int argc, char** argv) {
    initAdmin();
    registryMode = getOption(XoString(u"MAV_APP")).equalsIgnoreCase(u"registry") ? 1 : 0;
    MavRoot::init(argc, argv);
    watchQueue.store(ipcQueue.get(), std::memory_order_release);
    if (monitor) monitor->addEventMs(kStatsEvent, kStatsPeriodMs, this);
    return createRegistryQueue();
}

// The order matters. The logger is configured before the account file is read and the listeners
// are opened, so that their problems are logged with the configured settings. The file monitor
// must exist before addConfigWatches uses it, and the backlog limit is set before a listener can
// bring in a client. A missing debug privilege is only logged, and start-up goes on.
bool MavAdminServer::initAdmin() {
    XoConfigNodePtr server = getConfigChild(getRoot(0), XoString(u"Server"));
    configureFibers(getConfigChild(server, XoString(u"Fibers")));
    XoString privilegeText;
    if (!XoSysUtil::enableDebugPrivilege(privilegeText))
        DiagnosticLogger::getLogger()->log(
            InformationMessage(zym::msgcat::kAdministration, zym::msg::kText, privilegeText), 1);
    mediaServerServiceName = findMediaServerServiceName();
    // The handshakes' algorithms are loaded before the first client waits for them.
    xoInitCrypto();
    configureLogger();
    createFileMonitor();
    addConfigWatches();
    // A server administrators' account file that cannot be used is reported at start-up,
    // not only at the first login.
    std::vector<XoUtf8String> admins;
    // The list itself is not used here; the call is made for the problems it reports while
    // reading.
    MavAdminAdaptor::listServerAdmins(serverConfig.getConfDir(), admins);
    configureConnectionLimits();
    createAdaptors();
    return true;
}

// MaxOutputBacklog: kilobytes a connection may hold unsent (64 to 1048576; others keep the
// default of 1024).
void MavAdminServer::configureConnectionLimits() {
    int32_t kilobytes = kDefaultOutputBacklogKb;
    readConfigInt(findConfigNode(getRoot(0), XoString(u"Server/AdminServer/MaxOutputBacklog")),
                  kilobytes);
    // Out-of-range values go back to the default instead of to the nearest bound: 32 becomes 1024,
    // not 64. The shift below turns kilobytes into bytes, so 1024 becomes 1048576.
    if (kilobytes < 64 || kilobytes > (1 << 20)) kilobytes = kDefaultOutputBacklogKb;
    MavAdminClient::setBacklogLimit(static_cast<uint64_t>(kilobytes) << 10);
}

// Prefers the fixed subkey and needs only that it can be listed, even if it is empty. Otherwise
// the first subkey of the product key gives the name; with none, the name is empty.
XoString MavAdminServer::findMediaServerServiceName() {
    const std::string product = "SOFTWARE\\Oradel\\Vantor Media Server\\1";
    std::vector<std::string> subkeys;
    if (plRegistryListSubkeys(product + "\\ZYM", subkeys)) return XoString(u"ZYM");
    if (!plRegistryListSubkeys(product, subkeys) || subkeys.empty()) return XoString();
    return XoString(subkeys.front().c_str());
}

// Each setting starts from a default held in a local variable, which the configuration may
// replace. The logger is started last, once all settings are in place.
void MavAdminServer::configureLogger() {
    XoConfigNodePtr logging =
        getConfigChild(getConfigChild(getRoot(0), XoString(u"Server")), XoString(u"Logging"));
    installServiceFileLogger();
    NTEventLogger* logger = DiagnosticLogger::getLogger();
    XoString time(u"local");
    readConfigString(getConfigChild(logging, XoString(u"Time")), time);
    logger->setUtc(time.equalsIgnoreCase(u"utc") || time.equalsIgnoreCase(u"gmt"));
    XoString terminating(u"CRLF");
    readConfigString(getConfigChild(logging, XoString(u"TerminatingCharacters")), terminating);
    XoString terminator;
    // Compared ignoring case: "crlf" means the same as "CRLF".
    XoString upper = terminating;
    upper.toUpper();
    // CR and LF are looked for separately and added in this fixed order. "CRLF" gives both
    // characters, "LF" only the line feed, "LFCR" still carriage return first, and a text with
    // neither leaves the terminator empty.
    if (upper.find(u"CR") >= 0) terminator += u'\r';
    if (upper.find(u"LF") >= 0) terminator += u'\n';
    logger->setTerminatingCharacters(terminator);
    XoString diagnostic(u"true");
    readConfigString(
        getConfigChild(getConfigChild(logging, XoString(u"Diagnostic")), XoString(u"Enable")),
        diagnostic);
    // Any value other than "true", in whatever case, turns the diagnostic log off.
    logger->setDiagnosticEnabled(diagnostic.equalsIgnoreCase(u"true"));
    logger->configureDiagnostic(XoString(u"admin"), serverConfig.getConfDir());
    int32_t updateInterval = 5000;
    readConfigInt(getConfigChild(logging, XoString(u"UpdateInterval")), updateInterval);
    logger->setUpdateInterval(updateInterval);
    int32_t retryNumber = 0;
    readConfigInt(getConfigChild(logging, XoString(u"RetryNumber")), retryNumber);
    logger->setRetryNumber(retryNumber);
    int32_t retrySleep = 100;
    readConfigInt(getConfigChild(logging, XoString(u"RetrySleep")), retrySleep);
    logger->setRetrySleep(retrySleep < 1 ? 0 : retrySleep);
    int32_t records = -1;
    readConfigInt(getConfigChild(logging, XoString(u"RecordsNumber")), records);
    logger->setRecordsNumber(records);
    logger->start();
}

void MavAdminServer::createFileMonitor() {
    int32_t seconds = 5;
    readConfigInt(
        findConfigNode(getRoot(0), XoString(u"Server/AdminServer/FileChangeMonitor/PollInterval")),
        seconds);
    // Tested before the cast to unsigned: a negative interval would otherwise become a huge one,
    // and the files would hardly ever be polled.
    if (seconds < 1) seconds = 5;
    fileMonitor = std::make_unique<XoFileChangeMonitor>(static_cast<uint32_t>(seconds));
}

// Walks the configuration folder two levels down, adaptor folders and then virtual-host folders in
// them. A folder counts as an adaptor only if its Adaptor.xml loads, and as a virtual host only if
// both Vhost.xml and Application.xml load; others are passed over without a message. The walk is
// made once, so folders created later are not picked up by it.
void MavAdminServer::addConfigWatches() {
    const XoString& path = serverConfig.getServerPath();
    int32_t slash = path.rfind(u'/');
    // Without a slash there is no folder to search, so no watch is added at all, not even for the
    // server file.
    if (slash < 0) {
        XO_CHECK(slash >= 0);
        return;
    }
    XoString folder = path.left(slash);
    fileMonitor->addWatch(path, 0, XoFileChangeHandlerPtr(new ConfigHandler()));
    fileMonitor->addWatch(joined(folder, u"zym.ini"), 0,
                          XoFileChangeHandlerPtr(new ConfigHandler()));
    XoList<XoString> adaptors;
    listSubfolders(folder, adaptors);
    for (const XoString& a : adaptors) {
        XoString adaptorDir = joined(folder, a.c_str());
        if (!loadsAsConfig(joined(adaptorDir, u"Adaptor.xml"))) continue;
        XoList<XoString> vhosts;
        listSubfolders(adaptorDir, vhosts);
        for (const XoString& v : vhosts) {
            XoString vhostDir = joined(adaptorDir, v.c_str());
            XoString application = joined(vhostDir, u"Application.xml");
            if (!loadsAsConfig(joined(vhostDir, u"Vhost.xml")) || !loadsAsConfig(application))
                continue;
            fileMonitor->addWatch(application, 0, XoFileChangeHandlerPtr(new ConfigHandler(a, v)));
        }
    }
}

// Needs the monitor from createFileMonitor; without one nothing is watched and the result is
// false.
bool MavAdminServer::addApplicationWatch(const XoString& path, const XoString& adaptor,
                                         const XoString& vhost, const XoString& application) {
    if (!fileMonitor) return false;
    fileMonitor->addWatch(path, 0,
                          XoFileChangeHandlerPtr(new ConfigHandler(adaptor, vhost, application)));
    return true;
}

// Both protocol front ends are installed before the administration port is opened, so the first
// connection already finds them. Having no administration listener ends the process, because the
// service could not be reached. The IPC adaptor is made after that check.
void MavAdminServer::createAdaptors() {
    // The administration port speaks RTMP and HTTP.
    MavClientTransport::installFrontEnd();
    MavHttpAdminTransport::installFrontEnd();
    adminAdaptor = std::make_unique<MavAdminAdaptor>();
    if (!openAdminListeners()) {
        report(
            ErrorMessage(zym::msgcat::kNetworkIo, zym::msg::kNoAdminListener, XoString(u"admin")));
        exitNoListener();
        return;
    }
    XoString text;
    readConfigString(findConfigNode(getRoot(0), XoString(u"Server/AdminServer/IpcHostPort")), text);
    // Loopback unless the configuration names an address: only processes of this machine
    // connect back.
    XoString host(u"127.0.0.1");
    int32_t port = kDefaultIpcPort;
    text.trim();
    if (!text.isEmpty()) {
        XoString named;
        parseHostPort(text, named, port);
        // A setting that names no host leaves the loopback address in place and can still change
        // the port.
        if (!named.isEmpty()) host = named;
    }
    ipcAdaptor = std::make_unique<MavAdminIpcProtocol>();
    // Linked both ways: replies reach the pending commands, commands reach the processes.
    ipcAdaptor->setAdminAdaptor(adminAdaptor.get());
    adminAdaptor->setIpcAdaptor(ipcAdaptor.get());
    openListener(host, port, false, ipcAdaptor.get());
}

// std::_Exit runs no destructors or exit handlers and need not flush open streams, so the logger
// is stopped and the streams are flushed by hand first. The mask keeps the code within the eight
// bits that a parent process can see on POSIX systems.
void MavAdminServer::exitNoListener() {
    DiagnosticLogger::getLogger()->stop();
    std::fflush(nullptr);
    std::_Exit(kNoListenerExitCode & 0xFF);
}

// One open port is enough for success; each failure is reported by openListener, and the others
// are still tried. The default port is used only when no HostPort entry has a value.
bool MavAdminServer::openAdminListeners() {
    int32_t opened = 0;
    bool configured = false;
    XoConfigNodePtr adminServer = findConfigNode(getRoot(0), XoString(u"Server/AdminServer"));
    for (XoConfigNode* entry : getConfigChildren(adminServer, XoString(u"HostPort"))) {
        bool secure = entry->getAttribute(XoString(u"secure")).equalsIgnoreCase(u"true");
        XoString text = entry->getValue();
        if (text.isEmpty()) continue;
        // Set before the text is split, so that even an entry that cannot be parsed counts as
        // configured. A typing error then leads to failure and not to the default listener on
        // every interface.
        configured = true;
        XoString host, ports;
        if (!splitHostPort(text, host, ports)) continue;
        for (int32_t port : parsePortList(ports))
            if (openListener(host, port, secure, adminAdaptor.get())) ++opened;
    }
    if (opened > 0) return true;
    // Configured addresses that cannot be bound never fall back to every interface: a
    // local user holding the port would otherwise open the service wider.
    if (configured) return false;
    return openListener(XoString(), kDefaultAdminPort, false, adminAdaptor.get());
}

// A host name can resolve to several addresses, and each gets a listener of its own. The result is
// true if at least one of them listens; every address that fails is reported with its error. An
// unresolved name is reported and opens nothing.
bool MavAdminServer::openListener(const XoString& host, int32_t port, bool secure,
                                  XoProtocolAdaptor* adaptor) {
    XoSocketAddress address;
    if (!address.resolve(host, XoSocketAddress::kForBinding, port)) {
        report(ErrorMessage(zym::msgcat::kNetworkIo, zym::msg::kListenerOpenFailed, XoString(),
                            host, XoString::fromInt(port), XoString(u"getHostByName")));
        return false;
    }
    bool listening = false;
    for (int i = 0; i < address.count(); ++i) {
        XoSocketAddress one = *address.at(i);
        auto* listener = new XoListenerInfo(host, port, one, secure);
        XoString error;
        if (listener->getBridge()->createListener(
                one, error, adaptor->getSendBufferSize(), adaptor->getReceiveBufferSize(),
                adaptor->getDiffServ(), adaptor->getDiffServMask(), adaptor->getListenBacklog())) {
            // The adaptor holds the listener from here on; one that could not listen was never
            // handed over and is deleted below.
            adaptor->addListener(listener);
            listening = true;
        } else {
            report(ErrorMessage(zym::msgcat::kNetworkIo, zym::msg::kListenerOpenFailed, XoString(),
                                host, XoString::fromInt(port), error));
            delete listener;
        }
    }
    return listening;
}

// A queue exception is reported and leaves registryQueue null, which the result turns into false
// for init.
bool MavAdminServer::createRegistryQueue() {
    const QueueSettings q = readQueueSettings(u"Services");
    try {
        registryQueue = std::make_unique<IpcQ>(this, XoString(u"__MAV_REGISTRY__"), q.segment,
                                               q.maxQueue, kRegistryRole, XoString(u"admin"),
                                               q.conditions, nullptr, 0, registryMode);
    } catch (const XoIpcQException& e) {
        reportIpcFailure(e);
    }
    return registryQueue != nullptr;
}

// Registrations of dead processes are removed before the others are called. The short-circuit
// conditions mean that the administration adaptor is not started if the IPC adaptor fails. The
// connect message goes out last, when the IPC adaptor is running and can take the connections that
// the processes make in answer.
bool MavAdminServer::start() {
    if (!MavRoot::start()) return false;
    reapProcess();
    bool started = ipcAdaptor && ipcAdaptor->start();
    started = started && adminAdaptor && adminAdaptor->start();
    if (!started) {
        report(ErrorMessage(zym::msgcat::kRuntime, zym::msg::kAdaptorStartFailed));
        return false;
    }
    if (registryQueue) registryQueue->start();
    if (ipcQueue) ipcQueue->sendToRole(kConnectRole, kConnectMessage, 0, nullptr, 0);
    return true;
}

void MavAdminServer::reapProcess() {
    if (!ipcQueue) {
        XO_CHECK(ipcQueue != nullptr);
        return;
    }
    ReapProcess predicate(ipcQueue->getPid());
    // Bounded: each pass removes one registration.
    for (int i = 0; i < 10000; ++i) {
        int32_t pid = ipcQueue->findProcess(predicate);
        // A pid of 0 means that no dead registration is left. A failed removal also ends the loop,
        // since the next search could find the same registration again and spend all passes on it.
        if (pid == 0 || !ipcQueue->removeProcess(pid)) break;
    }
}

// Every step is tried even if an earlier one failed; a missing adaptor is reported like one that
// did not stop. The file monitor is stopped and watchQueue set to null before MavRoot::shutdown,
// because the handlers use a plain pointer to the root's queue, which must not be used once that
// queue goes.
int32_t MavAdminServer::shutdown() {
    ++stoppingCount;
    if (!ipcAdaptor || !ipcAdaptor->stop())
        report(ErrorMessage(zym::msgcat::kRuntime, zym::msg::kAdaptorStopFailed));
    if (!adminAdaptor || !adminAdaptor->stop())
        report(ErrorMessage(zym::msgcat::kRuntime, zym::msg::kAdaptorStopFailed));
    if (registryQueue) {
        registryQueue->detach();
        registryQueue.reset();
    }
    if (fileMonitor) fileMonitor->stop();
    watchQueue.store(nullptr, std::memory_order_release);
    const int32_t result = MavRoot::shutdown();
    // The process object stays until the process ends, which on this platform does not
    // release named shared memory: the statistics registration goes now.
    serverStats.reset();
    return result;
}

// Takes the statistics event for itself and passes other types on, so the timers of the root keep
// working.
void MavAdminServer::onMonitorEvent(int32_t type, uint32_t lastMs, uint32_t periodMs) {
    if (type == kStatsEvent) {
        sampleBandwidth();
        return;
    }
    MavRoot::onMonitorEvent(type, lastMs, periodMs);
}

// Only types that concern this server are handled here; the rest go to the root. The configuration
// message is one that this server sends through its file watch, so receiving it needs no action.
void MavAdminServer::onIpcMessage(int32_t fromPid, int32_t type, int32_t value, const void* data,
                                  uint32_t length) {
    switch (type) {
    case kVHostStatsMessage:
        onVHostStats(fromPid, data, length);
        break;
    case kCloseSessionMessage:
        onCloseSession(fromPid, data, length);
        break;
    case kStatsResetMessage:
        resetBandwidth();
        if (serverStats) serverStats->reset();
        break;
    case kConfigChangedMessage:
    case kIgnoredMessage:
        break;
    default:
        MavRoot::onIpcMessage(fromPid, type, value, data, length);
        break;
    }
}

// Adaptor name, virtual-host name and the host's statistics object. Only a configured
// virtual host is looked up (and made on first use).
void MavAdminServer::onVHostStats(int32_t fromPid, const void* data, uint32_t length) {
    std::unique_ptr<XoCommand> command;
    XoString adaptor, vhost;
    // Exactly three arguments are required. The third is tested both for its type and for a data
    // array, because the array is dereferenced below.
    if (!decodeIpcPayload(data, length, command) || command->getArgCount() != 3 ||
        !nameArgument(*command, 0, adaptor) || !nameArgument(*command, 1, vhost) ||
        !command->getArg(2).getDataArray() || command->getArg(2).getType() != XoAmfValue::kObject) {
        warnMalformed(kVHostStatsMessage, fromPid);
        return;
    }
    MavAdminVHostMgr* hosts = ipcAdaptor ? ipcAdaptor->getVHostMgr() : nullptr;
    MavAdminVHostPtr host = hosts ? hosts->getVHost(adaptor, vhost) : nullptr;
    if (!host) {
        // Warns only when a host manager exists and does not know the name. Without a manager
        // nothing can be said about the name, and the message is dropped silently.
        if (hosts) warnUnknownVHost(kVHostStatsMessage, fromPid, adaptor, vhost);
        return;
    }
    XoAppStats record;
    host->addStats(record.parse(*command->getArg(2).getDataArray()));
}

// Adaptor name, virtual-host name, three unused texts and the process id whose IPC
// session is closed; missing arguments read as empty or 0.
void MavAdminServer::onCloseSession(int32_t fromPid, const void* data, uint32_t length) {
    std::unique_ptr<XoCommand> command;
    XoString adaptor, vhost;
    if (!decodeIpcPayload(data, length, command) || !nameArgument(*command, 0, adaptor) ||
        !nameArgument(*command, 1, vhost)) {
        warnMalformed(kCloseSessionMessage, fromPid);
        return;
    }
    // A message without a virtual-host name is ignored without a warning, unlike a malformed one
    // or one with an unknown host.
    if (vhost.isEmpty()) return;
    MavAdminVHostMgr* hosts = ipcAdaptor ? ipcAdaptor->getVHostMgr() : nullptr;
    if (!hosts) return;
    if (!hosts->getVHost(adaptor, vhost)) {
        warnUnknownVHost(kCloseSessionMessage, fromPid, adaptor, vhost);
        return;
    }
    const XoAmfValue& pidValue = command->getArg(5);
    // The pid is at index 5, after two names and three unused texts. A missing or non-numeric
    // value becomes 0, which the test for a positive pid below rejects, so no session is closed.
    const int32_t pid = pidValue.getType() == XoAmfValue::kNumber ? pidValue.toInt() : 0;
    MavServerSessionPtr session;
    if (pid > 0 && ipcAdaptor->getSession(pid, session) && session) session->disconnect();
}

// Warns once for each pair of adaptor and virtual host, however many messages name it and whatever
// their type. The key is upper-cased, so "a/Host" and "A/HOST" are one entry. The lock covers just
// the set and is released before the warning is logged.
void MavAdminServer::warnUnknownVHost(int32_t type, int32_t fromPid, const XoString& adaptor,
                                      const XoString& vhost) {
    XoString key = adaptor;
    key += u'/';
    key += vhost;
    key.toUpper();
    {
        std::lock_guard<std::mutex> g(unknownHostsLock);
        // Past the bound nothing more is noted: a flood of names cannot grow the set.
        if (unknownHosts.size() >= kMaxUnknownHostsNoted || !unknownHosts.insert(key).second)
            return;
    }
    DiagnosticLogger::getLogger()->report(
        WarningMessage(zym::msgcat::kRuntime, zym::msg::kIpcMessageUnknownVHost,
                       XoString::fromInt(type), XoString::fromInt(fromPid), vhost, adaptor));
}

// Null brings back the monotonic clock. The last sample time is read again from the new clock,
// since readings of two clocks cannot be subtracted from each other.
void MavAdminServer::setSampleClock(Clock clock) {
    std::lock_guard<std::mutex> g(sampleLock);
    sampleClock = clock ? clock : &monotonicSeconds;
    lastSampleTime = sampleClock();
}

// Turns the growth of the byte totals since the last sample into bytes per second. With a previous
// total of 1,000,000, a new one of 1,500,000 and 5 seconds between them, the rate is 500,000 / 5 =
// 100,000. The totals are collected before the lock is taken, so the lock covers only the
// arithmetic and the shared fields.
void MavAdminServer::sampleBandwidth() {
    if (!serverStats) return;
    XoServerStatsRecord record;
    int32_t count = 0;
    serverStats->collect(record, count);
    std::lock_guard<std::mutex> g(sampleLock);
    // A monotonic clock: a step of the wall clock cannot make the interval 0 or negative.
    const double now = sampleClock();
    const double elapsed = now - lastSampleTime;
    const int64_t in = static_cast<int64_t>(record.get64(XoServerStatsRecord::kBytesIn));
    const int64_t out = static_cast<int64_t>(record.get64(XoServerStatsRecord::kBytesOut));
    const int64_t dIn = in - prevBytesIn;
    const int64_t dOut = out - prevBytesOut;
    if (dIn < 0 || dOut < 0) {
        lastSampleTime = now;
        return;
    }
    // An empty interval gives no figure; the next sample measures from the same start.
    if (!(elapsed > 0)) return;
    lastSampleTime = now;
    prevBytesIn = in;
    prevBytesOut = out;
    auto rate = [elapsed](int64_t bytes) {
        double r = static_cast<double>(bytes) / elapsed;
        // Rates at or above the largest 32-bit value are held there, because converting a larger
        // double to int32_t is undefined. Fractions are cut off: 10 bytes in 4 seconds give 2.
        return r >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(r);
    };
    bwIn = rate(dIn);
    bwOut = rate(dOut);
}

// The previous totals go to 0 together with the rates, to match statistics that are reset at the
// same time. The interval starts anew too, so time before the reset does not dilute the next rate.
void MavAdminServer::resetBandwidth() {
    std::lock_guard<std::mutex> g(sampleLock);
    bwIn = 0;
    bwOut = 0;
    prevBytesIn = 0;
    prevBytesOut = 0;
    lastSampleTime = sampleClock();
}

// ---- Status objects ----

XoDataArray* MavAdminServer::buildStatusObject(XoAmfValue& out, bool ok, uint32_t id,
                                               XoDataArray* array) {
    // Passes its arguments on unchanged, as do the four methods after it, so status objects built
    // through the server have the same layout as those of the command handlers.
    return IAdminCmdHandler::buildStatusObject(out, ok, id, array);
}

XoDataArray* MavAdminServer::addObjectMember(XoDataArray* array, uint8_t type, const char* name,
                                             XoDataArray* child) {
    return IAdminCmdHandler::addObjectMember(array, type, name, child);
}

XoDataArray* MavAdminServer::addDataMember(XoDataArray* array, uint8_t type, XoDataArray* child) {
    return IAdminCmdHandler::addDataMember(array, type, child);
}

void MavAdminServer::buildErrorObject(const XoString* argument, uint32_t codeId,
                                      uint32_t descriptionId, XoDataArray* array) {
    IAdminCmdHandler::buildErrorObject(argument, codeId, descriptionId, array);
}

void MavAdminServer::addDescription(XoDataArray* array, const XoString* argument, uint32_t id) {
    IAdminCmdHandler::addDescription(array, argument, id);
}
