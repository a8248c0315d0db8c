/*
 * Takes HTTP administration requests from login to answer, and keeps the sessions that repeated
 * logins share. serveCached first looks for a session by login, virtual host and password digest;
 * without one, an attempt goes to the login gate and comes back through checkLogin, which makes
 * and caches a session. dispatchRequest then turns path and arguments into a command that is
 * answered on the spot, or waits in the session by transaction id until send brings the reply.
 * After a request is completed, scheduleSend has to run, because that is what lets the transport
 * write the answer.
 */
#include "admin/front/http/MavHttpAdminConnection.h"

#include "admin/dispatch/MavAdminAdaptor.h"
#include "admin/dispatch/MavHttpAdminConnectionCache.h"
#include "admin/dispatch/MavLoginGate.h"
#include "admin/dispatch/XoAdminInfo.h"
#include "admin/front/http/MavHttpAdminTransport.h"
#include "admin/front/http/XoAdminAPI.h"
#include "config/XoConfigNode.h"
#include "core/XoCommand.h"
#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "net/XoSocketAddress.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoGlobals.h"
#include "runtime/XoTimeValue.h"

#include <openssl/crypto.h>

#include <strings.h>

namespace {

// A missing argument and an empty one give the same empty string, so a caller that must tell them
// apart looks at the map itself, as handleRequest does for "_mav_vhost".
XoString wideOf(const std::map<std::string, std::string>& args, const char* name) {
    auto it = args.find(name);
    return it == args.end() ? XoString() : XoString(it->second.c_str());
}

XoUtf8String catalogueText(uint32_t id, const XoString& argument = XoString()) {
    return XoUtf8String(DiagnosticMessage::catalogueText(id, argument));
}

// The "timestamp" of an answer: a property of argument 0 when that is a container (or
// absent); a plain first argument (a "reflect" answer) gets none.
void addTimestamp(XoCommand& command) {
    if (command.getArgCount() > 0 && !command.getArg(0).getDataArray()) return;
    command.addArgProperty("timestamp", XoAmfValue(xoNow(), 0));
}

// Null when the request carries no transport or one of another class, so callers test the result
// before they schedule a send.
MavHttpAdminTransport* transportOf(const XoAdminReqResp& request) {
    return dynamic_cast<MavHttpAdminTransport*>(request.transport.get());
}

// The cached session of a login: this front end's own kind of session, which is all it
// puts in the adaptor's cache.
MavHttpAdminConnectionPtr cachedSession(MavHttpAdminConnectionCache& cache, const XoString& login,
                                        const XoString& vhost,
                                        const MavHttpAdminConnectionCache::Credential& credential) {
    // The cast gives null for a miss and for a session of another class alike, and serveCached
    // treats both as a login still to be made.
    IClientSessionPtr found = cache.find(login, vhost, credential);
    return MavHttpAdminConnectionPtr(dynamic_cast<MavHttpAdminConnection*>(found.get()));
}

// The answer is stored before the send is scheduled: sendNextLocked stops at a front request that
// is not completed, so in the other order the answer could stay unsent until some later event.
void completeWith(const XoAdminReqRespPtr& request, XoCommand& command) {
    request->complete(zym::SingleMessagePtr(command.toMessage()));
    if (MavHttpAdminTransport* t = transportOf(*request)) t->scheduleSend();
}

} // namespace

// ---- Session ----

MavHttpAdminConnection::MavHttpAdminConnection(MavAdminAdaptor* adaptor_)
    : IClientSession(adaptor_) {}

MavHttpAdminConnection::~MavHttpAdminConnection() = default;

// Takes effect once: on a ready session the call changes nothing, so the account cannot be swapped
// under requests that already use it. The state turns ready only after the administrator is
// stored, under the same lock that submit takes.
bool MavHttpAdminConnection::setAdminInfo(const XoAdminInfoPtr& admin) {
    XoMutexGuard g(lock);
    if (state != State::kNew) return false;
    IClientSession::setAdminInfo(admin);
    state = State::kReady;
    return true;
}

// The lock covers only the copy of the pointer; the record does not change after the login, so the
// comparison runs outside it. A session that has no administrator yet refuses any password, which
// sends the request to a login of its own.
bool MavHttpAdminConnection::checkPassword(const XoString& password) {
    XoAdminInfoPtr admin;
    {
        XoMutexGuard g(lock);
        admin = adminInfo;
    }
    if (!admin) return false;
    return mavpassword::equalConstantTime(admin->getPassword().toUtf8().c_str(),
                                          password.toUtf8().c_str());
}

