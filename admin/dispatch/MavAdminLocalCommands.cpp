// The commands that the RTMP administration session answers itself, and the table of
// command names it accepts (operations of MavAdminAdaptor).

#include "admin/dispatch/IClientSession.h"
#include "admin/dispatch/MavAdminAdaptor.h"
#include "admin/dispatch/MavServiceControl.h"
#include "admin/dispatch/XoAdminInfo.h"
#include "admin/root/IAdminServer.h"
#include "core/Base64.h"
#include "core/XoAmfValue.h"
#include "core/XoAssert.h"
#include "core/XoCommand.h"
#include "core/XoDataArray.h"
#include "core/XoMessageIds.h"
#include "runtime/XoGlobals.h"
#include "runtime/XoThreadPool.h"
#include "runtime/XoTimeValue.h"

#include <algorithm>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// Sorted by case-insensitive byte order (searched by binary search ignoring case).
constexpr const char* kAcceptedCommandNames[] = {
    "@getClientID",
    "addAdmin",
    "addApp",
    "addVHostAlias",
    "approveDebugSession",
    "broadcastMsg",
    "changePswd",
    "clearProxyCache",
    "disconnectUsers",
    "gc",
    "getActiveInstances",
    "getActiveVHosts",
    "getActiveVHostStats",
    "getAdaptors",
    "getAdminContext",
    "getAdmins",
    "getApps",
    "getAppStats",
    "getConfig",
    "getConfig2",
    "getFileCacheStats",
    "getGroupMembers",
    "getGroups",
    "getGroupStats",
    "getInstanceStats",
    "getIOStats",
    "getLiveStreams",
    "getLiveStreamStats",
    "getMsgCacheStats",
    "getNetStreams",
    "getNetStreamStats",
    "getRecordedStreams",
    "getRecordedStreamStats",
    "getScriptStats",
    "getServerStats",
    "getServices",
    "getSharedObjects",
    "getSharedObjectStats",
    "getUsers",
    "getUserStats",
    "getVHosts",
    "getVHostStats",
    "logLiveStream",
    "logNetStream",
    "ping",
    "reloadApp",
    "removeAdmin",
    "removeApp",
    "removeVHostAlias",
    "restartVHost",
    "setConfig",
    "setConfig2",
    "startServer",
    "startVHost",
    "stopServer",
    "stopVHost",
    "unloadApp",
};
// Makes a change to the table fail to compile until the count is changed with it. It does not
// check the order: a name put in the wrong place can be missed by the binary search and refused.
// Case is ignored when placing a name, so getApps comes before getAppStats because it is its
// beginning.
static_assert(sizeof kAcceptedCommandNames / sizeof kAcceptedCommandNames[0] == 57);

XoAmfValue nullValue() {
    XoAmfValue v;
    v.setNull();
    return v;
}

// "_result" under the request's transaction id with one argument.
zym::SingleMessagePtr resultOf(const XoCommand& request, const XoAmfValue& argument) {
    XoCommand reply;
    reply.setResult();
    // The caller matches the reply to its request by this id, so it must be the request's own.
    reply.setTransactionId(request.getTransactionId());
    reply.setCommandObject(nullValue());
    // The reply is written in the object encoding the request came with, so that the caller can
    // read it.
    reply.setObjectEncoding(request.getObjectEncoding());
    reply.addArg(argument);
    return zym::SingleMessagePtr(reply.toMessage());
}

// An argument of another type gives the same empty string as an empty text. The callers treat both
// as not given and put their default in place.
XoString stringArg(const XoCommand& request, int index) {
    const XoAmfValue& v = request.getArg(index);
    if (v.getType() != XoAmfValue::kString) return XoString();
    return XoString(v.getString(), v.getStringLength());
}

// A command without a name gives an empty string; the null check keeps assign from being handed a
// null pointer.
XoUtf8String nameOf(const XoCommand& command) {
    XoUtf8String name;
    if (command.getName().getString())
        name.assign(command.getName().getString(), command.getName().getStringLength());
    return name;
}

