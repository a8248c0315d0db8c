/*
 * Carries an administrator's RTMP connection from its connect command through the login to later
 * commands and log-stream subscriptions. Bytes enter through onData or onReadReady, pump turns
 * them into messages, and onMessage passes these to onConnect or onCommand according to the
 * endpoint's state. Input pauses while a login is pending, while too many commands are unanswered
 * or once the login is withdrawn; resumeInput takes it up again when the cause is gone. The lock
 * guards the pause flags, the command counter and the subscription map, and is released before a
 * message is handled, since the handlers take it themselves.
 */
#include "admin/front/rtmp/MavClientSession.h"

#include "admin/dispatch/MavAdminAdaptor.h"
#include "admin/dispatch/MavLoginGate.h"
#include "admin/dispatch/XoAdminInfo.h"
#include "admin/root/MavRoot.h"
#include "core/XoAmfValue.h"
#include "core/XoAssert.h"
#include "core/XoCommand.h"
#include "core/XoDataArray.h"
#include "core/XoException.h"
#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoTimeValue.h"

#include <algorithm>
#include <exception>
#include <vector>

namespace {

XoUtf8String nameOf(const XoCommand& command) {
    XoUtf8String name;
    // A command without a name string gives an empty name. The copy goes by the stored length
    // rather than by a terminating zero.
    if (command.getName().getString())
        name.assign(command.getName().getString(), command.getName().getStringLength());
    return name;
}

} // namespace

// ---- MavClientTransport ----

void MavClientTransport::installFrontEnd() {
    MavAdminAdaptor::installFrontEnd({u"RTMPTransport",
                                      [](MavAdminAdaptor* adaptor, const XoObjectPtr&) {
                                          return XoTransportPtr(new MavClientTransport(adaptor));
                                      },
                                      nullptr});
}

// ---- MavClientSession ----

MavClientSession::MavClientSession(MavAdminAdaptor* adaptor_) : IClientSession(adaptor_) {}

MavClientSession::~MavClientSession() = default;

void MavClientSession::attach(int32_t connectionId) {
    // The endpoint is built before the lock is taken, so the lock covers just the assignment.
    // Without an adaptor the handshake mode is 1 and reflection counts as enabled.
    MavAdminClientPtr made(new MavAdminClient(adaptor, connectionId,
                                              adaptor ? adaptor->getRtmpHandshakeModes() : 1,
                                              adaptor && adaptor->isReflectionDisabled()));
    XoMutexGuard g(lock);
    endpoint = made;
}

MavAdminClientPtr MavClientSession::getEndpoint() {
    // The pointer is copied under the lock. The caller's copy keeps the endpoint alive while it is
    // used without the lock, even if the member is replaced meanwhile.
    XoMutexGuard g(lock);
    return endpoint;
}

bool MavClientSession::isConnected() {
    MavAdminClientPtr e = getEndpoint();
    return e && e->isConnected();
}

bool MavClientSession::disconnect() {
    if (MavAdminClientPtr e = getEndpoint()) e->closeConnection();
    return true;
}

bool MavClientSession::onReadReady() {
    // Alternates between the pause check and pump until the buffer is empty. The check comes first
    // in each round because a message handled by pump may itself have caused a pause, as a connect
    // does. The guard's scope ends before pump, which takes the same lock.
    MavAdminClientPtr e = getEndpoint();
    if (!e) return false;
    for (;;) {
        {
            XoMutexGuard g(lock);
            if (mustPauseLocked()) {
                // No read is started: further bytes stay with the peer until the session
                // takes input again. A message cut short waits without its time limit.
                readPaused = true;
                e->noteInput(false, false);
                return e->canWrite();
            }
        }
        // What the pause left unparsed comes first.
        if (e->getInput().getBuffer().size() == 0) break;
        if (!pump(e)) return false;
    }
    return e->isOpen();
}

bool MavClientSession::mustPauseLocked() const {
    // The caller holds the lock. A withdrawn login is never cleared here, so that pause lasts
    // until the session closes, while the other two end through endLogin and onCommandDone.
    return loginPending || outstanding >= kMaxOutstanding || withdrawnMs != 0;
}

bool MavClientSession::isReadPaused() {
    XoMutexGuard g(lock);
    return readPaused;
}