// Written without the lock, so it must be called before the session goes into the cache, as
// loginAndDispatch does. From then on other threads may read the stamp through isLoginCurrent.
void MavHttpAdminConnection::setAccountStamp(MavAccountStamp stamp) {
    accountStamp = std::move(stamp);
}

bool MavHttpAdminConnection::isLoginCurrent() {
    return accountStamp.isCurrent();
}

size_t MavHttpAdminConnection::getWaitingCount() {
    XoMutexGuard g(lock);
    return pendingById.size();
}

// A second request with the same transaction id would replace the first here, so ids have to
// differ among all waiting requests of a session, whatever connection they came from.
void MavHttpAdminConnection::expectReply(const XoAdminReqRespPtr& request) {
    XoMutexGuard g(lock);
    pendingById[request->transactionId] = request;
}

bool MavHttpAdminConnection::forget(uint32_t transactionId) {
    // Declared before the guard and so destroyed after it: if this was the last reference, the
    // request is freed once this guard has let go of the lock.
    XoAdminReqRespPtr gone;
    XoMutexGuard g(lock);
    auto it = pendingById.find(transactionId);
    if (it == pendingById.end()) return false;
    gone = it->second;
    pendingById.erase(it);
    return true;
}

// True means that a ready session took the request, even if it was then answered with a failure;
// false means that the session was not ready. The lock stays held during the dispatch and forget
// takes it again on the same thread, so the mutex has to be one its owner can re-enter.
bool MavHttpAdminConnection::submit(const XoAdminReqRespPtr& request) {
    {
        XoMutexGuard g(lock);
        if (state == State::kReady) {
            // Registered before the dispatch, since a reply may come through send while
            // processCommand still runs and would otherwise find nothing to complete.
            pendingById[request->transactionId] = request;
            bool dispatched = false;
            try {
                dispatched = processCommand(request->message);
            } catch (...) {
                // The entry leaves before the exception goes on to dispatchRequest, which writes
                // the failure answer; a late reply then cannot complete the request a second time.
                forget(request->transactionId);
                throw;
            }
            // Nothing dispatched and nothing answered: the request must not wait forever.
            if (!dispatched && forget(request->transactionId))
                MavHttpAdminTransport::completeWithStatus(
                    request, "error", "NetConnection.Call.Failed", XoUtf8String());
            return true;
        }
    }
    MavHttpAdminTransport::completeWithStatus(request, "error", "NetConnection.Call.Failed",
                                              XoUtf8String());
    return false;
}

bool MavHttpAdminConnection::send(const zym::SingleMessagePtr& message) {
    if (!message) return false;
    // The mask drops the bits 0x80 and 0x20 before the type is compared: 0x94 becomes 0x14, which
    // is 20 and passes, while 0x12 stays 18 and is turned away.
    uint8_t type = message->getTypeByte() & 0x5F;
    if (type != 20 && type != 17) return false;
    XoAdminReqRespPtr request;
    {
        XoMutexGuard g(lock);
        XoCommand reply(message, false);
        double id = reply.getTransactionId().toDouble();
        // Written as a negated range so that NaN fails too. The bounds keep the cast to uint32_t
        // defined: 0 and 4294967296 are refused, and 7.9 looks up id 7.
        if (!(id >= 1 && id <= 4294967295.0)) return false;
        auto it = pendingById.find(static_cast<uint32_t>(id));
        if (it == pendingById.end()) return false;
        request = it->second;
        pendingById.erase(it);
    }
    // Completed after the entry was erased and this guard released. A second reply with the same
    // id finds nothing and returns false.
    request->complete(message);
    if (MavHttpAdminTransport* t = transportOf(*request)) t->scheduleSend();
    return true;
}

// ---- Requests ----

bool MavHttpAdminTransport::completeWithStatus(const XoAdminReqRespPtr& request, const char* level,
                                               const XoUtf8String& code,
                                               const XoUtf8String& description) {
    // The result is false in every case, so that a caller can answer the request and report the
    // failure in one return statement.
    XoCommand command;
    command.setError();
    command.setTransactionId(XoAmfValue(static_cast<double>(request->transactionId)));
    XoAmfValue null;
    null.setNull();
    command.setCommandObject(null);
    command.addStatus(XoUtf8String(level), code, description, nullptr);
    addTimestamp(command);
    completeWith(request, command);
    return false;
}

