/*
 * Runs the administration port from start to stop and keeps the command handlers that wait for
 * replies from server processes. start reads the settings, registers the timeout sweep, creates
 * the pools, opens the IO engine and only then adds the periodic watches. A handler stays in
 * pendingHandlers under its request id while takeReply, onCoreDisconnect and checkTimeouts feed it
 * or end it. Scheduler events reach the adaptor through eventGate, which stop closes before it
 * takes the pools and maps down. Handlers and sessions are copied or moved out under their lock
 * and called after it is released.
 */
#include "admin/dispatch/MavAdminAdaptor.h"

#include "admin/channel/MavAdminClient.h"
#include "admin/root/MavRoot.h"
#include "admin/root/MavSettings.h"
#include "core/XoAssert.h"
#include "core/XoCommand.h"
#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoProcessUtils.h"
#include "runtime/XoThreadPool.h"
#include "runtime/XoTimeValue.h"

#include <algorithm>

namespace {

// Answers null when the root is absent or of another type, so callers test the result before using
// it.
MavRoot* root() {
    return dynamic_cast<MavRoot*>(getRoot());
}

XoConfigNodePtr serverNode(const char16_t* path) {
    MavRoot* r = root();
    return r ? findConfigNode(r->getRoot(0), XoString(path)) : XoConfigNodePtr();
}

XoString textAt(const char16_t* path, const XoString& defaultText) {
    // The default is in place before the read, so it is what comes back when the read leaves the
    // variable untouched.
    XoString text = defaultText;
    readConfigString(serverNode(path), text);
    return text;
}

int32_t intAt(const XoConfigNodePtr& parent, const char16_t* key, int32_t defaultValue) {
    int32_t v = defaultValue;
    readConfigInt(getConfigChild(parent, XoString(key)), v);
    return v;
}

// The front ends installed for every adaptor, by lower-case transport name.
std::mutex& frontEndLock() {
    // A function-local static is built at its first use, so a front end can be installed even
    // while static objects of other files are still being constructed.
    static std::mutex m;
    return m;
}
std::map<XoString, MavAdminAdaptor::FrontEnd>& frontEnds() {
    static std::map<XoString, MavAdminAdaptor::FrontEnd> m;
    return m;
}

// Storing and looking up both go through this function, so "RTMPTransport" and "rtmptransport"
// meet at one key.
XoString lowerCase(const XoString& name) {
    XoString key = name;
    key.toLower();
    return key;
}

} // namespace

// Fires the command-timeout sweep.
class MavAdminAdaptor::GCEvent : public IXoScheduleHandler {
public:
    // The event takes its own share of the gate because the scheduler may run it after the adaptor
    // is gone. The limit is fixed here: a later readSettings does not change it for this event.
    GCEvent(MavAdminAdaptor* adaptor, int32_t limit)
        : adaptor(adaptor), gate(adaptor->eventGate), limit(limit) {}
    int32_t onEvent() override {
        std::lock_guard<std::mutex> g(gate->lock);
        // The adaptor pointer may dangle once stopped is set, so the flag is tested under the lock
        // before the pointer is used.
        if (!gate->stopped) adaptor->checkTimeouts(limit);
        return 0;
    }

private:
    MavAdminAdaptor* adaptor;
    std::shared_ptr<EventGate> gate;
    int32_t limit;
};

// Runs one of the adaptor's periodic watches while the adaptor stands.
class MavAdminAdaptor::WatchEvent : public IXoScheduleHandler {
public:
    WatchEvent(MavAdminAdaptor* adaptor, void (MavAdminAdaptor::*watch)())
        : adaptor(adaptor), gate(adaptor->eventGate), watch(watch) {}
    int32_t onEvent() override {
        // The sweep and both watches hold this one lock for their whole run, so they never overlap
        // for one adaptor, and a slow one delays the others as well as stop.
        std::lock_guard<std::mutex> g(gate->lock);
        if (!gate->stopped) (adaptor->*watch)();
        return 0;
    }

private:
    MavAdminAdaptor* adaptor;
    std::shared_ptr<EventGate> gate;
    void (MavAdminAdaptor::*watch)();
};

MavAdminAdaptor::MavAdminAdaptor()
    : MavChannelAdaptor(XoString(u"MavAdminAdaptor"), XoString(u"RTMP"), XoListenerKind::kAdmin) {}

MavAdminAdaptor::~MavAdminAdaptor() {
    // Covers an adaptor destroyed without stop: it waits for a run under way and turns later runs
    // into no-ops before the members are destroyed.
    std::lock_guard<std::mutex> g(eventGate->lock);
    eventGate->stopped = true;
}

