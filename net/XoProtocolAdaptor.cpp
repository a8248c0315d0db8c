/*
 * Runs one accept thread per listener and hands the admitted connections to the engine underneath.
 * startIO starts the engine, then the threads, and waits until their listening flags are set; each
 * thread loops in listen, where acceptNext applies the address rules and the rate limit. Stopping
 * works through the sockets: closing one makes its accept fail, the loop ends and the thread
 * clears its flag, which stopListeners polls for. The rule lists and the accept gap are read by
 * the threads without a lock, so they must be set before startIO.
 */
#include "net/XoProtocolAdaptor.h"

#include "core/XoAssert.h"
#include "core/XoException.h"
#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "net/INetRoot.h"
#include "net/XoCommBridge.h"
#include "net/XoConnection.h"
#include "net/XoNetworkEnv.h"
#include "net/XoPermissionSet.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoThreadStart.h"
#include "runtime/XoTimeValue.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Pause between two looks at the listening flags while starting or stopping.
constexpr int kListenerPollMs = 10;

} // namespace

// ---- XoListenerInfo ----

XoListenerInfo::XoListenerInfo(const XoString& h, int32_t p, const XoSocketAddress& a, bool s)
    : bridge(new XoCommBridge(XoCommBridge::kStream)), host(h), port(p), address(a),
      secure(s ? 1 : 0) {}

// Defined here because destroying the unique_ptr needs the complete XoCommBridge, which the header
// only declares.
XoListenerInfo::~XoListenerInfo() = default;

const XoString& XoListenerInfo::getFamilySuffix() const {
    return xoNetworkEnv().familySuffix(address.getFamily());
}

// Called from the thread that starts or stops the adaptor; the listener's own thread notices when
// its accept returns nothing.
void XoListenerInfo::closeListenerSocket() {
    bridge->closeListener();
}

XoString XoListenerInfo::getDisplayName() const {
    XoString text;
    if (!host.isEmpty()) {
        text = host;
        text += u":";
    }
    text += XoString::fromInt(port);
    return text;
}

// ---- XoAcceptLimiter ----

void XoAcceptLimiter::mark() {
    // Taken before the accept, so time spent waiting for a client counts towards the gap.
    if (gap > 0) last = xoTickCount();
}

// Sleeps for what is left of the gap after an accept. With gap 100 and 30 ms elapsed it waits 70;
// if that takes 78, carry becomes 30 + 78 - 100 = 8 and the next accept needs only 92.
void XoAcceptLimiter::throttle() {
    if (gap <= 0) return;
    uint32_t now = xoTickCount();
    // When the 32-bit tick count has wrapped, now is below last; elapsed then counts as 0 and the
    // wait is the full one.
    int64_t elapsed = last < now ? int64_t(now) - last : 0;
    int64_t needed = int64_t(gap) - carry;
    // A carry larger than the gap makes needed negative, which also ends here without a sleep and
    // clears the carry.
    if (elapsed >= needed) {
        carry = 0;
        return;
    }
    uint64_t before = xoTickCount64();
    {
        XoMutexGuard g(lock);
        // No method signals sleeper, so this is a plain timed sleep; the mutex is there only
        // because the wait requires one.
        sleeper.timedWait(lock, static_cast<uint32_t>(needed - elapsed));
    }
    int64_t slept = static_cast<int64_t>(xoTickCount64() - before);
    // Waking early gives a negative sum, which is cut to 0 so that the next gap is not lengthened.
    carry = static_cast<int32_t>(std::max<int64_t>(0, elapsed + slept - needed));
}

// ---- XoProtocolAdaptor ----

XoProtocolAdaptor::XoProtocolAdaptor(const XoString& p, int32_t)
    : order(u"DA"), createdAt(xoNow()), protocol(p) {
    configure(XoString(u"Protocol"), protocol);
}

XoProtocolAdaptor::XoProtocolAdaptor(const XoString& n, const XoString& p, int32_t)
    : order(u"DA"), createdAt(xoNow()), name(n), serviceName(n), protocol(p),
      bridge(new XoCommBridge(XoCommBridge::kStream)) {
    configure(XoString(u"Protocol"), protocol);
}

XoProtocolAdaptor::~XoProtocolAdaptor() {
    // Listener threads still accepting would hand connections to a dead adaptor.
    bool running = std::any_of(listeners.begin(), listeners.end(),
                               [](const XoListenerInfoPtr& l) { return l->isListening(); });
    // Waits up to listenerWaitMs for the threads, which hold a plain pointer to this adaptor.
    if (running) stopListeners();
    listeners.clear();
}