// The call status of the HTTP API's startServer: level, code, the command's name as
// description, timestamp.
zym::SingleMessagePtr callStatusOf(const XoCommand& request, bool ok) {
    XoCommand reply;
    // A failed start also goes out as a result message. Success and failure differ only in the
    // level and the code of the status.
    reply.setResult();
    reply.setTransactionId(request.getTransactionId());
    reply.setCommandObject(nullValue());
    reply.addStatus(XoUtf8String(ok ? "status" : "error"),
                    XoUtf8String(ok ? "NetConnection.Call.Success" : "NetConnection.Call.Failed"),
                    XoUtf8String("startServer"), nullptr);
    reply.addArgProperty("timestamp", XoAmfValue(xoNow(), 0));
    return zym::SingleMessagePtr(reply.toMessage());
}

// Starts or restarts the media server's service on a pool thread and answers.
class StartServerJob : public XoThreadPoolHandler {
public:
    // The job runs after startServer has returned, so it keeps its own copy of the request and the
    // unit name, and a counted pointer that keeps the session alive until the answer is sent.
    StartServerJob(const IClientSessionPtr& session, const XoCommand& request, std::string unit,
                   bool restart, MavAdminAdaptor::StartServerAnswer answer)
        : session(session), request(request), unit(std::move(unit)), restart(restart),
          answer(answer) {
        // Set explicitly so that the reply built later uses the caller's encoding, whatever the
        // copy of the command carries over.
        this->request.setObjectEncoding(request.getObjectEncoding());
    }
    void run() override {
        // Blocks the pool thread until the service control is done; nothing is sent to the
        // administrator before that.
        const bool started = mavservice::startService(unit, restart);
        // This form reports both outcomes in one kind of message, so it returns before the error
        // and result branches meant for the command form.
        if (answer == MavAdminAdaptor::StartServerAnswer::kCallStatus) {
            session->send(callStatusOf(request, started));
            return;
        }
        if (!started) {
            session->sendError(request, nameOf(request), zym::msg::kServiceControlFailed,
                               zym::msg::kServiceControlCode);
            return;
        }
        XoAmfValue status;
        // The returned list belongs to status, so appending to it extends the reply that is sent
        // below.
        XoDataArray* members =
            IAdminCmdHandler::buildStatusObject(status, true, zym::msg::kCommandSucceeded, nullptr);
        members->append("data", XoAmfValue("success"));
        session->send(resultOf(request, status));
    }

private:
    IClientSessionPtr session;
    XoCommand request;
    std::string unit;
    bool restart;
    MavAdminAdaptor::StartServerAnswer answer;
};

} // namespace

bool MavAdminAdaptor::isAcceptedCommand(const XoUtf8String& name) {
    // The comparison must agree with the order of the table, which is why both ignore case. As a
    // result "PING" is accepted as well as "ping".
    auto less = [](const char* a, const char* b) { return strcasecmp(a, b) < 0; };
    return std::binary_search(std::begin(kAcceptedCommandNames), std::end(kAcceptedCommandNames),
                              name.c_str(), less);
}

XoString MavAdminAdaptor::getMediaServerUnit() {
    IAdminServer* server = IAdminServer::instance();
    XoString name = server ? server->getMediaServerServiceName() : XoString();
    // Falls back to the same name as parseAdminName does when there is no server object or it has
    // no service name configured.
    return name.isEmpty() ? XoString(u"ZYM") : name;
}