// ---- Transports ----

XoTransportPtr MavAdminAdaptor::createTransport(const XoString& name, const XoObjectPtr& context) {
    const XoString key = lowerCase(name);
    auto it = transportMakers.find(key);
    // A null maker stored under the name does not block the choice: it falls through to the
    // installed front end.
    if (it != transportMakers.end() && it->second) return it->second(this, context);
    TransportMaker maker = nullptr;
    {
        // Only the function pointer is copied under the lock. The maker runs after the release, so
        // it could install a front end itself without deadlock.
        std::lock_guard<std::mutex> g(frontEndLock());
        auto front = frontEnds().find(key);
        if (front != frontEnds().end()) maker = front->second.maker;
    }
    return maker ? maker(this, context) : XoTransportPtr();
}

void MavAdminAdaptor::installFrontEnd(const FrontEnd& frontEnd) {
    std::lock_guard<std::mutex> g(frontEndLock());
    frontEnds()[lowerCase(XoString(frontEnd.transportName))] = frontEnd;
}

void MavAdminAdaptor::setSweepClock(Clock clock) {
    sweepClock = clock ? clock : &xoNow;
}

void MavAdminAdaptor::setTransportMaker(const XoString& name, TransportMaker maker) {
    transportMakers[lowerCase(name)] = maker;
}

// ---- Settings and start ----

void MavAdminAdaptor::readSettings() {
    setAllow(textAt(u"Server/AdminServer/Allow", XoString()));
    setDeny(textAt(u"Server/AdminServer/Deny", XoString()));
    setOrder(textAt(u"Server/AdminServer/Order", XoString(u"Deny,Allow")));

    // Both values are reset first, so a second reading does not keep handshake bits or a flag from
    // the one before.
    rtmpHandshakeModes = kHandshakePlain;
    disableReflection = false;
    if (XoConfigNodePtr rtmp = serverNode(u"Server/AdminServer/RTMP")) {
        XoConfigNodePtr rtmpe = getConfigChild(rtmp, XoString(u"RTMPE"));
        // Without the element, bit 1 is set; with enabled "false", no bit is added. Otherwise the
        // revision picks the bit: "3" adds 1 << 3 = 8, while a missing or unknown revision adds 1
        // << 2 = 4.
        if (!rtmpe) {
            rtmpHandshakeModes |= 1u << 1;
        } else if (!rtmpe->getAttribute(XoString(u"enabled")).equalsIgnoreCase(u"false")) {
            int32_t revision = 2;
            XoString text = rtmpe->getAttribute(XoString(u"revision"));
            if (text == XoString(u"1") || text == XoString(u"3")) revision = text.toInt();
            rtmpHandshakeModes |= static_cast<uint8_t>(1u << revision);
        }
        XoString reflection;
        readConfigString(getConfigChild(rtmp, XoString(u"DisableReflection")), reflection);
        disableReflection = reflection.equalsIgnoreCase(u"true");
    }

    XoConfigNodePtr cmd = serverNode(u"Server/ResourceLimits/Protocol/RTMP/Admin/CmdHandler");
    settings.idleSeconds = intAt(cmd, u"CmdIdleTime", kDefaultIdleSeconds);
    // -1 is kept because start takes it to mean no sweep at all. Other values below 1, such as 0
    // or -5, become 30.
    if (settings.idleSeconds != -1 && settings.idleSeconds < 1)
        settings.idleSeconds = kDefaultIdleSeconds;
    XoString terminate(u"false");
    readConfigString(getConfigChild(cmd, XoString(u"TerminateUnresponsiveCores")), terminate);
    terminateUnresponsiveCores = terminate.equalsIgnoreCase(u"true");
    settings.minCmdThreads = intAt(cmd, u"MinCmdThreads", 1);
    // A value out of range falls back to the default instead of the nearest bound: a minimum of 60
    // becomes 1, and a maximum of 200 becomes 10 below.
    if (settings.minCmdThreads < 1 || settings.minCmdThreads > 50) settings.minCmdThreads = 1;
    settings.maxCmdThreads = intAt(cmd, u"MaxCmdThreads", 10);
    if (settings.maxCmdThreads < 1 || settings.maxCmdThreads > 100) settings.maxCmdThreads = 10;
    settings.gcSeconds = intAt(cmd, u"GCInterval", kDefaultGcSeconds);
    if (settings.gcSeconds < 1) settings.gcSeconds = kDefaultGcSeconds;

    // These defaults are set again before the call, which takes them as its starting values. The
    // other five variables only fill the parameter list and are dropped afterwards.
    settings.minIoThreads = 2;
    settings.maxIoThreads = 8;
    settings.socketTableSize = 1000;
    settings.overflowBuckets = 64;
    int32_t crThreads = 0, minConn = 0, maxConn = 0, connQueue = 0, gcPeriod = 0;
    readIOThreadSettings(serverNode(u"Server/ResourceLimits/Protocol/RTMP"), settings.minIoThreads,
                         settings.maxIoThreads, crThreads, minConn, maxConn, connQueue, gcPeriod,
                         settings.socketTableSize, settings.overflowBuckets);
}

