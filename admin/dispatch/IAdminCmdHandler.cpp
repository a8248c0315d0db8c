/*
 * Carries one administrator request from decoding to its answer, asking server processes on the
 * way where the command needs them. forwardToSession records each asked pid in pendingPids,
 * addReply strikes it off, and the last reply leads through completeReplies to the command's own
 * processReplies. Sending a reply or failure uses up the session and removes the handler from its
 * adaptor's registry. One lock guards session, replies and pendingPids and is held through nested
 * calls, so it must be re-entrant; dispatcher has a mutex of its own.
 */
#include "admin/dispatch/IAdminCmdHandler.h"

#include "admin/dispatch/MavAdminAdaptor.h"
#include "admin/processes/MavAdminIpcProtocol.h"
#include "admin/processes/MavServerSession.h"
#include "admin/root/MavRoot.h"
#include "core/XoAmfValue.h"
#include "core/XoAssert.h"
#include "core/XoDataArray.h"
#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/IRoot.h"
#include "runtime/XoTimeValue.h"

#include <atomic>
#include <exception>

uint32_t xoNextRequestId() {
    static std::atomic<uint32_t> counter{0};
    uint32_t id;
    do {
        // Zero is skipped on wrap-around: after 4294967295 the sum is 0, so the loop runs again
        // and yields 1. Relaxed order is enough, as only the uniqueness of the number matters.
        id = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    } while (id == 0);
    return id;
}

namespace {

// Member index of a status array becomes name = value (appended when the array is shorter).
void setMember(XoDataArray* array, unsigned index, const char* name, const XoAmfValue& value) {
    if (static_cast<int>(index) < array->count())
        array->setValue(index, XoUtf8String(name), value);
    else
        array->append(name, value);
}

// Accepts an active registration of role 1.
class Compare : public XoPrCompare {
public:
    bool test(const XoIpcRegistration& r) override { return r.state == 1 && r.role == 1; }
};

} // namespace

// adaptor is stored apart from the session, so getIpcAdaptor still works after takeSession has
// cleared the session.
IAdminCmdHandler::IAdminCmdHandler(const XoMessagePtr& request, const IClientSessionPtr& s)
    : requestMessage(request), decoded(zym::SingleMessagePtr(request), false), session(s),
      startTime(xoNow()), hasTransaction(false), requestId(xoNextRequestId()),
      adaptor(s ? s->getAdaptor() : nullptr) {
    const XoAmfValue& name = decoded.getName();
    if (name.getString()) commandName = XoString(name.getString(), name.getStringLength());
    // Transaction id 0 marks a call that expects no result; sendReply then drops command replies.
    hasTransaction = decoded.getTransactionId().toInt() != 0;
}

IAdminCmdHandler::~IAdminCmdHandler() {
    releaseDispatcher();
}

void IAdminCmdHandler::setDispatcher(const IClientSessionPtr& dispatching) {
    std::lock_guard<std::mutex> g(dispatcherLock);
    dispatcher = dispatching;
}

// Clears dispatcher under the mutex and notifies it afterwards. A repeated call, such as the one
// from the destructor, finds null, so onCommandDone runs once per dispatcher set, and it can call
// back into setDispatcher without a deadlock.
void IAdminCmdHandler::releaseDispatcher() {
    IClientSessionPtr d;
    {
        std::lock_guard<std::mutex> g(dispatcherLock);
        d = std::move(dispatcher);
        dispatcher = nullptr;
    }
    if (d) d->onCommandDone();
}

bool IAdminCmdHandler::isAbandoned() {
    IClientSessionPtr s;
    {
        XoMutexGuard g(lock);
        s = session;
    }
    return s && s->isClosed();
}

void IAdminCmdHandler::abandon() {
    IClientSessionPtr s = takeSession();
    if (s) unregister(s->getAdaptor());
}

// Hands out the session once; later callers get null. This is what keeps a second sendReply or
// sendFailure from reaching the administrator.
IClientSessionPtr IAdminCmdHandler::takeSession() {
    XoMutexGuard g(lock);
    IClientSessionPtr out = session;
    session = nullptr;
    return out;
}

