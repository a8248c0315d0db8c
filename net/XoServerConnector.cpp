/*
 * Makes outgoing stream connects without blocking the caller. queueConnect lists a request under
 * queueLock, the connector thread turns it into a pool job, and the job runs runConnect, which
 * gives the engine a connected socket or sends a failure notice. Stopping goes in the same
 * direction: the connector thread is asked to end, leftover requests are answered, the pool is
 * shut down, and the engine and bridge go last. The stopping flag is true from construction until
 * startConnector clears it, so stopping an unstarted connector waits for no thread.
 */
#include "net/XoServerConnector.h"

#include "core/XoAssert.h"
#include "core/XoBuffer.h"
#include "core/XoException.h"
#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "net/XoCommBridge.h"
#include "net/XoConnection.h"
#include "platform/PlSocket.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoThreadStart.h"
#include "runtime/XoTimeValue.h"

void XoConnectRequest::run() {
    connector->runConnect(info);
}

XoServerConnector::XoServerConnector(const XoString& n, int32_t argument)
    : createdAt(xoNow()), engineArgument(argument), name(n) {}

XoServerConnector::~XoServerConnector() {
    // The connector thread would outlive the object.
    if (running.load()) xoReportAssert(__FILE__, __LINE__);
}

// The connector thread comes last because its loop needs the pool and the jobs need the bridge and
// the engine. The same limit bounds the request list and is passed to the pool.
bool XoServerConnector::start(uint32_t ioThreads, uint32_t maxIoThreads, int32_t minPoolThreads,
                              int32_t maxPoolThreads, int32_t limit, uint32_t poolIdleMs,
                              int32_t socketTableSize, int32_t bucketCount, int32_t flag) {
    queueLimit = limit;
    pool = std::make_unique<XoThreadPool>(minPoolThreads, maxPoolThreads, limit, poolIdleMs, false,
                                          false);
    bridge = std::make_unique<XoCommBridge>(XoCommBridge::kStream);
    configure(XoString(u"Connector"), name);
    init(ioThreads, maxIoThreads, 0, socketTableSize, bucketCount, flag);
    return startConnector();
}

// Both flags are set before the thread exists, since the loop would end at once if it saw
// stopping. When creation fails they are put back: running so that the destructor does not assert,
// stopping so that signalStop does not wait for a thread that never ran.
bool XoServerConnector::startConnector() {
    stopping.store(false);
    running.store(true);
    if (xoCreateThread(nullptr, &XoServerConnector::connectorThread, this, 0) != 0) return true;
    running.store(false);
    DiagnosticLogger::getLogger()->report(
        ErrorMessage(zym::msgcat::kServerConnector, zym::msg::kThreadStartFailed,
                     XoString(u"XoServerConnector::startConnector")));
    stopping.store(true);
    return false;
}

bool XoServerConnector::queueConnect(const XoUtf8String& host, int32_t port,
                                     const XoObjectPtr& holder, const char* bindInterface,
                                     int32_t large) {
    XoMutexGuard g(queueLock);
    // Tested before adding: with a limit of 2, a third request is still queued and the fourth is
    // refused. A refused request gets no failure notice, only the false result.
    if (static_cast<int32_t>(requests.size()) > queueLimit) {
        DiagnosticLogger::getLogger()->report(WarningMessage(
            zym::msgcat::kServerConnector, zym::msg::kConnectQueueFull,
            XoString::fromInt(queueLimit), XoString(host.c_str()), XoString::fromInt(port)));
        return false;
    }
    XoConnectInfo info;
    info.host = host;
    info.port = port;
    info.holder = holder;
    info.large = large;
    info.bindInterface = XoUtf8String(bindInterface ? bindInterface : "");
    requests.push_back(std::move(info));
    workSignal.signal();
    return true;
}

uint32_t XoServerConnector::connectorThread(void* connector) {
    static_cast<XoServerConnector*>(connector)->connectorLoop();
    return 0;
}