bool MavAdminAdaptor::start() {
    readSettings();
    if (settings.idleSeconds != -1) {
        MavRoot* r = root();
        XoEventScheduler* scheduler = r ? r->getScheduler() : nullptr;
        IXoScheduleHandlerPtr event(new GCEvent(this, settings.idleSeconds));
        // The scheduler counts in milliseconds, so the default of 30 seconds is passed as 30000.
        gcEventId =
            scheduler ? scheduler->addPeriodicEvent(settings.gcSeconds * 1000.0, true, event, 0, -1)
                      : -1;
        // With a sweep configured, a missing scheduler or a refused event ends the start here,
        // before the pools and the IO engine exist.
        if (gcEventId == -1) {
            XO_CHECK(gcEventId != -1);
            return false;
        }
    }
    // The two limits are checked separately and may cross: a minimum of 20 with a maximum of 10
    // gives a pool of 20 to 20 threads.
    generalPool = std::make_unique<XoThreadPool>(
        settings.minCmdThreads, std::max(settings.maxCmdThreads, settings.minCmdThreads), -1,
        kPoolIdleMs, false);
    // One thread at most, so configuration jobs run one after another and do not overlap.
    configPool = std::make_unique<XoThreadPool>(1, 1, -1, kPoolIdleMs, false);
    {
        MavRoot* r = root();
        // Started before the IO engine, so that the first connection already finds the gate
        // running.
        loginGate.start(r ? r->getScheduler() : nullptr);
    }
    if (!startIO(static_cast<uint32_t>(settings.minIoThreads),
                 static_cast<uint32_t>(settings.maxIoThreads), 0, settings.socketTableSize,
                 settings.overflowBuckets, -1))
        return false;
    // The watch uses the engine's connection pool: it starts once the engine stands.
    if (MavRoot* r = root(); r && r->getScheduler()) {
        IXoScheduleHandlerPtr sends(new WatchEvent(this, &MavAdminAdaptor::watchSends));
        sendWatchEventId = r->getScheduler()->addPeriodicEvent(kSendWatchMs, true, sends, 0, -1);
        IXoScheduleHandlerPtr accounts(new WatchEvent(this, &MavAdminAdaptor::watchAccounts));
        accountWatchEventId =
            r->getScheduler()->addPeriodicEvent(kAccountCheckMs, true, accounts, 0, -1);
    }
    return true;
}

bool MavAdminAdaptor::stop() {
    if (gcEventId != -1) {
        MavRoot* r = root();
        if (r && r->getScheduler()) r->getScheduler()->removeEvent(gcEventId);
        // -1 marks an event that is not registered, so a repeated stop does not remove it twice.
        gcEventId = -1;
    }
    for (int32_t* id : {&sendWatchEventId, &accountWatchEventId}) {
        if (*id == -1) continue;
        MavRoot* r = root();
        if (r && r->getScheduler()) r->getScheduler()->removeEvent(*id);
        *id = -1;
    }
    {
        // Removing an event does not wait for a run already under way: wait for it here,
        // and let no later run touch the adaptor.
        std::lock_guard<std::mutex> g(eventGate->lock);
        // The sweep and the watches run with this lock held and it is not recursive, so stop must
        // not be called from inside one of them.
        eventGate->stopped = true;
    }
    // The pools go down before pendingHandlers is emptied, so a job still running during the wait
    // can look up its handler.
    for (std::unique_ptr<XoThreadPool>* pool : {&generalPool, &configPool}) {
        if (!*pool) continue;
        // A pool whose workers outlive the wait is left to them rather than deleted under
        // them.
        if (!(*pool)->shutdown(true, kPoolStopMs)) (void)pool->release();
        // After a release the pointer is already null and this does nothing; otherwise it deletes
        // the pool that has shut down.
        pool->reset();
    }
    loginGate.stop();
    httpConnectionCache.clear();
    {
        // The inner scope ends the lock before this map is destroyed, so the references to the
        // sessions are dropped without clientSessionLock held.
        std::map<IClientSession*, IClientSessionPtr> sessions;
        {
            std::lock_guard<std::mutex> g(clientSessionLock);
            sessions.swap(clientSessions);
        }
    }
    std::map<uint32_t, IAdminCmdHandlerPtr> dropped;
    {
        XoMutexGuard g(lock);
        dropped.swap(pendingHandlers);
    }
    // Called after the swap, with the lock free and the registry already empty, so a call back
    // into the registry neither deadlocks nor disturbs this loop.
    for (const auto& [id, handler] : dropped)
        handler->releaseDispatcher();
    return XoProtocolAdaptor::stop();
}