int32_t MavClientSession::getOutstanding() {
    XoMutexGuard g(lock);
    return outstanding;
}

void MavClientSession::resumeInput() {
    {
        XoMutexGuard g(lock);
        // An unset readPaused means that onReadReady has not stopped yet; it will look at the
        // pause conditions itself and take the buffered bytes. Clearing the flag under the lock
        // lets one of several simultaneous callers resume, not all of them.
        if (!readPaused || closed || mustPauseLocked()) return;
        readPaused = false;
    }
    // The result of onReadReady comes back to this call and not to the engine, so a failed
    // connection has to be closed here.
    if (onReadReady()) return;
    if (MavAdminClientPtr e = getEndpoint()) e->close();
}

void MavClientSession::resumeCallback(XoObjectPtr* object, uint32_t) {
    if (auto* session = dynamic_cast<MavClientSession*>(object ? object->get() : nullptr))
        session->resumeInput();
}

void MavClientSession::scheduleResume() {
    // A command that ends may still hold locks of its own: the input is taken on a worker
    // of the root rather than inside it.
    auto* root = dynamic_cast<MavRoot*>(getRoot());
    // The XoObjectPtr in the queued call keeps the session alive until the callback has run. A
    // result of -1 means nothing was queued; the input is then taken on the current thread, since
    // otherwise it would stay paused.
    if (root && root->queueCallback(&MavClientSession::resumeCallback,
                                    XoObjectPtr(static_cast<XoObject*>(this)), 0, 0) != -1)
        return;
    resumeInput();
}

void MavClientSession::onCommandDispatched() {
    // Counts a command whose answer is still due; onCommandDone is the counterpart. At
    // kMaxOutstanding the next pause check stops the input, so a missing onCommandDone would lower
    // the limit for the rest of the session.
    XoMutexGuard g(lock);
    ++outstanding;
}

void MavClientSession::onCommandDone() {
    bool wake;
    {
        XoMutexGuard g(lock);
        // The counter stops at zero, so a surplus call cannot push it below. With input paused at
        // kMaxOutstanding, one finished command brings it to kMaxOutstanding - 1 and wakes the
        // reader, unless a login is pending or withdrawn.
        if (outstanding > 0) --outstanding;
        wake = readPaused && !closed && !mustPauseLocked();
    }
    // Done after the guard's scope, because the direct path of scheduleResume enters resumeInput,
    // which locks again.
    if (wake) scheduleResume();
}

bool MavClientSession::isClosed() {
    XoMutexGuard g(lock);
    return closed;
}

bool MavClientSession::onWriteReady() {
    // The engine ends a connection whose write-ready answer is false.
    MavAdminClientPtr e = getEndpoint();
    return e && e->onWriteReady();
}

void MavClientSession::onWritten(int32_t bytes) {
    if (MavAdminClientPtr e = getEndpoint()) e->onWritten(bytes);
}

bool MavClientSession::onClose() {
    if (MavAdminClientPtr e = getEndpoint()) e->detach();
    // Streams left without subscribers leave their manager once this lock is released.
    std::vector<MavAdminStreamPtr> unused;
    {
        XoMutexGuard g(lock);
        // Set in the same locked section that empties the map: an addStream that comes later sees
        // it and refuses, so no subscription can outlive the close.
        closed = true;
        // removeSubscriber answers true when the stream has no subscriber left. A stream that
        // others still play is therefore not collected.
        for (const auto& [id, stream] : subscriptions)
            if (stream->removeSubscriber(id)) unused.push_back(stream);
        subscriptions.clear();
    }
    for (const MavAdminStreamPtr& stream : unused)
        stream->dropIfUnused();
    // Comes after closed is set; checkLogin relies on this order when it registers a session that
    // is being closed.
    if (adaptor) adaptor->removeClientSession(this);
    return true;
}