bool MavHttpAdminTransport::answerGetAdminContext(MavHttpAdminConnection& session,
                                                  const XoAdminReqRespPtr& request,
                                                  const XoCommand& command) {
    // Answered from the session's administrator right here: no entry is made in pendingById, so
    // the reply is completed directly instead of passing through send.
    zym::SingleMessagePtr reply =
        MavAdminAdaptor::buildAdminContextReply(session.getAdminInfo(), command, true);
    if (!reply)
        return completeWithStatus(request, "error", "NetConnection.Call.Failed",
                                  XoUtf8String("getAdminContext"));
    request->complete(reply);
    scheduleSend();
    return true;
}

bool MavHttpAdminTransport::answerGetAdmins(MavHttpAdminConnection& session,
                                            const XoAdminReqRespPtr& request,
                                            const XoCommand& command) {
    // As in answerGetAdminContext, the reply does not pass through send; a null reply becomes a
    // failed call whose description names the command.
    zym::SingleMessagePtr reply =
        MavAdminAdaptor::buildAdminsReply(session.getAdminInfo(), command);
    if (!reply)
        return completeWithStatus(request, "error", "NetConnection.Call.Failed",
                                  XoUtf8String("getAdmins"));
    request->complete(reply);
    scheduleSend();
    return true;
}

// Uses the peer text that attach copied, so the failure is still counted for the client's address
// when the connection closed during the login.
void MavHttpAdminTransport::noteLoginFailure() {
    const XoString peer = getPeerText();
    if (!adaptor) return;
    adaptor->getLoginGate().recordFailure(peer.toUtf8().c_str());
    adaptor->getLoginGate().logFailure(peer);
}

// Works out login and virtual host, then serves the request from a cached session or hands it to
// the login gate. True means that the request was answered or is on its way, not that its command
// succeeded.
bool MavHttpAdminTransport::handleRequest(const XoAdminReqRespPtr& request) {
    static const XoUtf8String kRejected("NetConnection.Connect.Rejected");
    if (request->crossDomain) {
        sendCrossDomainPolicy(request);
        return true;
    }
    {
        XoMutexGuard g(lock);
        // Queued before anything can complete it: sendNextLocked takes completed answers from this
        // queue, and the position in it fixes the order in which they leave.
        pending.push_back(request);
    }
    if (!adaptor) return completeWithStatus(request, "error", kRejected, XoUtf8String());

    XoString loginText = wideOf(request->args, "auser");
    XoString password = wideOf(request->args, "apswd");
    XoString requested = request->host;
    // The argument wins over the request's host even when it is empty, in which case the default
    // virtual host is taken below. Where a port can be split off it is dropped, so "media:8080"
    // selects "media".
    if (request->args.count("_mav_vhost")) requested = wideOf(request->args, "_mav_vhost");
    XoString host, port;
    if (!requested.isEmpty() && splitHostPort(requested, host, port)) requested = host;
    if (requested.isEmpty()) requested = kXoDefaultVHostName;

    // Without a copied peer address the rules are given null, which isAllowed refuses.
    XoSocketAddress* peer = hasPeerAddress ? &peerAddress : nullptr;

    // A session of this login, virtual host and password: nothing to check further.
    if (serveCached(request, loginText, password, requested, peer)) return true;
    // A login to make: checked on a login thread, in the fast lane when the credential
    // logged in before, else throttled by the client's address. The next requests wait
    // unread meanwhile.
    {
        XoMutexGuard g(lock);
        // Set before the attempt is handed over: endLogin may run on a login thread at once, and a
        // flag set after it would stay on and stop the reading of this connection.
        loginBusy = true;
    }
    auto* attempt = new MavLoginOf<MavHttpAdminTransport, XoAdminReqRespPtr>(
        this, request, loginText, password, requested);
    MavCredentialMemo& memo = adaptor->getCredentialMemo();
    if (memo.knows(memo.loginKey(loginText, requested, password)))
        adaptor->getLoginGate().submitRemembered(attempt);
    else
        adaptor->getLoginGate().submit(getPeerText().toUtf8().c_str(), attempt);
    return true;
}

MavHttpAdminConnectionCache::Credential
MavHttpAdminTransport::sessionCredential(const XoString& password) const {
    // The cache is keyed by a digest instead of the password in clear. This local copy is
    // overwritten before its memory is freed, with OPENSSL_cleanse because a compiler may drop a
    // plain memset on an object about to die.
    std::string secret = password.toUtf8().c_str();
    const MavCredentialMemo::Digest d = adaptor->getCredentialMemo().digest({"session", secret});
    OPENSSL_cleanse(secret.data(), secret.size());
    return d;
}

