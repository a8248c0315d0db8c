/*
 * Drives an administrator's RTMP connection from raw bytes to command replies. onData cuts the
 * input into messages, and onMessage lets a new connection do nothing but connect; after a
 * successful login accept moves the endpoint to kConnected and further commands go to onCommand.
 * From there they reach the log streams, the adaptor's local commands or processCommand. The
 * session lock guards the endpoint pointer, the virtual host, the subscriptions and the closed
 * flag, and is released before endpoint calls and before unused streams are dropped.
 */
#include "admin/service/MavClientSession.h"

#include "admin/service/MavAdminAdaptor.h"
#include "admin/service/XoAdminInfo.h"
#include "core/XoAmfValue.h"
#include "core/XoAssert.h"
#include "core/XoCommand.h"
#include "core/XoDataArray.h"
#include "core/XoException.h"
#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "runtime/DiagnosticLogger.h"

#include <ctime>
#include <exception>
#include <vector>

namespace {

void logMessage(const DiagnosticMessage& message) {
    DiagnosticLogger::getLogger()->log(message, 1);
}

// Builds a message just to get its text; nothing is logged here.
XoString catalogueText(uint32_t id, const XoString& argument = XoString()) {
    return DiagnosticMessage(1, 0, id, argument).getText();
}

// The local time in the locale's date-and-time form.
XoString localTimeText() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    char text[128];
    // strftime gives 0 when the text does not fit, and the buffer's content is then undefined, so
    // the length is passed on instead of relying on a terminator.
    size_t n = std::strftime(text, sizeof text, "%c", &parts);
    return XoString(text, static_cast<int>(n));
}

// A command message: RTMP type 20 or 17, the bits 0x20 and 0x80 ignored.
bool isCommandMessage(const XoMessagePtr& message) {
    // The mask is 0x5F, so 0x34 becomes 0x14, which is 20, and 0x91 becomes 0x11, which is 17.
    uint8_t type = message->getTypeByte() & static_cast<uint8_t>(~0xA0u);
    return type == 20 || type == 17;
}

// A command without a name string gives an empty name.
XoUtf8String nameOf(const XoCommand& command) {
    XoUtf8String name;
    if (command.getName().getString())
        name.assign(command.getName().getString(), command.getName().getStringLength());
    return name;
}

} // namespace

// ---- MavClientSession ----

MavClientSession::MavClientSession(MavAdminAdaptor* adaptor_) : IClientSession(adaptor_) {}

MavClientSession::~MavClientSession() = default;

// The endpoint is built before the lock is taken, so other threads wait only for the pointer to be
// stored. Without an adaptor it gets handshake mode 1 and reflection stays enabled.
void MavClientSession::attach(int32_t connectionId) {
    MavAdminClientPtr made(new MavAdminClient(adaptor, connectionId,
                                              adaptor ? adaptor->getRtmpHandshakeModes() : 1,
                                              adaptor && adaptor->isReflectionDisabled()));
    XoMutexGuard g(lock);
    endpoint = made;
}

// Callers work on this copy with the lock released. It is empty until attach has run, which is why
// they test it.
MavAdminClientPtr MavClientSession::getEndpoint() {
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
    MavAdminClientPtr e = getEndpoint();
    return e && e->isOpen();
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
        // Set in the same locked section that empties the subscriptions. An addStream that comes
        // later sees the flag and refuses; otherwise it would leave a subscription on a closed
        // session.
        closed = true;
        for (const auto& [id, stream] : subscriptions)
            if (stream->removeSubscriber(id)) unused.push_back(stream);
        subscriptions.clear();
    }
    for (const MavAdminStreamPtr& stream : unused)
        stream->dropIfUnused();
    return true;
}

// Subscribes the session to a stream under the given id. False means a null stream, a closed
// session or a full subscription table.
bool MavClientSession::addStream(const MavAdminStreamPtr& stream, uint32_t streamId,
                                 int32_t durationMs) {
    if (!stream) return false;
    MavAdminStreamPtr unused;
    {
        XoMutexGuard g(lock);
        if (closed) return false;
        auto it = subscriptions.find(streamId);
        // The limit applies to new ids only: a session that is full can still replace the stream
        // of an id it already has.
        if (it == subscriptions.end() &&
            subscriptions.size() >= MavAdminStreamMgr::kMaxStreamsPerSession)
            return false;
        // One stream per id: the earlier stream would keep a subscription nobody ends.
        if (it != subscriptions.end() && it->second != stream &&
            it->second->removeSubscriber(streamId))
            unused = it->second;
        // Adding the same stream under the same id again skips the removal above and calls
        // addSubscriber once more with the new duration.
        stream->addSubscriber(MavClientSessionPtr(this), streamId, durationMs);
        subscriptions[streamId] = stream;
    }
    if (unused) unused->dropIfUnused();
    return true;
}