bool IAdminCmdHandler::hasSession() {
    XoMutexGuard g(lock);
    return static_cast<bool>(session);
}

XoAdminInfoPtr IAdminCmdHandler::getAdminInfo() {
    XoMutexGuard g(lock);
    return session ? session->getAdminInfo() : XoAdminInfoPtr();
}

XoString IAdminCmdHandler::getServerFolder() {
    if (adaptor) {
        // "/opt/conf/Server.xml" has its last slash at 9 and gives "/opt/conf". A path with no
        // slash, or only a leading one, falls back to the administrator's configuration folder.
        XoString path = adaptor->getServerConfigPath();
        int slash = path.rfind(u'/');
        if (slash > 0) return path.left(slash);
    }
    XoAdminInfoPtr admin = getAdminInfo();
    return admin ? admin->getConfigDir() : XoString();
}

void IAdminCmdHandler::unregister(MavAdminAdaptor* from) {
    if (from) from->removeHandler(requestId);
}

void IAdminCmdHandler::sendReply(const zym::SingleMessagePtr& reply) {
    IClientSessionPtr s = takeSession();
    if (!s) return;
    // Out of the registry first: once the administrator has the reply, nothing is pending.
    unregister(s->getAdaptor());
    // A null reply sends nothing, yet by now the session is used up and the handler unregistered.
    if (reply && (!reply->isCommand() || hasTransaction)) s->send(reply);
}

zym::SingleMessagePtr IAdminCmdHandler::buildReply(const XoAmfValue& status) const {
    XoCommand reply;
    reply.setResult();
    // The client matches a result to its call by the transaction id and must be able to decode it,
    // so id and object encoding both come from the request.
    reply.setTransactionId(decoded.getTransactionId());
    reply.setObjectEncoding(decoded.getObjectEncoding());
    reply.addArg(status);
    return zym::SingleMessagePtr(reply.toMessage());
}

void IAdminCmdHandler::sendFailure(const char* description) {
    IClientSessionPtr s = takeSession();
    if (!s) return;
    XoAmfValue status;
    // entries points to the array held by status, so a member added through it becomes part of the
    // reply.
    XoDataArray* entries = buildStatusObject(status, false, zym::msg::kCommandFailed, nullptr);
    if (description) entries->append("description", XoAmfValue(description));
    unregister(s->getAdaptor());
    s->send(buildReply(status));
}

void IAdminCmdHandler::sendAccessDenied() {
    sendRefusal(zym::msg::kNeedsServerAdmin, commandName);
}

void IAdminCmdHandler::sendRefusal(uint32_t id, const XoString& argument) {
    xoLogMessage(WarningMessage(zym::msgcat::kAdministration, id, argument));
    IClientSessionPtr s;
    {
        XoMutexGuard g(lock);
        s = session;
    }
    if (!s) return;
    s->sendError(decoded, argument.toUtf8(), id, zym::msg::kCommandFailed);
    unregister(s->getAdaptor());
}

void IAdminCmdHandler::sendSuccess(XoDataArray* data, uint8_t kind) {
    XoAmfValue status;
    XoDataArray* entries = buildStatusObject(status, true, zym::msg::kCommandSucceeded, nullptr);
    if (data) addDataMember(entries, kind, data);
    sendReply(buildReply(status));
}

void IAdminCmdHandler::sendSuccessValue(const XoAmfValue& value) {
    XoAmfValue status;
    XoDataArray* entries = buildStatusObject(status, true, zym::msg::kCommandSucceeded, nullptr);
    entries->append("data", value);
    sendReply(buildReply(status));
}

void IAdminCmdHandler::forwardFirstReply() {
    zym::SingleMessagePtr first;
    {
        XoMutexGuard g(lock);
        if (!replies.empty()) first = replies.front();
    }
    if (first)
        sendReply(first);
    else
        sendFailure(nullptr);
}

