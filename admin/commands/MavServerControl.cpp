/*
 * Carries out the server control commands by passing messages on: over the IPC queue to processes
 * picked by role, and through the virtual hosts to the server processes. Each handler sends and
 * answers in the same call, without waiting for the receivers. A broadcast has its scope text
 * parsed into adaptor, virtual host, application and instance, is checked against the
 * administrator's rights, and goes out with those four fields in place of the text. ping and
 * getServices send no message and just read the queue's registrations.
 */
#include "admin/commands/MavServerControl.h"

#include "admin/processes/MavServerSession.h"
#include "core/XoAssert.h"
#include "core/XoCommand.h"
#include "core/XoDataArray.h"
#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "core/XoTextUtils.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoIpcQueue.h"
#include "runtime/XoProcessUtils.h"

#include <list>
#include <set>
#include <vector>

namespace mavctl {

namespace {

// key:value split at the first ":"; false without one.
bool splitKey(const XoString& element, XoString& key, XoString& value) {
    const int colon = element.find(u':');
    if (colon < 0) return false;
    key = element.left(colon);
    value = element.substr(colon + 1);
    return true;
}

} // namespace

// The valid flag starts false, so an early return that leaves it alone rejects the text, sometimes
// with fields already filled in; callers must test it before they read anything else.
BroadcastScope parseBroadcastScope(const XoString& text, const Target& own) {
    BroadcastScope out;
    std::vector<XoString> elements;
    xoSplitToVector(text, elements, u'/', true);
    if (elements.empty()) return out;
    // Index of the first instance element: 1 after a leading App key, 3 after Adaptor, VHost and
    // App.
    size_t next = 1;
    XoString key, value;
    if (elements[0].equalsIgnoreCase(u"Server")) {
        out.serverWide = true;
        out.valid = elements.size() == 1;
        return out;
    }
    if (elements[0].equalsIgnoreCase(u"VHost")) {
        out.adaptor = own.adaptor;
        out.vhost = own.vhost;
        out.valid = elements.size() == 1;
        return out;
    }
    if (!splitKey(elements[0], key, value)) return out;
    if (key.equalsIgnoreCase(u"Adaptor")) {
        out.adaptor = value;
        if (elements.size() == 1) {
            // An adaptor without a virtual host covers the hosts under it, hence the server-wide
            // flag.
            out.serverWide = true;
            out.valid = true;
            return out;
        }
        if (!splitKey(elements[1], key, value) || !key.equalsIgnoreCase(u"VHost")) return out;
        out.vhost = value;
        if (elements.size() == 2) {
            out.valid = true;
            return out;
        }
        if (!splitKey(elements[2], key, value) || !key.equalsIgnoreCase(u"App")) return out;
        out.application = value;
        next = 3;
    } else if (key.equalsIgnoreCase(u"App")) {
        out.adaptor = own.adaptor;
        out.vhost = own.vhost;
        out.application = value;
    } else {
        return out;
    }
    // "Adaptor:a/VHost:v/App:p/i/x/y" has six elements, so i runs from 3 to 5 and instance becomes
    // "i/x/y"; with nothing after the App element it stays empty.
    for (size_t i = next; i < elements.size(); ++i) {
        if (i > next) out.instance += u'/';
        out.instance += elements[i];
    }
    out.valid = true;
    return out;
}

} // namespace mavctl