bool MavClientSession::addStream(const MavAdminStreamPtr& stream, uint32_t streamId,
                                 int32_t durationMs) {
    // Subscribes the session to a stream under one id. It returns false for a null stream, a
    // closed session or a new id beyond the limit; the command's caller has to answer that
    // refusal.
    if (!stream) return false;
    MavAdminStreamPtr unused;
    {
        XoMutexGuard g(lock);
        if (closed) return false;
        auto it = subscriptions.find(streamId);
        // The limit applies to new ids alone. A session that already holds kMaxStreamsPerSession
        // entries may still change the stream of an id it plays, since the map does not grow.
        if (it == subscriptions.end() &&
            subscriptions.size() >= MavAdminStreamMgr::kMaxStreamsPerSession)
            return false;
        // One stream per id: the earlier stream would keep a subscription nobody ends.
        if (it != subscriptions.end() && it->second != stream &&
            it->second->removeSubscriber(streamId))
            unused = it->second;
        // The stream and the map change under one lock, so onClose sees either both entries or
        // neither. Playing the same stream again on the same id comes here too, with the new
        // duration.
        stream->addSubscriber(IAdminStreamClientPtr(this), streamId, durationMs);
        subscriptions[streamId] = stream;
    }
    if (unused) unused->dropIfUnused();
    return true;
}

bool MavClientSession::removeStream(uint32_t streamId) {
    MavAdminStreamPtr unused;
    {
        XoMutexGuard g(lock);
        auto it = subscriptions.find(streamId);
        // An id without a subscription counts as success, so closing or deleting twice is
        // harmless.
        if (it == subscriptions.end()) return true;
        if (it->second->removeSubscriber(streamId)) unused = it->second;
        subscriptions.erase(it);
    }
    if (unused) unused->dropIfUnused();
    return true;
}

MavAdminVHostPtr MavClientSession::getVHost() {
    XoMutexGuard g(lock);
    return vhost;
}

bool MavClientSession::send(const zym::SingleMessagePtr& message) {
    MavAdminClientPtr e = getEndpoint();
    return e && e->send(zym::MessagePtr(message));
}

MavAdminClient::RecordOutcome MavClientSession::sendRecord(const zym::SingleMessagePtr& message) {
    MavAdminClientPtr e = getEndpoint();
    // Without an endpoint the record is reported as refused, which lets the sender tell it from
    // one that was taken.
    return e ? e->sendRecord(zym::MessagePtr(message)) : MavAdminClient::RecordOutcome::kRefused;
}

// The peer with its port, so that two sessions from one address differ. Both are set
// before the login and never change after it, so no lock is needed.
void MavClientSession::describe(XoString& user, XoString& peerName) {
    XoAdminInfoPtr admin = getAdminInfo();
    user = admin ? admin->getUser() : XoString();
    const int port = hasPeer ? peer.getPort() : -1;
    // No known port leaves the bare address text. Otherwise a text that contains a colon is put in
    // brackets to keep the port distinct: A:B with port 5 becomes [A:B]:5, and A becomes A:5.
    if (port < 0) {
        peerName = peerText;
        return;
    }
    const bool v6 = peerText.find(u':') >= 0;
    peerName = XoString(v6 ? u"[" : u"");
    peerName += peerText;
    peerName += v6 ? u"]:" : u":";
    peerName += XoString::fromInt(port);
}

void MavClientSession::onData(XoBuffer& buffer, int32_t length) {
    MavAdminClientPtr e = getEndpoint();
    if (!e) return;
    uint32_t end = buffer.getStart() + static_cast<uint32_t>(length);
    // The end is held within the filled part of the buffer: start 10 and length 50 with an end at
    // 40 give 40.
    if (end > buffer.getEnd()) end = buffer.getEnd();
    e->getInput().setBuffer(buffer.getMemory(), buffer.getStart(), end);
    // The result can be ignored, because pump has already closed the endpoint when it returns
    // false.
    pump(e);
}