// Reads the two limits; a missing, zero or negative value keeps the current one. Running threads
// keep the gap they copied into their limiter when listen began.
void XoProtocolAdaptor::applyConfig(const XoConfigNodePtr& node) {
    INetRoot* root = xoNetRoot();
    if (!root) return;
    XoString text;
    if (root->readResourceSetting(node, XoString(u"MaxConnectionRate"), text)) {
        double rate = text.toDouble();
        if (rate > 0) {
            // Whole milliseconds per accept: a rate of 3 gives 333, while a rate above 1000 gives
            // 0, which means no limit. The cap below is needed because converting a double outside
            // the int32_t range is undefined.
            double gap = std::trunc(1000.0 / rate);
            acceptGap = gap >= std::numeric_limits<int32_t>::max()
                            ? std::numeric_limits<int32_t>::max()
                            : static_cast<int32_t>(gap);
        }
    }
    if (root->readResourceSetting(node, XoString(u"MaxListenQueueSize"), text)) {
        int32_t backlog = text.toInt();
        if (backlog > 0) setListenBacklog(backlog);
    }
}

// Takes ownership and ignores null. Only records added before startIO get a thread.
void XoProtocolAdaptor::addListener(XoListenerInfo* listener) {
    if (listener) listeners.emplace_back(listener);
}

// Unlike XoPermissionSet::setAllow, this does not append the local host name.
bool XoProtocolAdaptor::setAllow(const XoString& text) {
    XoPermissionSet::parseList(text, allow);
    return true;
}

bool XoProtocolAdaptor::setDeny(const XoString& text) {
    XoPermissionSet::parseList(text, deny);
    return true;
}

bool XoProtocolAdaptor::setOrder(const XoString& text) {
    XoPermissionSet::parseOrder(text, order);
    return true;
}

bool XoProtocolAdaptor::importConnection(XoBuffer& handoff, int socket, XoBuffer& initialData,
                                         XoObjectPtr& holder, XoMessagePtr& initialMessage) {
    // An adaptor built without a name has no bridge to import with, so the socket passed in is
    // closed here.
    if (!bridge) {
        plCloseSocket(socket);
        return false;
    }
    XoStreamSocketPtr s = bridge->importSocket(handoff, socket);
    if (!s) return false;
    addConnection(new XoConnection(*s), holder, initialData, initialMessage);
    return true;
}

// ---- Start ----

bool XoProtocolAdaptor::startIO(uint32_t io, uint32_t maxIo, uint32_t cr, int32_t tableSize,
                                int32_t buckets, int32_t spare) {
    // The engine must run before the first listener thread can deliver a connection to it.
    init(io, maxIo, cr, tableSize, buckets, spare);
    if (!startListeners()) {
        DiagnosticLogger::getLogger()->report(
            ErrorMessage(zym::msgcat::kNetworkIo, zym::msg::kNoListeningSocket, name));
        // Nothing is listening, so no connection exists: stop the workers again.
        term();
        return false;
    }
    return true;
}

// A non-zero result of xoCreateThread means the thread runs and now owns the argument; otherwise
// it is deleted here and the failure reported.
bool XoProtocolAdaptor::startListenerThread(ListenerThreadArgument* argument) {
    if (xoCreateThread(nullptr, &XoProtocolAdaptor::listenerThread, argument, 0) != 0) return true;
    delete argument;
    DiagnosticLogger::getLogger()->report(
        ErrorMessage(zym::msgcat::kNetworkIo, zym::msg::kThreadStartFailed,
                     XoString(u"XoProtocolAdaptor::startListenerThread")));
    return false;
}

uint32_t XoProtocolAdaptor::listenerThread(void* argument) {
    // Frees the argument when the thread ends, and with it the thread's reference to the listener
    // record.
    std::unique_ptr<ListenerThreadArgument> a(static_cast<ListenerThreadArgument*>(argument));
    a->adaptor->listen(a->listener);
    return 0;
}