// True means only that the job was queued; whether the service started is told later by the job
// through the session. False means that nothing was queued. In the command form most refusals have
// then already been reported to the session, while in the call status form nothing has been sent
// and the caller must answer.
bool MavAdminAdaptor::startServer(IClientSession& session, const XoCommand& request,
                                  StartServerAnswer answer) {
    XoAdminInfoPtr admin = session.getAdminInfo();
    // Without a logged-in administrator there is no level to check, so the request ends here and
    // no message is sent in either form.
    if (!admin) {
        XO_CHECK(admin);
        return false;
    }
    // Thrown and not returned, so the caller has to catch it to answer an administrator of another
    // level.
    if (admin->getLevel() != 1) throw XoInvalidAdminPriv();
    // The HTTP API answers a refusal itself, with its call status.
    const bool reportErrors = answer == StartServerAnswer::kCommand;
    XoUtf8String name = nameOf(request);
    bool restart = false;
    // No argument means a plain start. If there is one, it must be the text "restart" in any case.
    // A number or another type leaves text empty, fails the comparison and is refused, so a
    // mistyped argument never turns into a plain start.
    if (request.getArgCount() > 0) {
        const XoAmfValue& arg = request.getArg(0);
        XoUtf8String text;
        if (arg.getType() == XoAmfValue::kString)
            text.assign(arg.getString(), arg.getStringLength());
        if (!text.equalsIgnoreCase("restart")) {
            if (reportErrors)
                session.sendError(request, name, zym::msg::kBadCommandArgument,
                                  zym::msg::kInvalidArgument);
            return false;
        }
        restart = true;
    }
    // Only the configured media-server service, never a name from the login text.
    std::string unit = getMediaServerUnit().toUtf8().c_str();
    // The name is checked here, before a job exists, so a badly configured one is refused at once
    // and never reaches the service control.
    if (!mavservice::isValidUnitName(unit)) {
        if (reportErrors)
            session.sendError(request, name, zym::msg::kServiceControlFailed,
                              zym::msg::kServiceControlCode);
        return false;
    }
    // The service waits can take minutes: they run on a command pool, not on the I/O
    // worker.
    auto* job = new StartServerJob(IClientSessionPtr(&session), request, unit, restart, answer);
    // A refused job still belongs to this method and is deleted here. Once accepted it must not be
    // touched again, as it may already be running or finished.
    if (!queueRequest(job)) {
        delete job;
        if (reportErrors)
            session.sendError(request, name, zym::msg::kServiceControlFailed,
                              zym::msg::kServiceControlCode);
        return false;
    }
    return true;
}

// Packs the session id behind two fixed bytes, lowest byte first, and sends it as text. An id of
// 0x01020304 gives the bytes 80 80 04 03 02 01. The order of the shifts is part of the value the
// client sees, and it does not depend on the byte order of the machine.
bool MavAdminAdaptor::getClientId(IClientSession& session, const XoCommand& request) {
    uint32_t id = session.getSessionId();
    const unsigned char bytes[6] = {0x80,
                                    0x80,
                                    static_cast<unsigned char>(id),
                                    static_cast<unsigned char>(id >> 8),
                                    static_cast<unsigned char>(id >> 16),
                                    static_cast<unsigned char>(id >> 24)};
    // Zeroed so that the text is terminated after the packed symbols; the reply reads it as a C
    // string.
    char symbols[9] = {};
    Base64::packId(bytes, symbols, 2);
    session.send(resultOf(request, XoAmfValue(symbols)));
    return true;
}