bool MavClientSession::pump(const MavAdminClientPtr& e) {
    XoInputStream& input = e->getInput();
    bool broken = false;
    bool failed = false;
    try {
        bool more = false;
        bool completed = false;
        for (;;) {
            {
                XoMutexGuard g(lock);
                // Checked before each message, not once per read. A connect sets loginPending, so
                // whatever follows it in the same bytes stays unparsed until the login has ended.
                if (mustPauseLocked()) break;
            }
            if (!input.readMessage(more, broken)) break;
            completed = true;
            onMessage(input.takeMessage());
            // Handling the message may have closed the endpoint, for instance by a refused state;
            // the messages behind it are then dropped.
            if (e->getState() == MavAdminClient::kClosed) break;
        }
        // Tells the endpoint whether a whole message arrived in this round and whether a partial
        // one is waiting, which its time limit for unfinished messages depends on.
        e->noteInput(completed, input.getChunkInput().getPendingBytes() > 0);
        input.getChunkInput().sendAckIfDue(1);
    } catch (const XoThrowable&) {
        failed = true;
    } catch (const std::exception&) {
        failed = true;
    }
    if (broken || failed) {
        // The undecodable bytes may hold the connect's password: they are never logged.
        if (!e->isHandshakeFailed())
            xoLogMessage(ErrorMessage(zym::msgcat::kNetworkIo, zym::msg::kConnectionDropped,
                                      e->getPeerAddressText()));
        e->close();
        return false;
    }
    // Sends what the handled messages have queued, once for the whole round.
    e->flush();
    return true;
}

void MavClientSession::onMessage(const XoMessagePtr& message) {
    MavAdminClientPtr e = getEndpoint();
    if (!e || !message) return;
    // A new endpoint accepts nothing but a connect, and a connected one nothing but commands;
    // anything else closes it. The state is still kNew while the password is being checked, and
    // the pause in pump is what keeps a second connect from starting another login.
    int16_t state = e->getState();
    bool command = message->isCommand();
    if (state == MavAdminClient::kNew) {
        if (command) {
            XoCommand decoded(zym::SingleMessagePtr(message), false);
            if (decoded.getCommandCode() == XoCommand::kConnect) {
                onConnect(message, decoded);
                return;
            }
        }
        e->close();
        return;
    }
    if (state == MavAdminClient::kConnected) {
        if (command) {
            XoCommand decoded(zym::SingleMessagePtr(message), false);
            onCommand(message, decoded);
            return;
        }
        XO_CHECK(command);
        e->close();
        return;
    }
    e->close();
}

void MavClientSession::onConnect(const XoMessagePtr& message, const XoCommand& command) {
    MavAdminClientPtr e = getEndpoint();
    // The first two arguments are the user and the password. Both must be strings, and a refusal
    // at this stage does not reach the login gate, so it is not counted as a failed login.
    if (command.getArgCount() < 2) {
        e->reject(message, XoString(u"Not enough arguments"));
        return;
    }
    const XoAmfValue& userValue = command.getArg(0);
    const XoAmfValue& passwordValue = command.getArg(1);
    if (userValue.getType() != XoAmfValue::kString ||
        passwordValue.getType() != XoAmfValue::kString) {
        e->reject(message, XoString(u"Invalid argument type"));
        return;
    }
    XoString loginText(userValue.getString(), userValue.getStringLength());
    XoString password(passwordValue.getString(), passwordValue.getStringLength());

    // A missing or non-string tcUrl leaves the text empty, and vhostFromTcUrl then gets that empty
    // text.
    XoString tcUrl;
    int32_t encoding = 0;
    if (const XoDataArray* object = command.getCommandObject().getDataArray()) {
        const XoAmfValue& url = object->getValue("tcUrl");
        if (url.getType() == XoAmfValue::kString)
            tcUrl = XoString(url.getString(), url.getStringLength());
        const XoAmfValue& oe = object->getValue("objectEncoding");
        if (oe.getType() != XoAmfValue::kUndefined) encoding = oe.toInt();
        // Values other than 0 and 3 fall back to 0, so an objectEncoding of 1 is answered with 0.
        // The result is stored before the login because accept reads it for the reply.
        if (encoding != 0 && encoding != 3) encoding = 0;
    }
    e->setObjectEncoding(encoding);
    if (!adaptor) {
        e->reject(message, DiagnosticMessage::catalogueText(zym::msg::kLoginFailed));
        return;
    }
    // The password is checked on a login thread; nothing further is read meanwhile. The
    // peer is copied here, while the connection surely stands.
    {
        XoMutexGuard g(lock);
        // Must be set before the attempt is submitted. A login thread could otherwise run endLogin
        // first, and the flag set afterwards would stop the input for good.
        loginPending = true;
        if (XoSocketAddress* address = e->getPeerAddress()) {
            peer = *address;
            hasPeer = true;
        }
        peerText = e->getPeerAddressText();
    }
    const XoString vhostName = MavAdminAdaptor::vhostFromTcUrl(tcUrl);
    auto* attempt = new MavLoginOf<MavClientSession, XoMessagePtr>(this, message, loginText,
                                                                   password, vhostName);
    MavCredentialMemo& memo = adaptor->getCredentialMemo();
    // A combination of user, virtual host and password that the memo knows is submitted without
    // the peer's address; any other is submitted under it.
    if (memo.knows(memo.loginKey(loginText, vhostName, password)))
        adaptor->getLoginGate().submitRemembered(attempt);
    else
        adaptor->getLoginGate().submit(peerText.toUtf8().c_str(), attempt);
}