// False means that no cached session fits and a login has to be made; true means that the request
// was dealt with, a refusal included. It needs a non-null adaptor, which handleRequest checks
// beforehand.
bool MavHttpAdminTransport::serveCached(const XoAdminReqRespPtr& request, const XoString& loginText,
                                        const XoString& password, const XoString& requested,
                                        XoSocketAddress* peer) {
    MavHttpAdminConnectionCache& cache = adaptor->getHttpConnectionCache();
    const MavHttpAdminConnectionCache::Credential credential = sessionCredential(password);
    MavHttpAdminConnectionPtr session = cachedSession(cache, loginText, requested, credential);
    if (!session) return false;
    // A login whose account files changed since is made again.
    if (!session->isLoginCurrent()) {
        cache.remove(loginText, requested, credential, session.get());
        return false;
    }
    if (!session->checkPassword(password)) return false;
    // The address rules of the session's own account.
    XoAdminInfoPtr admin = session->getAdminInfo();
    // Checked for each request, because a session is shared by connections from different
    // addresses. The refusal returns true, so that no login attempt follows for a request already
    // answered.
    if (!admin->isAllowed(peer)) {
        completeWithStatus(request, "error", "NetConnection.Connect.Rejected",
                           catalogueText(zym::msg::kAdminAddressRefused, admin->getUser()));
        return true;
    }
    // The result is ignored: on failure dispatchRequest has answered the request itself, and a
    // false here would start a needless login.
    dispatchRequest(request, session);
    return true;
}

void MavHttpAdminTransport::checkLogin(const XoAdminReqRespPtr& request, const XoString& loginText,
                                       const XoString& password, const XoString& requested) {
    try {
        loginAndDispatch(request, loginText, password, requested,
                         hasPeerAddress ? &peerAddress : nullptr);
    } catch (const WebAdminDisabled&) {
        // As for a malformed request: closed without a response.
        failConnection();
    } catch (const XoThrowable&) {
        failConnection();
    }
    // Reached after the failures caught above as well as after a success, since loginBusy holds
    // back further requests until endLogin clears it.
    endLogin();
}

// Ends an attempt without comparing a password. The client gets the same code and text as for a
// wrong password in loginAndDispatch, so the answer does not tell the two apart. Unlike
// noteLoginFailure it adds nothing to the gate's failure count.
void MavHttpAdminTransport::refuseLogin(const XoAdminReqRespPtr& request, bool logIt) {
    if (logIt && adaptor) adaptor->getLoginGate().logFailure(getPeerText());
    completeWithStatus(request, "error", "NetConnection.Connect.Rejected",
                       catalogueText(zym::msg::kLoginFailed));
    endLogin();
}

// Loads the configuration, checks the account, and only then caches a session and dispatches.
// Refusals are answered here, while an account without HTTP access leaves by exception and
// checkLogin closes the connection.
bool MavHttpAdminTransport::loginAndDispatch(const XoAdminReqRespPtr& request,
                                             const XoString& loginText, const XoString& password,
                                             const XoString& requested, XoSocketAddress* peer) {
    static const XoUtf8String kRejected("NetConnection.Connect.Rejected");
    // The connection closed meanwhile: nobody is left to answer.
    if (getConnectionId() == 0) return false;
    // Logged in by a request of another connection meanwhile.
    if (serveCached(request, loginText, password, requested, peer)) return true;
    XoConfigNodePtr tree(nullptr);
    XoString folder, error;
    if (!adaptor->loadServerConfig(tree, folder, error))
        return completeWithStatus(request, "error", kRejected, XoUtf8String(error));
    MavAdminAdaptor::Login login =
        adaptor->checkLogin(folder, loginText, password, requested, true);
    if (login.disabled)
        return completeWithStatus(request, "error", kRejected, XoUtf8String("VHost is disabled."));
    XoAdminInfoPtr admin = login.admin;
    // Only a failed check is recorded against the address; the refusals for a disabled host or a
    // forbidden address are not counted.
    if (!admin) {
        noteLoginFailure();
        return completeWithStatus(request, "error", kRejected,
                                  catalogueText(zym::msg::kLoginFailed));
    }
    if (!admin->isHttpEnabled()) throw WebAdminDisabled();
    if (!admin->isAllowed(peer))
        return completeWithStatus(request, "error", kRejected,
                                  catalogueText(zym::msg::kAdminAddressRefused, login.user));
    MavHttpAdminConnectionPtr session(new MavHttpAdminConnection(adaptor));
    // The stamp goes in before the session is shared. Between put and setAdminInfo another thread
    // may already find the session, but checkPassword fails without an administrator, so that
    // thread makes its own login.
    session->setAccountStamp(std::move(login.stamp));
    adaptor->getHttpConnectionCache().put(loginText, requested, sessionCredential(password),
                                          session);
    session->setAdminInfo(admin);
    return dispatchRequest(request, session);
}