void IAdminCmdHandler::completeReplies() {
    // Success returns inside the try; each handler falls through to the shared log entry and
    // failure. If processReplies had already sent its answer before throwing, sendFailure finds no
    // session and sends nothing.
    try {
        processReplies();
        return;
    } catch (const XoThrowable&) {
    } catch (const std::exception&) {
    } catch (...) {
    }
    xoLogMessage(
        ErrorMessage(zym::msgcat::kAdministration, zym::msg::kLocalCommandFailed, commandName));
    sendFailure(nullptr);
}

// Stores the reply before striking off its pid, so the last one is included when completeReplies
// runs. With {11, 12} pending, the reply from 11 leaves {12} and the request waits; the one from
// 12 empties the set and finishes it.
void IAdminCmdHandler::addReply(const zym::SingleMessagePtr& reply) {
    XoMutexGuard g(lock);
    replies.push_back(reply);
    int32_t pid = 0;
    if (reply) pid = replyPid(XoCommand(reply, false));
    XO_CHECK(pid != 0);
    pendingPids.erase(pid);
    if (pendingPids.empty()) completeReplies();
}

bool IAdminCmdHandler::isAwaiting(int32_t pid) {
    XoMutexGuard g(lock);
    return pendingPids.count(pid) != 0;
}

void IAdminCmdHandler::addPendingPid(int32_t pid) {
    XoMutexGuard g(lock);
    pendingPids.insert(pid);
}

// Returns true when no process is awaited any more but, unlike addReply, does not finish the
// request; that is left to the caller.
bool IAdminCmdHandler::removePendingPid(int32_t pid) {
    XoMutexGuard g(lock);
    pendingPids.erase(pid);
    return pendingPids.empty();
}

std::vector<int32_t> IAdminCmdHandler::getPendingPids() {
    XoMutexGuard g(lock);
    return std::vector<int32_t>(pendingPids.begin(), pendingPids.end());
}

size_t IAdminCmdHandler::getReplyCount() {
    XoMutexGuard g(lock);
    return replies.size();
}

// ---- Reply contract ----

const XoDataArray* IAdminCmdHandler::replyStatus(const XoCommand& reply) {
    return reply.getArgCount() > 0 ? reply.getArg(0).getDataArray() : nullptr;
}

bool IAdminCmdHandler::isSuccessReply(const XoCommand& reply) {
    const XoDataArray* status = replyStatus(reply);
    if (!status) return false;
    // A reply without a status array or without a string code counts as failed.
    const XoAmfValue& code = status->getValue("code");
    if (code.getType() != XoAmfValue::kString) return false;
    XoUtf8String text(code.getString(), code.getStringLength());
    return text.equalsIgnoreCase(kSuccessCode);
}

const XoAmfValue& IAdminCmdHandler::replyData(const XoCommand& reply) {
    // Static because a reference to it is returned and must stay valid after the call.
    static const XoAmfValue undefined;
    const XoDataArray* status = replyStatus(reply);
    return status ? status->getValue("data") : undefined;
}

int32_t IAdminCmdHandler::replyPid(const XoCommand& reply) {
    const XoDataArray* object = reply.getCommandObject().getDataArray();
    return object ? object->getValue("pid").toInt() : 0;
}

// ---- Status objects ----

XoDataArray* IAdminCmdHandler::buildStatusObject(XoAmfValue& out, bool ok, uint32_t id,
                                                 XoDataArray* array) {
    // The members go in as level, code and timestamp at 0 to 2: an array passed in has its first
    // three members overwritten and the rest kept. The returned pointer is the array held by out.
    if (!array) array = new XoDataArray(10);
    setMember(array, 0, "level", XoAmfValue(ok ? "status" : "error"));
    setMember(array, 1, "code", XoAmfValue(DiagnosticMessage::catalogueText(id)));
    setMember(array, 2, "timestamp", XoAmfValue(xoNow(), 0));
    out = XoAmfValue(array, XoAmfValue::kObject);
    return array;
}

XoDataArray* IAdminCmdHandler::addObjectMember(XoDataArray* array, uint8_t type, const char* name,
                                               XoDataArray* child) {
    if (!child) child = new XoDataArray(10);
    array->append(name, XoAmfValue(child, type));
    return child;
}

