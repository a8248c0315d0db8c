#include "admin/service/MavAdminServer.h"

#include "config/MavLogger.h"
#include "core/XoMessageIds.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoSystemInfo.h"

namespace {

std::atomic<MavAdminServer*> registered{nullptr};

// The service's file logger: installed behind the process logger once and kept for the
// life of the process, so that lines logged up to the very end still have a writer.
void installServiceFileLogger() {
    static MavLogger* const fileLogger = [] {
        MavLogger* logger = new MavLogger();
        installFileLogger(logger);
        // A log that can no longer be written stops the service (RecordsNumber 0).
        MavLogger::setStopRequest([](void*) { MavRoot::requestStop(); }, nullptr);
        return logger;
    }();
    (void)fileLogger;
}

} // namespace

MavAdminServer::MavAdminServer() {
    processKind = 4;
    processName = XoString(u"Admin");
    serviceName = XoString(u"Admin");
    registered = this;
}

MavAdminServer::~MavAdminServer() {
    MavAdminServer* self = this;
    registered.compare_exchange_strong(self, nullptr);
}

MavAdminServer* MavAdminServer::instance() {
    return registered.load();
}

bool MavAdminServer::init(int argc, char** argv) {
    initAdmin();
    registryMode = getOption(XoString(u"MAV_APP")).equalsIgnoreCase(u"registry") ? 1 : 0;
    MavRoot::init(argc, argv);
    // The bandwidth sampler (monitor type 7) and the service registry queue are added
    // here with the statistics commands.
    return true;
}

bool MavAdminServer::initAdmin() {
    XoConfigNodePtr server = getConfigChild(getRoot(0), XoString(u"Server"));
    configureFibers(getConfigChild(server, XoString(u"Fibers")));
    XoString privilegeText;
    if (!XoSysUtil::enableDebugPrivilege(privilegeText))
        DiagnosticLogger::getLogger()->log(
            InformationMessage(zym::msgcat::kAdministration, zym::msg::kText, privilegeText), 1);
    configureLogger();
    // The file-change monitor with its configuration watches and the administration and
    // IPC adaptors with their listeners are created here once they exist.
    return true;
}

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
    if (terminating.find(u"CR") >= 0) terminator += u'\r';
    if (terminating.find(u"LF") >= 0) terminator += u'\n';
    logger->setTerminatingCharacters(terminator);
    XoString diagnostic(u"true");
    readConfigString(
        getConfigChild(getConfigChild(logging, XoString(u"Diagnostic")), XoString(u"Enable")),
        diagnostic);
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

bool MavAdminServer::start() {
    if (!MavRoot::start()) return false;
    // Reaping of dead registrations, the IPC and administration adaptors, the registry
    // queue and the connect request to the server processes follow here.
    return true;
}

int32_t MavAdminServer::shutdown() {
    ++stoppingCount;
    // The adaptors, the registry queue and the file-change monitor stop here first.
    return MavRoot::shutdown();
}