// Succeeds when at least one listener is up. Records whose thread could not be created go first,
// then those still not listening at the deadline.
bool XoProtocolAdaptor::startListeners() {
    for (auto it = listeners.begin(); it != listeners.end();) {
        if (startListenerThread(new ListenerThreadArgument{this, *it}))
            ++it;
        else
            it = listeners.erase(it);
    }

    auto allListening = [this] {
        return std::all_of(listeners.begin(), listeners.end(),
                           [](const XoListenerInfoPtr& l) { return l->isListening(); });
    };
    uint64_t deadline = xoTickCount64() + static_cast<uint64_t>(listenerWaitMs);
    // An empty list counts as all listening, so the wait ends at once and the result is false.
    while (!allListening() && xoTickCount64() < deadline)
        xoSleep(double(kListenerPollMs));

    std::vector<XoListenerInfoPtr> dropped;
    for (auto it = listeners.begin(); it != listeners.end();) {
        if ((*it)->isListening()) {
            ++it;
            continue;
        }
        // Its thread may still start: with the socket closed its accept ends at once.
        (*it)->closeListenerSocket();
        dropped.push_back(*it);
        it = listeners.erase(it);
    }
    if (!dropped.empty())
        DiagnosticLogger::getLogger()->report(ErrorMessage(
            zym::msgcat::kNetworkIo, zym::msg::kIdleListenersDropped, name, listText(dropped)));
    return !listeners.empty();
}

// ---- Stop ----

bool XoProtocolAdaptor::stop() {
    // A failed step skips the rest: while a listener thread may still deliver connections, neither
    // onStop nor term runs.
    if (!stopListeners()) return false;
    if (!onStop()) return false;
    term();
    return true;
}

bool XoProtocolAdaptor::stopListeners() {
    // All sockets are closed before any waiting, so the threads wind down side by side within one
    // shared deadline.
    for (const XoListenerInfoPtr& l : listeners)
        l->closeListenerSocket();
    uint64_t deadline = xoTickCount64() + static_cast<uint64_t>(listenerWaitMs);
    for (;;) {
        // The sweep precedes the deadline check, so a thread that finished during the last sleep
        // still counts as stopped.
        listeners.erase(
            std::remove_if(listeners.begin(), listeners.end(),
                           [](const XoListenerInfoPtr& l) { return !l->isListening(); }),
            listeners.end());
        if (listeners.empty()) return true;
        if (xoTickCount64() >= deadline) break;
        xoSleep(double(kListenerPollMs));
    }
    // The names are collected before the list is cleared, as the report needs them.
    XoString list = listText(listeners);
    // Their threads keep their own references to the records.
    listeners.clear();
    DiagnosticLogger::getLogger()->report(
        ErrorMessage(zym::msgcat::kNetworkIo, zym::msg::kListenersStillListening, list, name));
    return false;
}

XoString XoProtocolAdaptor::listText(const std::vector<XoListenerInfoPtr>& list) {
    XoString text;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) text += u", ";
        text += list[i]->getDisplayName();
    }
    return text;
}

// ---- Accepting ----

XoString XoProtocolAdaptor::addressText(const XoListenerInfo& listener) const {
    XoString text = listener.getDisplayName();
    if (listener.isSecure()) text += u" (secure)";
    text += listener.getFamilySuffix();
    return text;
}

void XoProtocolAdaptor::listen(const XoListenerInfoPtr& listener) {
    XoString text = addressText(*listener);
    DiagnosticLogger::getLogger()->report(
        InformationMessage(zym::msgcat::kNetworkIo, zym::msg::kAdaptorListening, name, text));
    try {
        listener->setListening(true);
        // Each run of listen has its own limiter, so a restarted thread begins with no carry.
        XoAcceptLimiter limiter(acceptGap);
        while (XoConnection* connection = acceptNext(*listener->getBridge(), false, limiter)) {
            connection->setListenerPort(static_cast<uint16_t>(listener->getPort()));
            XoObjectPtr holder;
            newConnection(connection, holder);
        }
        listener->setListening(false);
    } catch (const XoThrowable&) {
        DiagnosticLogger::getLogger()->report(
            InformationMessage(zym::msgcat::kNetworkIo, zym::msg::kListenerRestarting, name, text));
        // The listening flag stays set across the restart, so a concurrent stopListeners keeps
        // waiting for this record instead of taking it as finished.
        if (!startListenerThread(new ListenerThreadArgument{this, listener})) {
            // No thread accepts on it any more.
            listener->setListening(false);
            onListenerFailed();
        }
    }
}

// Loops past refused connections, so null means that accept failed for another reason, such as a
// closed socket, and ends the caller's loop.
XoConnection* XoProtocolAdaptor::acceptNext(XoCommBridge& b, bool secure,
                                            XoAcceptLimiter& limiter) {
    for (;;) {
        bool refused = false;
        if (b.isSecure() && !secure) xoReportAssert(__FILE__, __LINE__);
        limiter.mark();
        XoStreamSocketPtr s = b.accept(allow, deny, order, getNameCache(), secure, &refused);
        // Runs after refused connections too, so they use up the rate like admitted ones, and an
        // admitted connection is returned only after the rest of its gap.
        limiter.throttle();
        if (s) return new XoConnection(*s);
        if (!refused) return nullptr;
    }
}