void MavClientSession::checkLogin(const XoMessagePtr& message, const XoString& loginText,
                                  const XoString& password, const XoString& vhostName) {
    // Checks the login in order: configuration, account, permitted address. Each return passes
    // through endLogin, because a pending flag left behind would keep the session from reading
    // again.
    MavAdminClientPtr e = getEndpoint();
    if (!e || isClosed()) {
        endLogin();
        return;
    }
    XoConfigNodePtr tree(nullptr);
    XoString folder, error;
    if (!adaptor->loadServerConfig(tree, folder, error)) {
        // The administrator is told rather than left waiting.
        e->reject(message, error.isEmpty()
                               ? DiagnosticMessage::catalogueText(zym::msg::kLoginFailed)
                               : error);
        endLogin();
        return;
    }
    MavAdminAdaptor::Login login =
        adaptor->checkLogin(folder, loginText, password, vhostName, false);
    if (login.disabled) {
        e->reject(message, XoString(u"VHost is disabled."));
        endLogin();
        return;
    }
    XoAdminInfoPtr admin = login.admin;
    // Only this refusal is recorded against the peer. A disabled virtual host, a forbidden address
    // and an unreadable configuration are answered without adding to its failures.
    if (!admin) {
        adaptor->getLoginGate().recordFailure(peerText.toUtf8().c_str());
        adaptor->getLoginGate().logFailure(peerText);
        e->reject(message, DiagnosticMessage::catalogueText(zym::msg::kLoginFailed));
        endLogin();
        return;
    }
    if (!admin->isAllowed(hasPeer ? &peer : nullptr)) {
        e->reject(message, DiagnosticMessage::catalogueText(zym::msg::kAdminAddressRefused,
                                                            admin->getUser()));
        endLogin();
        return;
    }
    // Has to precede addClientSession: recheckLogin leaves early when there is no administrator,
    // and recheckQueued would then stay set.
    adminInfo = admin;
    MavAdminVHostMgr* hosts = adaptor->getVHostMgr();
    MavAdminVHostPtr host =
        hosts ? hosts->getVHost(admin->getAdaptor(), admin->getVHost()) : MavAdminVHostPtr();
    bool registered = false;
    {
        XoMutexGuard g(lock);
        vhost = host;
        accountStamp = std::move(login.stamp);
        registered = !closed;
    }
    // Watched for changes of its account files while the connection lasts.
    if (registered) adaptor->addClientSession(this);
    // onClose may have removed the session just before it was added above, which would leave it
    // registered; this second look removes it again. If the close comes after this look, onClose
    // makes the removal itself, since it sets closed first.
    if (isClosed()) adaptor->removeClientSession(this);
    XoCommand command(zym::SingleMessagePtr(message), false);
    // The success reply is sent before endLogin resumes the input, so it precedes the answers to
    // commands that the client sent right behind its connect.
    accept(command);
    endLogin();
}

void MavClientSession::refuseLogin(const XoMessagePtr& message, bool logIt) {
    MavAdminClientPtr e = getEndpoint();
    // A closed session gets neither a log entry nor a reply, but its pending flag is cleared all
    // the same. The text is the one a wrong password gets.
    if (e && !isClosed()) {
        if (logIt && adaptor) adaptor->getLoginGate().logFailure(peerText);
        e->reject(message, DiagnosticMessage::catalogueText(zym::msg::kLoginFailed));
    }
    endLogin();
}

