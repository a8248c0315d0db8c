/*
 * Keeps one administrator's request from decoding to its single answer. Replies from server
 * processes are collected until no process id is pending, then processReplies runs. Whoever takes
 * the session pointer first gives the answer; later attempts find it empty and do nothing.
 */
#include "admin/service/IAdminCmdHandler.h"

#include "admin/service/MavAdminAdaptor.h"
#include "admin/service/MavAdminServer.h"
#include "core/XoAmfValue.h"
#include "core/XoAssert.h"
#include "core/XoDataArray.h"
#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "runtime/XoTimeValue.h"

#include <atomic>

uint32_t xoNextRequestId() {
    static std::atomic<uint32_t> counter{0};
    uint32_t id;
    do {
        // fetch_add gives the old value, so the new one is one higher. After 4294967295 the sum
        // wraps to 0, the loop runs again and the id is 1.
        id = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    } while (id == 0);
    return id;
}

namespace {

bool isCommandType(uint8_t typeByte) {
    // Clears bits 0x20 and 0x80: 0xB4 becomes 0x14, which is 20.
    uint8_t t = typeByte & static_cast<uint8_t>(~0xA0u);
    return t == 20 || t == 17;
}

} // namespace

IAdminCmdHandler::IAdminCmdHandler(const XoMessagePtr& request, const IClientSessionPtr& s)
    : requestMessage(request), decoded(zym::SingleMessagePtr(request), false), session(s),
      startTime(xoNow()), hasTransaction(false), requestId(xoNextRequestId()) {
    const XoAmfValue& name = decoded.getName();
    if (name.getString()) commandName = XoString(name.getString(), name.getStringLength());
    hasTransaction = decoded.getTransactionId().toInt() != 0;
}

IAdminCmdHandler::~IAdminCmdHandler() = default;

IClientSessionPtr IAdminCmdHandler::takeSession() {
    XoMutexGuard g(lock);
    IClientSessionPtr out = session;
    session = nullptr;
    return out;
}

void IAdminCmdHandler::unregister(MavAdminAdaptor* adaptor) {
    if (adaptor) adaptor->removeHandler(requestId);
}

void IAdminCmdHandler::sendReply(const zym::SingleMessagePtr& reply) {
    IClientSessionPtr s = takeSession();
    if (!s) return;
    // Out of the registry first: once the administrator has the reply, nothing is pending.
    unregister(s->getAdaptor());
    // A command reply goes out only if the request had a non-zero transaction id; other message
    // types go out regardless. A null reply just ends the handler.
    if (reply && (!isCommandType(reply->getTypeByte()) || hasTransaction)) s->send(reply);
}

void IAdminCmdHandler::sendFailure(const char* description) {
    IClientSessionPtr s = takeSession();
    if (!s) return;
    XoAmfValue status;
    XoDataArray* entries =
        MavAdminServer::buildStatusObject(status, false, zym::msg::kCommandFailed, nullptr);
    if (description) entries->append("description", XoAmfValue(description));
    XoCommand reply;
    reply.setResult();
    reply.setTransactionId(decoded.getTransactionId());
    reply.setObjectEncoding(decoded.getObjectEncoding());
    reply.addArg(status);
    unregister(s->getAdaptor());
    s->send(zym::SingleMessagePtr(reply.toMessage()));
}

void IAdminCmdHandler::addReply(const zym::SingleMessagePtr& reply) {
    XoMutexGuard g(lock);
    replies.push_back(reply);
    int32_t pid = 0;
    if (reply) {
        XoCommand command(reply, false);
        const XoAmfValue& object = command.getCommandObject();
        if (const XoDataArray* members = object.getDataArray())
            pid = members->getValue("pid").toInt();
    }
    XO_CHECK(pid != 0);
    pendingPids.erase(pid);
    // Runs with the lock held, so an override that calls sendReply locks again in takeSession and
    // relies on the lock being re-entrant.
    if (pendingPids.empty()) processReplies();
}

void IAdminCmdHandler::addPendingPid(int32_t pid) {
    XoMutexGuard g(lock);
    pendingPids.insert(pid);
}

bool IAdminCmdHandler::removePendingPid(int32_t pid) {
    XoMutexGuard g(lock);
    pendingPids.erase(pid);
    // Also true when the process was not pending but the set is empty.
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