bool MavAdminAdaptor::allowIdleClose(XoObjectPtr& context) {
    auto* channel = dynamic_cast<XoChannel*>(context.get());
    // The placeholder transport stands until the first byte chooses the real one. A context that
    // is not a channel also answers false.
    return channel && channel->getTransport()->isPlaceholder();
}

void MavAdminAdaptor::watchSends() {
    // Administrators who left a reply unread too long, and connections that did not
    // connect in time.
    MavAdminClient::closeStalled();
    // The closers are collected under the lock and called after it, so slow closing does not hold
    // up createTransport or installFrontEnd.
    std::vector<int (*)()> watches;
    {
        std::lock_guard<std::mutex> g(frontEndLock());
        for (const auto& [name, frontEnd] : frontEnds())
            if (frontEnd.closeStalled) watches.push_back(frontEnd.closeStalled);
    }
    for (int (*closeStalled)() : watches)
        closeStalled();
    closeIdleConnections();
}

void MavAdminAdaptor::watchAccounts() {
    checkClientAccounts();
}

int32_t MavAdminAdaptor::closeIdleConnections() {
    XoConnectionPool* connections = getPool();
    if (!connections) return 0;
    // The pool counts whole seconds.
    const auto seconds = static_cast<int32_t>(MavAdminClient::getConnectTimeoutMs() / 1000);
    // The integer division above drops the remainder: a connect time of 7500 ms would be swept as
    // 7 seconds.
    return connections->sweep(seconds, true);
}

// ---- Pending handlers ----

bool MavAdminAdaptor::registerHandler(uint32_t requestId, const IAdminCmdHandlerPtr& handler) {
    XoMutexGuard g(lock);
    // Request ids must be unique among the pending handlers, since a second registration under the
    // same id replaces the first.
    pendingHandlers[requestId] = handler;
    return true;
}

IAdminCmdHandlerPtr MavAdminAdaptor::findHandler(uint32_t requestId) {
    XoMutexGuard g(lock);
    auto it = pendingHandlers.find(requestId);
    return it == pendingHandlers.end() ? IAdminCmdHandlerPtr() : it->second;
}

bool MavAdminAdaptor::removeHandler(uint32_t requestId) {
    IAdminCmdHandlerPtr gone; // released outside the lock
    {
        XoMutexGuard g(lock);
        auto it = pendingHandlers.find(requestId);
        if (it != pendingHandlers.end()) {
            gone = it->second;
            pendingHandlers.erase(it);
        }
    }
    // Of several callers racing for one id, only the one that erased the entry holds the handler,
    // so its dispatcher is released once. An unknown id is no error and also answers true.
    if (gone) gone->releaseDispatcher();
    return true;
}

size_t MavAdminAdaptor::getPendingCount() {
    XoMutexGuard g(lock);
    return pendingHandlers.size();
}

bool MavAdminAdaptor::queueRequest(XoThreadPoolHandler* job) {
    return generalPool && generalPool->enqueue(job);
}

bool MavAdminAdaptor::queueConfigRequest(XoThreadPoolHandler* job) {
    return configPool && configPool->enqueue(job);
}

std::vector<IAdminCmdHandlerPtr> MavAdminAdaptor::snapshot() {
    std::vector<IAdminCmdHandlerPtr> out;
    // The copies keep the handlers alive and let callers loop without the lock. checkTimeouts
    // needs this, as it removes entries from the map while it loops.
    XoMutexGuard g(lock);
    out.reserve(pendingHandlers.size());
    for (const auto& [id, handler] : pendingHandlers)
        out.push_back(handler);
    return out;
}

void MavAdminAdaptor::onCoreDisconnect(int32_t pid) {
    for (const IAdminCmdHandlerPtr& handler : snapshot()) {
        // Only handlers that waited for this process; one that never sent its request
        // (nobody pending yet) is still being started on its pool thread.
        std::vector<int32_t> pending = handler->getPendingPids();
        if (std::find(pending.begin(), pending.end(), pid) == pending.end()) continue;
        // A handler waiting for processes 12 and 15 keeps waiting when 12 goes away and is
        // completed when 15 does.
        if (handler->removePendingPid(pid)) handler->completeReplies();
    }
}