XoDataArray* IAdminCmdHandler::addDataMember(XoDataArray* array, uint8_t type, XoDataArray* child) {
    return addObjectMember(array, type, "data", child);
}

void IAdminCmdHandler::buildErrorObject(const XoString* argument, uint32_t codeId,
                                        uint32_t descriptionId, XoDataArray* array) {
    // array must not be null here, unlike in buildStatusObject, and it gets no timestamp.
    setMember(array, 0, "level", XoAmfValue("error"));
    setMember(array, 1, "code", XoAmfValue(DiagnosticMessage::catalogueText(codeId)));
    addDescription(array, argument, descriptionId);
}

void IAdminCmdHandler::addDescription(XoDataArray* array, const XoString* argument, uint32_t id) {
    XoString text = DiagnosticMessage(1, 0, id, argument ? *argument : XoString()).getText();
    array->append("description", XoAmfValue(text));
}

// ---- Fan-out ----

MavAdminIpcProtocol* IAdminCmdHandler::getIpcAdaptor() const {
    return adaptor ? adaptor->getIpcAdaptor() : nullptr;
}

bool IAdminCmdHandler::isServerRunning() const {
    // No root, a root of another type or a missing queue all count as not running.
    auto* root = dynamic_cast<MavRoot*>(getRoot());
    XoIpcQueue* queue = root ? root->getIpcQueue() : nullptr;
    if (!queue) return false;
    Compare compare;
    return queue->findProcess(compare) != 0;
}

// A pid already pending counts as success without a second send: a process with pid 40 that serves
// two hosts is asked once.
bool IAdminCmdHandler::forwardToSession(const MavServerSessionPtr& process,
                                        const XoMessagePtr& message) {
    if (!process) return false;
    XoMutexGuard g(lock);
    int32_t pid = process->getPid();
    if (pendingPids.count(pid)) return true;
    // Recorded before the send, so that a reply cannot arrive for an unlisted pid. A failed send
    // is withdrawn again, or the request would wait for an answer that never comes.
    pendingPids.insert(pid);
    if (process->send(message)) return true;
    pendingPids.erase(pid);
    return false;
}

bool IAdminCmdHandler::forwardToVHost(const MavAdminVHostPtr& vhost, const XoMessagePtr& message) {
    XoMutexGuard g(lock);
    if (vhost) {
        // The sessions are taken first: the vhost's lock is not held during the sends.
        std::vector<MavServerSessionPtr> sessions;
        vhost->getAllPids(sessions);
        for (const MavServerSessionPtr& s : sessions)
            forwardToSession(s, message);
    }
    // Tells whether any process is awaited, not whether this call sent something; on false the
    // caller has to finish the request itself.
    return !pendingPids.empty();
}

bool IAdminCmdHandler::broadcast(const XoMessagePtr& message) {
    // Sends the message to each server process of a virtual host that has no copy yet.
    class CoreIter : public ICoreIterCallback {
    public:
        CoreIter(IAdminCmdHandler* handler, const XoMessagePtr& message)
            : handler(handler), message(message) {}
        void nextCore(const MavServerSessionPtr& s) override {
            handler->forwardToSession(s, message);
        }

    private:
        IAdminCmdHandler* handler;
        XoMessagePtr message;
    };
    class VHostIter : public IVHostIterCallback {
    public:
        VHostIter(IAdminCmdHandler* handler, const XoMessagePtr& message)
            : handler(handler), message(message) {}
        void nextVHost(const MavAdminVHostPtr& vhost) override {
            if (!vhost) return;
            CoreIter cores(handler, message);
            vhost->forEachCore(&cores);
        }

    private:
        IAdminCmdHandler* handler;
        XoMessagePtr message;
    };
    // Taken before the walk, so no reply is handled between two sends. Otherwise a process that
    // had already answered would have left pendingPids and could get the message again through
    // another host.
    XoMutexGuard g(lock);
    MavAdminIpcProtocol* ipc = getIpcAdaptor();
    if (ipc && ipc->getVHostMgr()) {
        VHostIter hosts(this, message);
        ipc->getVHostMgr()->forEachVHost(&hosts);
    }
    return !pendingPids.empty();
}