void MavClientSession::endLogin() {
    {
        XoMutexGuard g(lock);
        // Cleared before resumeInput, which would otherwise still find a reason to pause and
        // return.
        loginPending = false;
    }
    resumeInput();
}

bool MavClientSession::checkAccount() {
    bool closeNow = false;
    {
        XoMutexGuard g(lock);
        // Returns true just when a recheck was queued. A withdrawal takes at least two visits: one
        // queues the recheck that sets withdrawnMs, and a later one closes the session.
        if (closed) return false;
        if (withdrawnMs != 0) {
            // The login no longer holds: the session ends once the commands it had
            // dispatched are answered (their replies go first), or at the latest after
            // kWithdrawWaitMs.
            closeNow = outstanding == 0 || xoTickCount64() - withdrawnMs > kWithdrawWaitMs;
            if (!closeNow) return false;
        } else {
            // One recheck at a time: the flag stays set from here until recheckLogin has stored
            // its result. An unchanged stamp costs no job.
            if (recheckQueued || accountStamp.isCurrent()) return false;
            recheckQueued = true;
        }
    }
    if (closeNow) {
        closeWithdrawn();
        return false;
    }
    class Recheck : public XoThreadPoolHandler {
    public:
        explicit Recheck(MavClientSession* session) : session(session) {}
        void run() override { session->recheckLogin(); }

    private:
        // Keeps the session alive while the job waits in the queue.
        MavClientSessionPtr session;
    };
    auto* job = new Recheck(this);
    // Once accepted, the job belongs to the gate. If it is refused it is deleted here, and the
    // flag is taken back so that a later visit can try again.
    if (adaptor && adaptor->getLoginGate().queue(job)) return true;
    delete job;
    XoMutexGuard g(lock);
    recheckQueued = false;
    return false;
}

void MavClientSession::recheckLogin() {
    XoAdminInfoPtr admin = getAdminInfo();
    MavAdminClientPtr e = getEndpoint();
    if (!admin || !e) return;
    // Taken before the account is loaded. If the files change between the two steps, the stored
    // stamp is already out of date and the next visit checks again; a stamp taken afterwards would
    // hide that change.
    MavAccountStamp stamp =
        MavAccountStamp::take(admin->getConfigFolder(), admin->getAdaptor(), admin->getVHost());
    XoAdminInfoPtr again;
    // A disabled virtual host leaves the pointer null, which counts as a login that no longer
    // holds, like an account that is gone.
    try {
        again = MavAdminAdaptor::loadAdmin(admin->getConfigFolder(), admin->getServiceName(),
                                           admin->getAdaptor(), admin->getVHost(), admin->getUser(),
                                           admin->getPassword(), false);
    } catch (const VHostDisabled&) {
    }
    // The same administrator at the same level, still allowed from this address.
    const bool holds = again && again->getLevel() == admin->getLevel() &&
                       again->getVHostScope() == admin->getVHostScope() &&
                       again->isAllowed(hasPeer ? &peer : nullptr);
    // The files were read without the lock; it covers just the storing of the result. In
    // withdrawnMs 0 means that the login stands, so a tick count of 0 is stored as 1.
    XoMutexGuard g(lock);
    recheckQueued = false;
    if (holds)
        accountStamp = std::move(stamp);
    else // nothing further is read; the next watch closes the session (checkAccount)
        withdrawnMs = std::max<uint64_t>(xoTickCount64(), 1);
}

void MavClientSession::closeWithdrawn() {
    MavAdminClientPtr e = getEndpoint();
    XoAdminInfoPtr admin = getAdminInfo();
    {
        XoMutexGuard g(lock);
        // The watch may come by again before onClose has run. The flag limits it to one warning
        // and one close.
        if (closed || withdrawnLogged) return;
        withdrawnLogged = true;
    }
    xoLogMessage(WarningMessage(zym::msgcat::kAdministration, zym::msg::kLoginWithdrawn,
                                admin ? admin->getUser() : XoString(), peerText));
    if (e) e->close();
}