namespace {

// The copy is made while the lock is held, so the caller goes on with its own reference even if
// the handler's session changes afterwards.
IClientSessionPtr sessionOf(XoThreadOnlyMutex& lock, const IClientSessionPtr& session) {
    XoMutexGuard g(lock);
    return session;
}

// Every server process of every virtual host once: registered before its send, removed
// again when the send fails.
class VHostIter : public IVHostIterCallback {
public:
    VHostIter(IAdminCmdHandler& handler, const XoMessagePtr& message, std::set<int32_t>& seen)
        : handler(handler), message(message), seen(seen) {}
    void nextVHost(const MavAdminVHostPtr& host) override {
        if (!host) return;
        class CoreIter : public ICoreIterCallback {
        public:
            explicit CoreIter(VHostIter& outer) : outer(outer) {}
            void nextCore(const MavServerSessionPtr& session) override {
                if (!session) return;
                const int32_t pid = session->getPid();
                // A process can serve several virtual hosts and turn up once for each; the shared
                // set lets just the first sighting through, so it gets one copy and one pending
                // entry.
                if (!outer.seen.insert(pid).second) return;
                outer.handler.addPendingPid(pid);
                if (!session->send(outer.message)) outer.handler.removePendingPid(pid);
            }

        private:
            VHostIter& outer;
        } cores(*this);
        host->forEachCore(&cores);
    }

private:
    IAdminCmdHandler& handler;
    XoMessagePtr message;
    std::set<int32_t>& seen;
};

// The message to every server process of each virtual host.
class BroadcastIter : public IVHostIterCallback {
public:
    explicit BroadcastIter(const XoMessagePtr& message) : message(message) {}
    void nextVHost(const MavAdminVHostPtr& host) override {
        // Nothing is remembered between hosts here, so a process that serves two of them receives
        // the message twice.
        if (host) host->broadcast(message);
    }

private:
    XoMessagePtr message;
};

} // namespace

bool StopServer::processRequest(const XoMessagePtr&) {
    bool abort = false;
    if (decoded.getArgCount() > 0) {
        const XoAmfValue& arg = decoded.getArg(0);
        XoString mode;
        // Another type leaves mode empty, which is neither word and is refused; no argument at all
        // means a normal stop.
        if (arg.getType() == XoAmfValue::kString)
            mode = XoString(arg.getString(), arg.getStringLength());
        if (mode.equalsIgnoreCase(u"abort")) {
            abort = true;
        } else if (!mode.equalsIgnoreCase(u"normal")) {
            sendFailure(nullptr);
            return false;
        }
    }
    XoIpcQueue* queue = mavctl::getServices().ipcQueue;
    if (!queue) {
        sendFailure(nullptr);
        return false;
    }
    const std::vector<uint8_t> body = mavctl::ipcBody({abort});
    queue->sendToRole(mavctl::kControlRole, mavctl::kStopServerMessage, 0, body.data(),
                      static_cast<uint32_t>(body.size()));
    sendSuccess();
    return true;
}

bool Ping::processRequest(const XoMessagePtr&) {
    XoIpcQueue* queue = mavctl::getServices().ipcQueue;
    if (!queue) {
        XO_CHECK(queue);
        sendFailure(nullptr);
        return false;
    }
    std::vector<int32_t> pids;
    queue->getPidsByRole(mavctl::kControlRole, pids);
    for (int32_t pid : pids) {
        // A killed process can leave its registration behind, so the pid itself is tested; the
        // first live one settles the answer.
        if (xoIsProcessAlive(pid)) {
            sendSuccess();
            return true;
        }
    }
    sendFailure(nullptr);
    return false;
}

bool GC::processRequest(const XoMessagePtr& message) {
    const mavctl::Services services = mavctl::getServices();
    if (services.ipcQueue)
        services.ipcQueue->sendToAll(mavctl::kCollectGarbageMessage, 0, nullptr, 0);
    // The result is not needed, since the success below goes out whether or not a process is
    // pending.
    broadcastToAll(message);
    processReplies();
    return true;
}

bool GC::broadcastToAll(const XoMessagePtr& message) {
    XoMutexGuard g(lock);
    MavAdminVHostMgr* manager = mavctl::getServices().vhostMgr;
    // Without a host manager there are no hosts to walk, so the inherited broadcast takes the
    // message.
    if (!manager) return broadcast(message);
    std::set<int32_t> seen;
    VHostIter hosts(*this, message, seen);
    manager->forEachVHost(&hosts);
    return !pendingPids.empty();
}

void GC::processReplies() {
    sendSuccess();
}