// An unknown id counts as already removed, so the result is true in every case.
bool MavClientSession::removeStream(uint32_t streamId) {
    MavAdminStreamPtr unused;
    {
        XoMutexGuard g(lock);
        auto it = subscriptions.find(streamId);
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

// Decodes the bytes that just arrived and handles each complete message in order. Exceptions of
// both handled kinds end the connection here instead of reaching the caller.
void MavClientSession::onData(XoBuffer& buffer, int32_t length) {
    MavAdminClientPtr e = getEndpoint();
    if (!e) return;
    XoInputStream& input = e->getInput();
    bool broken = false;
    bool failed = false;
    try {
        uint32_t end = buffer.getStart() + static_cast<uint32_t>(length);
        // Keeps the range inside the filled part of the buffer: with start 100, length 50 and
        // buffer end 120, reading stops at 120.
        if (end > buffer.getEnd()) end = buffer.getEnd();
        input.setBuffer(buffer.getMemory(), buffer.getStart(), end);
        bool more = false;
        bool completed = false;
        while (input.readMessage(more, broken)) {
            completed = true;
            onMessage(input.takeMessage());
            int16_t state = e->getState();
            // Handling a message can close the endpoint, for example when the first one is not a
            // connect. Messages behind it in the same buffer are then left unhandled.
            if (state == MavAdminClient::kClosed) break;
        }
        // Reports whether this call completed a message and whether part of a chunk is still
        // waiting for more bytes.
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
            logMessage(ErrorMessage(zym::msgcat::kNetworkIo, zym::msg::kConnectionDropped,
                                    e->getPeerAddressText()));
        e->close();
        return;
    }
    // Reached once per call, after the whole buffer has been handled; the failure path above
    // closes without it.
    e->flush();
}

// The endpoint's state decides what is allowed: kNew takes only a connect command, kConnected
// takes only command messages, and in any other state the connection is closed.
void MavClientSession::onMessage(const XoMessagePtr& message) {
    MavAdminClientPtr e = getEndpoint();
    if (!e || !message) return;
    int16_t state = e->getState();
    bool command = isCommandMessage(message);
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
        // command is false whenever this line is reached, so the check fails each time a connected
        // administrator sends another message type.
        XO_CHECK(command);
        e->close();
        return;
    }
    e->close();
}

// Checks a connect step by step and rejects it at the first failure: arguments, configuration,
// login, then the client's address. The virtual host is set and accept is called only after all of
// them pass.
void MavClientSession::onConnect(const XoMessagePtr& message, const XoCommand& command) {
    MavAdminClientPtr e = getEndpoint();
    if (command.getArgCount() < 2) {
        e->reject(message, XoString(u"Not enough arguments"));
        return;
    }
    const XoAmfValue& userValue = command.getArg(0);
    const XoAmfValue& passwordValue = command.getArg(1);
    // The types are tested before the values are read as strings below.
    if (userValue.getType() != XoAmfValue::kString ||
        passwordValue.getType() != XoAmfValue::kString) {
        e->reject(message, XoString(u"Invalid argument type"));
        return;
    }
    XoString loginText(userValue.getString(), userValue.getStringLength());
    XoString password(passwordValue.getString(), passwordValue.getStringLength());

    XoConfigNodePtr tree(nullptr);
    XoString folder, error;
    // Without an adaptor the load is not tried and error stays empty, so the reply uses the
    // catalogue text.
    if (!adaptor || !adaptor->loadServerConfig(tree, folder, error)) {
        // The administrator is told rather than left waiting.
        e->reject(message, error.isEmpty() ? catalogueText(zym::msg::kLoginFailed) : error);
        return;
    }

    XoString tcUrl;
    int32_t encoding = 0;
    if (const XoDataArray* object = command.getCommandObject().getDataArray()) {
        const XoAmfValue& url = object->getValue("tcUrl");
        if (url.getType() == XoAmfValue::kString)
            tcUrl = XoString(url.getString(), url.getStringLength());
        const XoAmfValue& oe = object->getValue("objectEncoding");
        if (oe.getType() != XoAmfValue::kUndefined) encoding = oe.toInt();
        // Only 0 and 3 are kept; a client that asks for 1 gets 0. A missing value leaves the
        // default 0.
        if (encoding != 0 && encoding != 3) encoding = 0;
    }
    // Must come before accept, which reads the encoding back for its reply.
    e->setObjectEncoding(encoding);

    XoAdminInfoPtr admin;
    try {
        admin = MavAdminAdaptor::loginAdmin(folder, loginText, password,
                                            MavAdminAdaptor::vhostFromTcUrl(tcUrl), false);
    } catch (const VHostDisabled&) {
        e->reject(message, XoString(u"VHost is disabled."));
        return;
    }
    // A null result is a refused login. The log line holds the peer address and the local time,
    // but not the login name or password that was tried.
    if (!admin) {
        logMessage(WarningMessage(zym::msgcat::kAdministration, zym::msg::kLoginRefused,
                                  e->getPeerAddressText(), localTimeText()));
        e->reject(message, catalogueText(zym::msg::kLoginFailed));
        return;
    }
    // The address rule belongs to the administrator's own record, so it can be tested only after
    // the login has found that record.
    if (!admin->isAllowed(e->getPeerAddress())) {
        e->reject(message, catalogueText(zym::msg::kAdminAddressRefused, admin->getUser()));
        return;
    }
    adminInfo = admin;
    MavAdminVHostMgr* hosts = adaptor ? adaptor->getVHostMgr() : nullptr;
    // The host can be null, for instance without a host manager. The connect is still accepted,
    // but onStreamCommand then finds no stream manager and returns false.
    MavAdminVHostPtr host =
        hosts ? hosts->getVHost(admin->getAdaptor(), admin->getVHost()) : MavAdminVHostPtr();
    {
        XoMutexGuard g(lock);
        vhost = host;
    }
    accept(command);
}

bool MavClientSession::accept(const XoCommand& request) {
    MavAdminClientPtr e = getEndpoint();
    // From here on onMessage treats incoming messages as commands instead of expecting a connect.
    e->setState(MavAdminClient::kConnected);
    XoCommand reply;
    reply.setResult();
    reply.setTransactionId(request.getTransactionId());
    XoAmfValue null;
    // The command object is set to an explicit null; the result data follows in the status
    // argument.
    null.setNull();
    reply.setCommandObject(null);
    reply.setObjectEncoding(e->getObjectEncoding());
    reply.addStatus(XoUtf8String("status"), XoUtf8String("NetConnection.Connect.Success"),
                    XoUtf8String(catalogueText(zym::msg::kConnectAccepted)), nullptr);
    reply.addArgProperty("objectEncoding", XoAmfValue(e->getObjectEncoding()));
    return e->send(zym::MessagePtr(reply.toMessage()));
}

// Sends a command to the part that handles it. The result does not affect the connection, since
// onMessage ignores it; only an exception that leaves this method does.
bool MavClientSession::onCommand(const XoMessagePtr& message, const XoCommand& command) {
    XoUtf8String name = nameOf(command);
    // Every command with a known code goes this way, so a second connect on a connected session is
    // also handed to the stream manager.
    if (command.getCommandCode() != XoCommand::kUnknown) return onStreamCommand(message);
    // This test comes before the local names are compared, so those four commands have to pass it
    // too.
    if (!MavAdminAdaptor::isAcceptedCommand(name)) {
        sendError(command, name, zym::msg::kCommandNotAccepted, zym::msg::kCommandFailed);
        return false;
    }
    static constexpr const char* kLocal[] = {"startServer", "@getClientID", "getAdminContext",
                                             "getAdmins"};
    for (const char* local : kLocal)
        if (name.equalsIgnoreCase(local)) return onLocalCommand(name, command);
    XoString wideName(name.c_str());
    try {
        return processCommand(message);
    } catch (const XoBreakConnection&) {
        throw; // undecodable: the connection goes
    } catch (const XoInvalidAdminPriv&) {
        // Missing privileges are logged as a warning and answered with their own message, while
        // other failures below are logged as errors. In both cases the administrator gets a reply
        // and the connection stays open.
        logMessage(
            WarningMessage(zym::msgcat::kAdministration, zym::msg::kNeedsServerAdmin, wideName));
        sendError(command, name, zym::msg::kNeedsServerAdmin, zym::msg::kCommandFailed);
    } catch (const XoThrowable&) {
        logMessage(
            ErrorMessage(zym::msgcat::kAdministration, zym::msg::kLocalCommandFailed, wideName));
        sendError(command, name, zym::msg::kLocalCommandFailed, zym::msg::kCommandFailed);
    }
    return false;
}

bool MavClientSession::onLocalCommand(const XoUtf8String& name, const XoCommand& command) {
    XoString wideName(name.c_str());
    try {
        if (name.equalsIgnoreCase("startServer")) return adaptor->startServer(*this, command);
        if (name.equalsIgnoreCase("@getClientID")) return adaptor->getClientId(*this, command);
        if (name.equalsIgnoreCase("getAdminContext"))
            return adaptor->getAdminContext(*this, command);
        // Whatever matched none of the names above ends here. The list in onCommand and these
        // tests must therefore change together: a name added only to that list would run
        // getAdmins.
        return adaptor->getAdmins(*this, command);
    } catch (const XoInvalidAdminPriv&) {
        logMessage(
            WarningMessage(zym::msgcat::kAdministration, zym::msg::kNeedsServerAdmin, wideName));
        sendError(command, name, zym::msg::kNeedsServerAdmin, zym::msg::kCommandFailed);
    } catch (const XoThrowable&) {
        logMessage(
            ErrorMessage(zym::msgcat::kAdministration, zym::msg::kLocalCommandFailed, wideName));
        sendError(command, name, zym::msg::kLocalCommandFailed, zym::msg::kCommandFailed);
    }
    return false;
}

// The log streams of the session's virtual host.
bool MavClientSession::onStreamCommand(const XoMessagePtr& message) {
    MavAdminVHostPtr host = getVHost();
    MavAdminStreamMgr* streams = host ? host->getStreamMgr() : nullptr;
    // Null when the session has no virtual host or the host has no stream manager.
    if (!streams) {
        XO_CHECK(streams);
        return false;
    }
    return streams->onStreamCommand(MavClientSessionPtr(this), message);
}