// Sleeps until there is a request or a stop, then moves requests to the pool in arrival order. The
// inner tests of stopping let a stop interrupt a long list; what remains is answered after the
// loop.
void XoServerConnector::connectorLoop() {
    while (!stopping.load()) {
        XoMutexGuard g(queueLock);
        while (!stopping.load() && requests.empty())
            workSignal.wait(queueLock);
        while (!stopping.load() && !requests.empty()) {
            XoConnectInfo info = std::move(requests.front());
            requests.pop_front();
            auto* job = new XoConnectRequest(this, info);
            // An accepted job belongs to the pool. A rejected one is still owned here, and info
            // stays usable after the delete because the job holds its own copy.
            if (pool && pool->enqueue(job)) continue;
            delete job;
            failureNotice(info);
            DiagnosticLogger::getLogger()->report(
                WarningMessage(zym::msgcat::kServerConnector, zym::msg::kConnectQueueFull,
                               XoString::fromInt(pool ? pool->getQueuedJobs() : 0),
                               XoString(info.host.c_str()), XoString::fromInt(info.port)));
        }
    }
    failWaitingRequests();
    // stopped is set under stopLock, the lock signalStop holds while testing it, so the wake-up
    // cannot fall between that test and the wait.
    XoMutexGuard g(stopLock);
    stopped = true;
    running.store(false);
    stoppedSignal.signal();
}

void XoServerConnector::failureNotice(const XoConnectInfo& request) {
    XoObjectPtr context;
    XoObjectPtr holder = request.holder;
    XoMessagePtr noMessage;
    // An exception from the subclass is reported and goes no further, so one bad callback neither
    // ends the connector thread nor keeps later requests from being answered.
    try {
        createContext(context, 0, holder, request.large != 0, noMessage);
    } catch (const XoThrowable&) {
        DiagnosticLogger::getLogger()->report(
            ErrorMessage(zym::msgcat::kServerConnector, zym::msg::kExceptionCaught,
                         XoString(u"XoServerConnector::failureNotice")));
    }
}

// Called by the connector thread as it ends and again by stop(). Clearing the list under the same
// lock keeps a request from being answered twice. createContext runs with queueLock held here.
void XoServerConnector::failWaitingRequests() {
    XoMutexGuard g(queueLock);
    for (const XoConnectInfo& info : requests)
        failureNotice(info);
    requests.clear();
}

void XoServerConnector::runConnect(const XoConnectInfo& request) {
    // Jobs still queued in the pool when a stop begins are answered here without trying a connect
    // that could block the shutdown.
    if (stopping.load()) {
        failureNotice(request);
        return;
    }
    XoString errorText;
    XoString host(request.host.c_str());
    XoStreamSocketPtr socket =
        bridge ? bridge->connect(host, request.port, errorText, getSendBufferSize(),
                                 getReceiveBufferSize(), getDiffServ(), getDiffServMask(),
                                 request.bindInterface.c_str(), nullptr)
               : nullptr;
    if (socket) {
        XoObjectPtr holder = request.holder;
        newConnection(new XoConnection(*socket), holder);
        return;
    }
    DiagnosticLogger::getLogger()->log(WarningMessage(zym::msgcat::kServerConnector,
                                                      zym::msg::kConnectFailed, host,
                                                      XoString::fromInt(request.port), errorText),
                                       3);
    failureNotice(request);
}

bool XoServerConnector::signalStop() {
    // The exchange lets just one caller do the waiting; later callers, and callers on a connector
    // that never started, get false at once.
    if (stopping.exchange(true)) return false;
    {
        // Taken so that the connector thread cannot miss the signal between its test of
        // stopping and its wait.
        XoMutexGuard q(queueLock);
        workSignal.signal();
    }
    XoMutexGuard g(stopLock);
    // Waits at most 60 times 1000 ms, about a minute. stopped is tested again after each wake-up,
    // so an early one does not end the wait.
    for (int i = 0; i < kStopWaits && !stopped; ++i)
        stoppedSignal.timedWait(stopLock, kStopWaitMs);
    return true;
}

bool XoServerConnector::stop() {
    signalStop();
    // Never handed to a connector thread (not started, or it failed to start).
    failWaitingRequests();
    if (pool) {
        // Shutdown gets 30 seconds. If it fails, the pool object is deliberately left allocated,
        // because destroying it would pull it from under its workers.
        if (pool->shutdown(true, kPoolShutdownMs))
            pool.reset();
        else
            (void)pool.release(); // workers still running keep using it
    }
    term();
    bridge.reset();
    return true;
}

bool XoServerConnector::importConnection(XoBuffer& handoff, int socket, XoBuffer& initialData,
                                         XoObjectPtr& holder, XoMessagePtr&) {
    // Without a bridge, before start() or after stop(), nothing else would take the descriptor, so
    // it is closed here.
    if (!bridge) {
        plCloseSocket(socket);
        return false;
    }
    XoStreamSocketPtr s = bridge->importSocket(handoff, socket);
    if (!s) return false;
    XoMessagePtr noMessage;
    addConnection(new XoConnection(*s), holder, initialData, noMessage);
    return true;
}
