/*
 * Turns one administrator command into a queued handler. A command passes the server-level gate,
 * then the fixed table gives its row, whose index also selects the handler factory and whose flag
 * selects the pool. The handler is registered with the adaptor before its job is queued, so it is
 * already known by its request id when a pool thread runs it. The handler is built from the
 * request as received, while its job carries a copy stamped with the administrator's data. The
 * factories are shared by all sessions and held in atomics, because one thread may install a
 * factory while another dispatches.
 */
#include "admin/dispatch/IClientSession.h"

#include "admin/dispatch/IAdminCmdHandler.h"
#include "admin/dispatch/MavAdminAdaptor.h"
#include "admin/processes/MavAdminIpcProtocol.h"
#include "core/XoAmfValue.h"
#include "core/XoAssert.h"
#include "core/XoCommand.h"
#include "core/XoDataArray.h"
#include "core/XoMessageIds.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoThreadPool.h"

#include <atomic>
#include <exception>

namespace {

// The commands the dispatcher serves: (name, account/configuration pool, server level).
constexpr IClientSession::CommandRow kRows[] = {
    {"approveDebugSession", false, false},
    {"disconnectUsers", false, false},
    {"getGroupMembers", false, false},
    {"getGroups", false, false},
    {"getGroupStats", false, false},
    {"getLiveStreams", false, false},
    {"getLiveStreamStats", false, false},
    {"getNetStreams", false, false},
    {"getNetStreamStats", false, false},
    {"getRecordedStreams", false, false},
    {"getRecordedStreamStats", false, false},
    {"getScriptStats", false, false},
    {"getSharedObjects", false, false},
    {"getSharedObjectStats", false, false},
    {"getUsers", false, false},
    {"getUserStats", false, false},
    {"logLiveStream", false, true},
    {"logNetStream", false, true},
    {"getInstanceStats", false, false},
    {"unloadApp", false, false},
    {"reloadApp", false, false},
    {"getActiveInstances", false, false},
    {"getServerStats", false, true},
    {"gc", false, true},
    {"clearProxyCache", false, true},
    {"broadcastMsg", false, false},
    {"getAppStats", false, false},
    {"getMsgCacheStats", false, true},
    {"getFileCacheStats", false, true},
    {"getActiveVHosts", false, false},
    {"getActiveVHostStats", false, false},
    {"getVHostStats", false, false},
    {"getAdaptors", false, true},
    {"getVHosts", false, true},
    {"getApps", false, false},
    {"ping", false, false},
    {"restartVHost", false, false},
    {"stopVHost", false, false},
    {"startVHost", false, true},
    {"addVHostAlias", false, false},
    {"removeVHostAlias", false, false},
    {"addAdmin", true, true},
    {"removeAdmin", true, true},
    {"changePswd", true, false},
    {"getConfig", true, false},
    {"setConfig", true, false},
    {"getConfig2", true, false},
    {"setConfig2", true, false},
    {"getIOStats", false, true},
    {"addApp", false, false},
    {"removeApp", false, false},
    {"stopServer", false, true},
    {"getServices", false, false},
};
// Also sizes the factories array, which keeps the two parallel. The assertion stops the build when
// a row is added or removed without changing the number.
constexpr size_t kRowCount = sizeof kRows / sizeof kRows[0];
static_assert(kRowCount == 53);

// Slot i belongs to kRows[i]. Static storage starts out null, so a command counts as not accepted
// until a factory is stored for it.
std::atomic<IClientSession::HandlerFactory> factories[kRowCount];

// The properties the dispatcher sets on a forwarded command, in this order.
constexpr const char* kStamped[] = {"auser", "apswd", "level", "reqid"};

// Case is ignored, so a carried "AUSER" or "ReqId" is dropped too and each stamped name has one
// value in the forwarded object.
bool isStamped(const XoUtf8String& name) {
    for (const char* s : kStamped)
        if (name.equalsIgnoreCase(s)) return true;
    return false;
}

// Runs a handler's processRequest on a pool thread. Whatever the handler throws is
// logged and answered as a failure; the worker lives on.
class Request : public XoThreadPoolHandler {
public:
    // The job holds its own references, so handler and message live until the job is deleted, even
    // if the handler leaves the registry earlier.
    Request(const IAdminCmdHandlerPtr& handler, const XoMessagePtr& message)
        : handler(handler), message(message) {}