// Returns a null message when no administrator is given or the virtual host listing fails, and
// throws for a level other than 1. The list members are filled through pointers into status, so
// status must stay in place until resultOf has used it.
zym::SingleMessagePtr MavAdminAdaptor::buildAdminsReply(const XoAdminInfoPtr& admin,
                                                        const XoCommand& request) {
    if (!admin) {
        XO_CHECK(admin);
        return zym::SingleMessagePtr();
    }
    if (admin->getLevel() != 1) throw XoInvalidAdminPriv();
    XoAmfValue status;
    XoDataArray* members =
        IAdminCmdHandler::buildStatusObject(status, true, zym::msg::kCommandSucceeded, nullptr);
    XoDataArray* data = IAdminCmdHandler::addDataMember(members, XoAmfValue::kObject, nullptr);
    XoDataArray* servers =
        IAdminCmdHandler::addObjectMember(data, XoAmfValue::kObject, "server_admins", nullptr);
    std::vector<XoUtf8String> names;
    // A missing list of server administrators is not an error: server_admins is then sent as an
    // empty object. Otherwise the names are keyed by position, "0", "1" and so on.
    if (listServerAdmins(admin->getConfigFolder(), names)) {
        for (size_t i = 0; i < names.size(); ++i)
            servers->append(std::to_string(i).c_str(), XoAmfValue(names[i].c_str()));
    }
    XoDataArray* vhosts =
        IAdminCmdHandler::addObjectMember(data, XoAmfValue::kObject, "vhost_admins", nullptr);
    XoString adaptorName = stringArg(request, 0);
    if (adaptorName.isEmpty()) adaptorName = kXoDefaultRootName;
    // Here a failure drops the whole reply, including the server administrators already collected.
    // It happens when a host's Users.xml was loaded but has no UserList.
    if (!listVHostAdmins(admin->getConfigFolder(), adaptorName, *vhosts))
        return zym::SingleMessagePtr();
    return resultOf(request, status);
}

bool MavAdminAdaptor::getAdmins(IClientSession& session, const XoCommand& request) {
    zym::SingleMessagePtr reply = buildAdminsReply(session.getAdminInfo(), request);
    // False tells the caller that nothing was sent, so the answer to the request is still open.
    if (!reply) return false;
    session.send(reply);
    return true;
}

// The arguments are user, adaptor and virtual host, in that order, and how many are given decides
// where the user is looked up.
zym::SingleMessagePtr MavAdminAdaptor::buildAdminContextReply(const XoAdminInfoPtr& admin,
                                                              const XoCommand& request,
                                                              bool connected) {
    XoString user, adaptorName, vhost;
    int count = request.getArgCount();
    if (count >= 1) user = stringArg(request, 0);
    // With the user alone, vhost stays empty and findAdminRecord searches the server
    // administrators. As soon as an adaptor is given, even an empty one, vhost gets a default too
    // and the search moves to that host's file. So ("bob") and ("bob", "") look in different
    // files.
    if (count >= 2) {
        adaptorName = stringArg(request, 1);
        if (adaptorName.isEmpty()) adaptorName = kXoDefaultRootName;
        if (count >= 3) vhost = stringArg(request, 2);
        if (vhost.isEmpty()) vhost = kXoDefaultVHostName;
    }
    XoAdminInfoPtr record;
    const char* connectedText = "true";
    // Without a user name the caller asks about itself: no level is required and the connected
    // text stays "true". Asking about somebody else needs level 1.
    if (user.isEmpty()) {
        record = admin;
    } else {
        if (!admin || admin->getLevel() != 1) throw XoInvalidAdminPriv();
        record = findAdminRecord(admin->getConfigFolder(), vhost, user, adaptorName);
        connectedText = connected ? "true" : "false";
    }
    XoAmfValue status;
    XoDataArray* members =
        IAdminCmdHandler::buildStatusObject(status, true, zym::msg::kCommandSucceeded, nullptr);
    XoDataArray* data = IAdminCmdHandler::addDataMember(members, XoAmfValue::kObject, nullptr);
    // Covers both a user that was not found and a caller without a login. The reply is still a
    // success, with admin_type "none" and no further members.
    if (!record) {
        data->append("admin_type", XoAmfValue("none"));
    } else {
        data->append("admin_type", XoAmfValue(record->getTypeName()));
        data->append("adaptor", XoAmfValue(record->getAdaptor()));
        data->append("vhost", XoAmfValue(record->getVHost()));
        data->append("connected", XoAmfValue(connectedText));
    }
    return resultOf(request, status);
}

bool MavAdminAdaptor::getAdminContext(IClientSession& session, const XoCommand& request) {
    // The false counts only when the request names a user; the caller's own record is reported as
    // connected regardless.
    session.send(buildAdminContextReply(session.getAdminInfo(), request, false));
    return true;
}