bool MavClientSession::accept(const XoCommand& request) {
    MavAdminClientPtr e = getEndpoint();
    // Set before the reply goes out, so a command sent in response to it meets a connected
    // endpoint rather than one that still expects a connect.
    e->setState(MavAdminClient::kConnected);
    XoCommand reply;
    reply.setResult();
    reply.setTransactionId(request.getTransactionId());
    XoAmfValue null;
    null.setNull();
    reply.setCommandObject(null);
    reply.setObjectEncoding(e->getObjectEncoding());
    reply.addStatus(XoUtf8String("status"), XoUtf8String("NetConnection.Connect.Success"),
                    XoUtf8String(DiagnosticMessage::catalogueText(zym::msg::kConnectAccepted)),
                    nullptr);
    reply.addArgProperty("objectEncoding", XoAmfValue(e->getObjectEncoding()));
    return e->send(zym::MessagePtr(reply.toMessage()));
}

bool MavClientSession::onCommand(const XoMessagePtr& message, const XoCommand& command) {
    XoUtf8String name = nameOf(command);
    // Command codes that are known go to the log streams, and the rest are chosen by name. Names
    // outside the accepted set are answered with an error; of the others, those in kLocal are
    // handled by the adaptor directly and the remainder by processCommand.
    if (command.getCommandCode() != XoCommand::kUnknown) return onStreamCommand(message);
    if (!MavAdminAdaptor::isAcceptedCommand(name)) {
        sendError(command, name, zym::msg::kCommandNotAccepted, zym::msg::kCommandFailed);
        return false;
    }
    static constexpr const char* kLocal[] = {"startServer", "@getClientID", "getAdminContext",
                                             "getAdmins"};
    for (const char* local : kLocal)
        if (name.equalsIgnoreCase(local)) return onLocalCommand(name, command);
    try {
        return processCommand(message);
    } catch (const XoBreakConnection&) {
        throw; // undecodable: the connection goes
    } catch (const XoInvalidAdminPriv&) {
        answerFailure(name, command, true);
    } catch (const XoThrowable&) {
        answerFailure(name, command, false);
    }
    return false;
}

// A command that failed: logged, and answered with the failure's text.
void MavClientSession::answerFailure(const XoUtf8String& name, const XoCommand& command,
                                     bool needsServerAdmin) {
    XoString wideName(name.c_str());
    // The same message id goes to the log and to the client, as a warning for a missing privilege
    // and as an error for other failures.
    if (needsServerAdmin) {
        xoLogMessage(
            WarningMessage(zym::msgcat::kAdministration, zym::msg::kNeedsServerAdmin, wideName));
        sendError(command, name, zym::msg::kNeedsServerAdmin, zym::msg::kCommandFailed);
    } else {
        xoLogMessage(
            ErrorMessage(zym::msgcat::kAdministration, zym::msg::kLocalCommandFailed, wideName));
        sendError(command, name, zym::msg::kLocalCommandFailed, zym::msg::kCommandFailed);
    }
}

bool MavClientSession::onLocalCommand(const XoUtf8String& name, const XoCommand& command) {
    // Has its own handlers because onCommand calls it outside its try block. The adaptor is
    // present here, since onConnect refuses a login without one. The last return takes whatever
    // name is left, so a name added to kLocal without a branch here would run getAdmins.
    try {
        if (name.equalsIgnoreCase("startServer")) return adaptor->startServer(*this, command);
        if (name.equalsIgnoreCase("@getClientID")) return adaptor->getClientId(*this, command);
        if (name.equalsIgnoreCase("getAdminContext"))
            return adaptor->getAdminContext(*this, command);
        return adaptor->getAdmins(*this, command);
    } catch (const XoInvalidAdminPriv&) {
        answerFailure(name, command, true);
    } catch (const XoThrowable&) {
        answerFailure(name, command, false);
    }
    return false;
}

// The log streams of the session's virtual host.
bool MavClientSession::onStreamCommand(const XoMessagePtr& message) {
    // The host was stored by checkLogin from the administrator's own adaptor and virtual host, so
    // a stream name in a command cannot lead to another host's streams.
    MavAdminVHostPtr host = getVHost();
    MavAdminStreamMgr* streams = host ? host->getStreamMgr() : nullptr;
    if (!streams) {
        XO_CHECK(streams);
        return false;
    }
    return streams->onStreamCommand(IAdminStreamClientPtr(this), message);
}