// The order of checks matters: path, then permission, then arguments, so a method that is not
// allowed is refused before its arguments are looked at. False means that a failure was already
// answered.
bool MavHttpAdminTransport::dispatchRequest(const XoAdminReqRespPtr& request,
                                            const MavHttpAdminConnectionPtr& session) {
    size_t at = request->path.find("/admin/");
    if (at == std::string::npos)
        return completeWithStatus(request, "error", "Admin.API.InvalidURL",
                                  XoUtf8String(request->path.c_str()));
    // Skips the seven characters of "/admin/": for "/x/admin/ping" the match is at 2 and the
    // method starts at 9, giving "ping".
    std::string method = request->path.substr(at + 7);
    XoUtf8String methodName(method.c_str(), static_cast<int>(method.size()));

    XoCommand command;
    command.setName(methodName.c_str());
    command.setTransactionId(XoAmfValue(static_cast<double>(request->transactionId)));
    XoAmfValue null;
    null.setNull();
    command.setCommandObject(null);

    XoAdminInfoPtr admin = session->getAdminInfo();
    const XoPermissionSet& methods = admin->getMethodSet();
    // An account without method rules may call nothing, the opposite of the address rules, where
    // an empty set lets every peer pass.
    if (!methods.hasRules() || !methods.isAllowed(methodName)) {
        command.setError();
        std::string text = method + " - Method not allowed!";
        command.addStatus(XoUtf8String("error"), XoUtf8String("Admin.API.MethodNotAllowed"),
                          XoUtf8String(text.c_str()), nullptr);
        addTimestamp(command);
        completeWith(request, command);
        return false;
    }
    // On false the command itself goes back as the answer, in the state buildCommand left it.
    if (!XoAdminAPI::instance().buildCommand(methodName, request->args, command)) {
        addTimestamp(command);
        completeWith(request, command);
        return false;
    }
    // Must be set before submit, which passes this message to processCommand.
    request->message = command.toMessage();

    XoString wideMethod(methodName.c_str());
    try {
        if (!strcasecmp(method.c_str(), "startServer")) {
            // The service waits run on a command pool; the reply completes the request.
            session->expectReply(request);
            // A failed start is answered only if the request was still waiting. When forget finds
            // nothing, a reply has already come through send, and a second answer would be wrong.
            if (!adaptor->startServer(*session, command,
                                      MavAdminAdaptor::StartServerAnswer::kCallStatus) &&
                session->forget(request->transactionId))
                return completeWithStatus(request, "error", "NetConnection.Call.Failed",
                                          XoUtf8String("startServer"));
            return true;
        }
        if (!strcasecmp(method.c_str(), "getAdminContext"))
            return answerGetAdminContext(*session, request, command);
        if (!strcasecmp(method.c_str(), "getAdmins"))
            return answerGetAdmins(*session, request, command);
        // The request refers to its session from here on, and the session refers back through
        // pendingById until send or forget takes the entry out.
        request->session = XoObjectPtr(session.get());
        return session->submit(request);
    } catch (const XoInvalidAdminPriv&) {
        // Clears the entry that expectReply may have left; after submit has thrown it is already
        // gone and the call does nothing.
        session->forget(request->transactionId);
        WarningMessage warning(zym::msgcat::kAdministration, zym::msg::kNeedsServerAdmin,
                               wideMethod);
        DiagnosticLogger::getLogger()->log(warning, 1);
        return completeWithStatus(request, "error", catalogueText(zym::msg::kCommandFailed),
                                  XoUtf8String(warning.getText()));
    } catch (const XoThrowable&) {
        session->forget(request->transactionId);
        return completeWithStatus(request, "error", "NetConnection.Call.Failed",
                                  XoUtf8String("Internal error while processing http request."));
    }
}