    void run() override {
        const XoString& name = handler->getCommandName();
        // Nobody is left to answer: the queued command goes unrun.
        if (handler->isAbandoned()) {
            handler->abandon();
            return;
        }
        // Normal completion returns inside the try. The three empty catch blocks fall through to
        // the common failure answer after them.
        try {
            handler->processRequest(message);
            return;
        } catch (const XoInvalidAdminPriv&) {
            xoLogMessage(
                WarningMessage(zym::msgcat::kAdministration, zym::msg::kNeedsServerAdmin, name));
            // The administrator gets the same catalogue text as the log, with the command name
            // inserted, as the description of the failure.
            XoString text = DiagnosticMessage(1, 0, zym::msg::kNeedsServerAdmin, name).getText();
            handler->sendFailure(text.toUtf8().c_str());
            return;
        } catch (const XoThrowable&) {
        } catch (const std::exception&) {
        } catch (...) {
        }
        xoLogMessage(
            ErrorMessage(zym::msgcat::kAdministration, zym::msg::kLocalCommandFailed, name));
        // Null leaves out the description: the exception's own details are not passed on to the
        // administrator.
        handler->sendFailure(nullptr);
    }

private:
    IAdminCmdHandlerPtr handler;
    XoMessagePtr message;
};

} // namespace

// Ids start at 1. When the 32-bit counter wraps, fetch_add returns 4294967295, the sum becomes 0
// and the loop draws again, giving 1. Relaxed order is enough because the number orders no other
// memory.
IClientSession::IClientSession(MavAdminAdaptor* adaptor_) : adaptor(adaptor_) {
    static std::atomic<uint32_t> counter{0};
    do {
        sessionId = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    } while (sessionId == 0);
}

// The row lies in the static table, so the pointer stays valid. Callers subtract kRows from it to
// find the factory: "GETGROUPS" gives the fourth row, hence slot 3.
const IClientSession::CommandRow* IClientSession::findCommand(const XoUtf8String& name) {
    for (const CommandRow& row : kRows)
        if (name.equalsIgnoreCase(row.name)) return &row;
    return nullptr;
}

const IClientSession::CommandRow* IClientSession::getCommandRows(size_t& count) {
    count = kRowCount;
    return kRows;
}

bool IClientSession::setHandlerFactory(const char* name, HandlerFactory factory) {
    const CommandRow* row = findCommand(XoUtf8String(name));
    if (!row) return false;
    // A dispatch that has already loaded the previous factory goes on with it; later ones see the
    // new value.
    factories[row - kRows].store(factory);
    return true;
}

// A name without a row passes, since the gate judges known commands; processCommand turns it away
// at its own lookup. A server-level command is refused when nobody is logged in.
bool IClientSession::isServerCommandAllowed(const XoUtf8String& name) const {
    const CommandRow* row = findCommand(name);
    if (!row || !row->serverLevel) return true;
    return adminInfo && adminInfo->getLevel() == 1;
}

// Looked up again at each call. A missing adaptor, IPC adaptor, host manager or login gives an
// empty pointer, which the factory receives as it is.
MavAdminVHostPtr IClientSession::getVHost() const {
    MavAdminIpcProtocol* ipc = adaptor ? adaptor->getIpcAdaptor() : nullptr;
    if (!ipc || !ipc->getVHostMgr() || !adminInfo) return MavAdminVHostPtr();
    return ipc->getVHostMgr()->getVHost(adminInfo->getAdaptor(), adminInfo->getVHost());
}