bool GetServices::processRequest(const XoMessagePtr&) {
    auto* data = new XoDataArray(10);
    XoAmfValue keep(data, XoAmfValue::kObject);
    std::list<int32_t> pids;
    XoIpcQueue* registry = mavctl::getServices().registryQueue;
    if (registry) registry->getPidsByRoleValue(mavctl::kServicesRole, mavctl::kServicesValue, pids);
    // None and several are both logged, yet the command still succeeds: none gives an empty list,
    // several give the list of the first pid.
    if (pids.size() != 1)
        DiagnosticLogger::getLogger()->log(
            ErrorMessage(zym::msgcat::kServiceHost, zym::msg::kServicesNotUnique), 1);
    uint32_t length = 0;
    // A pid can only have come from registry, so the test for pids also guards the pointer. The
    // call with a null buffer asks for the length, the second one fills the buffer.
    if (!pids.empty() && registry->getProcessData(pids.front(), nullptr, length) && length != 0) {
        std::vector<char> bytes(length);
        if (registry->getProcessData(pids.front(), bytes.data(), length)) {
            std::vector<XoString> names;
            // Empty names are dropped by the split, so "Core;Edge;;HttpCache" gives three entries
            // under the keys "0", "1" and "2".
            xoSplitToVector(XoString(bytes.data(), static_cast<int>(length)), names, u';', false);
            for (size_t i = 0; i < names.size(); ++i)
                data->append(XoUtf8String::fromLong(static_cast<long>(i)).c_str(),
                             XoAmfValue(names[i]));
        }
    }
    sendSuccess(data, XoAmfValue::kObject);
    return true;
}

bool BroadcastMsg::processRequest(const XoMessagePtr& message) {
    IClientSessionPtr s = sessionOf(lock, session);
    XoAdminInfoPtr admin = s ? s->getAdminInfo() : XoAdminInfoPtr();
    if (!admin) return false;
    if (decoded.getArgCount() < 2 || decoded.getArg(0).getType() != XoAmfValue::kString ||
        decoded.getArg(1).getType() != XoAmfValue::kString) {
        sendFailure(nullptr);
        return false;
    }
    const XoAmfValue& scopeArg = decoded.getArg(0);
    const mavctl::Target own{admin->getAdaptor(), admin->getVHost()};
    const mavctl::BroadcastScope scope = mavctl::parseBroadcastScope(
        XoString(scopeArg.getString(), scopeArg.getStringLength()), own);
    if (!scope.valid) {
        sendFailure(nullptr);
        return false;
    }
    // Server and Adaptor:a ask for the server-wide right; a narrower scope is checked as a request
    // on the virtual host it names.
    const mavctl::Control kind =
        scope.serverWide ? mavctl::Control::kBroadcastServer : mavctl::Control::kBroadcastVHost;
    if (mavctl::checkControl(kind, admin->getLevel(), own, {scope.adaptor, scope.vhost}) !=
        mavctl::Verdict::kAllowed) {
        sendAccessDenied();
        return false;
    }

    // The dispatched request (with its stamps) carries the scope before the method.
    XoCommand dispatched(zym::SingleMessagePtr(message), false);
    XoCommand call;
    call.setName(getCommandName().toUtf8().c_str());
    call.setTransactionId(decoded.getTransactionId());
    call.setCommandObject(dispatched.getCommandObject());
    call.setObjectEncoding(decoded.getObjectEncoding());
    call.addArg(XoAmfValue(scope.adaptor));
    call.addArg(XoAmfValue(scope.vhost));
    call.addArg(XoAmfValue(scope.application));
    call.addArg(XoAmfValue(scope.instance));
    // The loop starts at 1 because the four fields have replaced the scope text:
    // ("App:chat/room1", "m") leaves as (adaptor, vhost, "chat", "room1", "m").
    for (int i = 1; i < decoded.getArgCount(); ++i)
        call.addArg(decoded.getArg(i));
    XoMessagePtr out = call.toMessage();
    if (!out) {
        sendFailure(nullptr);
        return false;
    }
    if (message) {
        // The new message takes over the type byte and stream of the request it stands for.
        out->setType(message->getTypeByte());
        out->setStreamId(message->getStreamId());
    }
    if (MavAdminVHostMgr* manager = mavctl::vhostManager(mavctl::getServices(), getIpcAdaptor())) {
        BroadcastIter hosts(out);
        manager->forEachVHost(&hosts);
    }
    sendSuccess();
    return true;
}