bool MavAdminAdaptor::takeReply(uint32_t requestId, int32_t pid,
                                const zym::SingleMessagePtr& reply) {
    IAdminCmdHandlerPtr handler = findHandler(requestId);
    // A late reply, whose handler was removed or no longer awaits this process, is refused with
    // false and not added.
    if (!handler || !handler->isAwaiting(pid)) return false;
    handler->addReply(reply);
    return true;
}

void MavAdminAdaptor::checkTimeouts(int32_t limitSeconds) {
    for (const IAdminCmdHandlerPtr& handler : snapshot()) {
        // A handler inside its own wait is not idle.
        if (handler->isInOwnWait()) continue;
        double age = sweepClock() - handler->getStartTime();
        // The age is cut to whole seconds and must exceed the limit: with a limit of 30, a handler
        // aged 30.9 seconds stays and one aged 31.0 is ended.
        if (static_cast<int64_t>(age) <= limitSeconds) continue;
        XoString text;
        text.format(u"Command (%S) timed out.", handler->getCommandName().c_str());
        // Builds a list such as "12 (active), 15 (inactive)". Only a process that is still alive
        // is asked to stop, and only when the setting allows it.
        std::vector<int32_t> pending = handler->getPendingPids();
        if (!pending.empty()) {
            text += u" No response from core(s) : ";
            bool first = true;
            for (int32_t pid : pending) {
                if (!first) text += u", ";
                first = false;
                bool alive = xoIsProcessAlive(pid);
                text += XoString::fromInt(pid);
                text += alive ? u" (active)" : u" (inactive)";
                if (alive && terminateUnresponsiveCores) stopCore(pid);
            }
        }
        xoLogMessage(ErrorMessage(zym::msgcat::kAdministration, zym::msg::kCommandTimedOut, text));
        // Taken out of the registry before it completes, so a reply arriving now no longer finds
        // it. The snapshot still holds a reference, which keeps the handler valid for the next
        // call.
        removeHandler(handler->getRequestId());
        handler->completeReplies();
    }
}

// ---- Logins ----

void MavAdminAdaptor::addClientSession(IClientSession* session) {
    if (!session) return;
    std::lock_guard<std::mutex> g(clientSessionLock);
    // The raw pointer serves as the key and the entry holds a reference, so the session stays
    // alive until removeClientSession or stop drops it.
    clientSessions[session] = IClientSessionPtr(session);
}

void MavAdminAdaptor::removeClientSession(IClientSession* session) {
    IClientSessionPtr gone; // released outside the lock
    // Locals are destroyed in reverse order, so the guard must come after gone: with the two lines
    // swapped, the session would be released under the lock.
    std::lock_guard<std::mutex> g(clientSessionLock);
    auto it = clientSessions.find(session);
    if (it == clientSessions.end()) return;
    gone = std::move(it->second);
    clientSessions.erase(it);
}

int32_t MavAdminAdaptor::checkClientAccounts() {
    std::vector<IClientSessionPtr> sessions;
    {
        // The sessions are copied so that checkAccount runs without the lock. One that closes
        // meanwhile can be removed from the map, and the copy keeps it valid for this loop.
        std::lock_guard<std::mutex> g(clientSessionLock);
        sessions.reserve(clientSessions.size());
        for (const auto& [key, session] : clientSessions)
            sessions.push_back(session);
    }
    int32_t queued = 0;
    for (const IClientSessionPtr& session : sessions)
        if (session->checkAccount()) ++queued;
    return queued;
}

MavAdminIpcProtocol* MavAdminAdaptor::getIpcAdaptor() {
    // Null until setIpcAdaptor has been called, so callers must test it.
    return ipcAdaptor.load();
}

void MavAdminAdaptor::stopCore(int32_t pid) {
    XoCommand command;
    command.setName("StopCore");
    command.addArg(XoAmfValue(pid));
    // The name and arguments must be written into the buffer before its address and length are
    // taken for the message below.
    command.writeNameAndArgs();
    MavRoot* r = root();
    if (r && r->getIpcQueue()) {
        // This is only a request to the master process: the method does not wait for the server
        // process to end.
        r->getIpcQueue()->sendToName(XoString(u"Master"), kStopCoreMessage, 0, command.getBuffer(),
                                     static_cast<uint32_t>(command.getPosition()));
    }
    XoString text(u"Core PID : ");
    text += XoString::fromInt(pid);
    xoLogMessage(ErrorMessage(zym::msgcat::kAdministration, zym::msg::kCoreStopped, text));
}