bool IClientSession::processCommand(const XoMessagePtr& request) {
    if (!request) {
        XO_CHECK(request);
        return false;
    }
    XoCommand received(zym::SingleMessagePtr(request), false);
    if (!adminInfo) {
        XO_CHECK(adminInfo);
        return false;
    }
    XoCommand forwarded(received);
    forwarded.setObjectEncoding(received.getObjectEncoding());

    // The request's own properties less any of the stamped names, then the stamps.
    XoDataArray* object = new XoDataArray(10);
    // Example: carried members "app", "Level" and "x" become "app", "x", "auser", "apswd", "level"
    // and, further down, "reqid". A command object without members, such as null, yields just the
    // stamps.
    XoAmfValue objectValue(object, XoAmfValue::kObject);
    if (const XoDataArray* carried = received.getCommandObject().getDataArray()) {
        for (int i = 0; i < carried->count(); ++i) {
            const XoUtf8String& key = carried->getName(static_cast<unsigned>(i));
            if (!isStamped(key)) object->append(key.c_str(), carried->getValue(i));
        }
    }
    object->append("auser", XoAmfValue(adminInfo->getUser()));
    object->append("apswd", XoAmfValue(adminInfo->getPassword()));
    object->append("level", XoAmfValue(adminInfo->getTypeName()));

    // A command without a name string leaves this empty. That matches no row, so it ends at the
    // lookup below without an answer.
    XoUtf8String name;
    if (received.getName().getString())
        name.assign(received.getName().getString(), received.getName().getStringLength());

    if (!isServerCommandAllowed(name)) {
        XoString wide(name.c_str());
        xoLogMessage(
            WarningMessage(zym::msgcat::kAdministration, zym::msg::kNeedsServerAdmin, wide));
        sendError(received, name, zym::msg::kNeedsServerAdmin, zym::msg::kCommandFailed);
        return false;
    }

    const CommandRow* row = findCommand(name);
    if (!row) return false;
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // replaces the factory in between.
    HandlerFactory factory = factories[row - kRows].load();
    if (!factory) {
        // The command is known but its handler is not part of this build.
        sendError(received, name, zym::msg::kCommandNotAccepted, zym::msg::kCommandFailed);
        return false;
    }
    IAdminCmdHandlerPtr handler(factory(request, IClientSessionPtr(this), getVHost()));
    if (!handler) return false;

    uint32_t requestId = handler->getRequestId();
    // Once registered, the handler can be completed by another thread. The dispatcher must be set
    // and the command counted before that, or onCommandDone could be missed or come before
    // onCommandDispatched.
    handler->setDispatcher(IClientSessionPtr(this));
    onCommandDispatched();
    // Without an adaptor there is no registry to leave, so the session's count is given back at
    // once.
    if (adaptor)
        adaptor->registerHandler(requestId, handler);
    else
        handler->releaseDispatcher();
    // The id exists once the handler does, so this stamp comes last, and the command object is set
    // after it to be complete.
    object->append("reqid", XoAmfValue(static_cast<double>(requestId)));
    forwarded.setCommandObject(objectValue);

    auto* job = new Request(handler, XoMessagePtr(forwarded.toMessage()));
    bool queued = adaptor &&
                  (row->configPool ? adaptor->queueConfigRequest(job) : adaptor->queueRequest(job));
    // A job that no pool took still belongs to this function. Deleting it drops the job's
    // reference, but the handler stays registered and the result is still true.
    if (!queued) delete job;
    return true;
}

// The text is the argument inserted into the description: "gc" with kNeedsServerAdmin reads "gc
// needs a server administrator." What send answers does not change the result.
bool IClientSession::sendError(const XoCommand& request, const XoUtf8String& text,
                               uint32_t descriptionId, uint32_t codeId) {
    XoAmfValue status;
    // The array belongs to status, so it is not deleted here; the description goes in before
    // status is added to the reply.
    XoDataArray* members = IAdminCmdHandler::buildStatusObject(status, false, codeId, nullptr);
    XoString argument(text.c_str());
    IAdminCmdHandler::addDescription(members, &argument, descriptionId);
    XoCommand reply;
    reply.setResult();
    reply.setTransactionId(request.getTransactionId());
    XoAmfValue null;
    null.setNull();
    reply.setCommandObject(null);
    reply.setObjectEncoding(request.getObjectEncoding());
    reply.addArg(status);
    send(zym::SingleMessagePtr(reply.toMessage()));
    return true;
}
