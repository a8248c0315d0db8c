/*
 * Carries one server process's connection to the admin server, from its connect to its disconnect.
 * Received bytes enter through onData, which decodes them on the endpoint and passes each message
 * to onCommand. There a new endpoint admits a connect and nothing else; later commands are log
 * lines, application notices or replies to admin commands. The pid stays 0 until onConnect has
 * verified the process, and replies, error reports and the recall at disconnect depend on it.
 * Fields that change after construction are read and written under one lock, which is released
 * before anything is logged or sent.
 */
#include "admin/processes/MavServerSession.h"

#include "admin/processes/MavAdminIpcProtocol.h"
#include "admin/root/IAdminServer.h"
#include "core/XoAmfValue.h"
#include "core/XoAssert.h"
#include "core/XoCommand.h"
#include "core/XoDataArray.h"
#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "core/XoTextUtils.h"
#include "core/XoThrowable.h"
#include "net/XoConnection.h"
#include "platform/PlProcess.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoFileUtils.h"

#include <algorithm>
#include <exception>
#include <vector>

namespace {

// The view carries its own length and need not end in a zero, so the size is passed along. A view
// without data becomes an empty string instead of handing on a null pointer.
XoString textOf(const XoAmfValue& value) {
    std::string_view text = value.getText();
    return XoString(text.data() ? text.data() : "", static_cast<int>(text.size()));
}

bool startsWith(const XoString& text, const char16_t* prefix) {
    XoString p(prefix);
    return text.length() >= p.length() && text.left(p.length()) == p;
}

// Takes the text up to the next "/" (which is skipped) from rest; false without one.
bool takeName(XoString& rest, XoString& name) {
    // From "ad/vh/x" this takes "ad" and leaves "vh/x". Without a slash both strings stay as they
    // were.
    int slash = rest.find(u'/');
    if (slash < 0) return false;
    name = rest.left(slash);
    rest = rest.substr(slash + 1);
    return true;
}

} // namespace

// ---- MavServerSession ----

MavServerSession::MavServerSession(MavAdminIpcProtocol* adaptor_) : adaptor(adaptor_) {}

MavServerSession::~MavServerSession() = default;

// The endpoint is built before the lock is taken, and the lock covers just the assignment. Until
// this has run the other methods find no endpoint and return false or do nothing.
void MavServerSession::attach(int32_t connectionId) {
    xoLogMessage(InformationMessage(zym::msgcat::kRuntime, zym::msg::kServerProcessAttached));
    MavAdminClientPtr made(
        new MavAdminClient(adaptor, connectionId, MavAdminClient::kHandshakePlain, false));
    XoMutexGuard g(lock);
    endpoint = made;
}

// Returns a copy of the pointer, so callers work on the endpoint after the lock is released. Calls
// into the endpoint under the lock could deadlock if they led back into this session.
MavAdminClientPtr MavServerSession::getEndpoint() {
    XoMutexGuard g(lock);
    return endpoint;
}

// True even when there was no endpoint to close.
bool MavServerSession::disconnect() {
    if (MavAdminClientPtr e = getEndpoint()) e->closeConnection();
    return true;
}

bool MavServerSession::isConnected() {
    MavAdminClientPtr e = getEndpoint();
    return e && e->isConnected();
}

bool MavServerSession::checkOpen() {
    MavAdminClientPtr e = getEndpoint();
    return e && e->isOpen();
}

bool MavServerSession::onWriteReady() {
    // A request queued while a write was in flight goes out now.
    MavAdminClientPtr e = getEndpoint();
    return e && e->onWriteReady();
}

void MavServerSession::onWritten(int32_t bytes) {
    if (MavAdminClientPtr e = getEndpoint()) e->onWritten(bytes);
}

// False covers three cases: no endpoint yet, a null message, or an endpoint that refused it.
bool MavServerSession::send(const XoMessagePtr& message) {
    MavAdminClientPtr e = getEndpoint();
    return e && message && e->send(zym::MessagePtr(message));
}

void MavServerSession::closeEndpoint() {
    if (MavAdminClientPtr e = getEndpoint()) e->close();
}

// Errors in the input end this connection and do not reach the caller. Both kinds of exception are
// turned into a flag, so that reporting and closing happen once, after the loop.
void MavServerSession::onData(XoBuffer& buffer, int32_t length) {
    MavAdminClientPtr e = getEndpoint();
    if (!e) return;
    XoInputStream& input = e->getInput();
    bool broken = false;
    bool failed = false;
    // The message being handled, for the report of one that cannot be decoded.
    XoMessagePtr current;
    try {
        // A negative length counts as 0 and a length past the buffer is cut: with start 10, end 50
        // and length 60 the sum 70 becomes 50.
        uint32_t end = buffer.getStart() + static_cast<uint32_t>(std::max(length, 0));
        if (end > buffer.getEnd()) end = buffer.getEnd();
        input.setBuffer(buffer.getMemory(), buffer.getStart(), end);
        bool more = false;
        while (input.readMessage(more, broken)) {
            current = input.takeMessage();
            onCommand(current);
            // Cleared after each handled message, so that a failure in the next read is not blamed
            // on a message that was already dealt with. The report then falls back to the unread
            // input.
            current = XoMessagePtr();
            // A handler may have closed the endpoint, as a refused connect does. Further messages
            // in the same buffer must not be handled then.
            if (e->getState() == MavAdminClient::kClosed) break;
        }
        input.getChunkInput().sendAckIfDue(1);
    } catch (const XoThrowable&) {
        failed = true;
    } catch (const std::exception&) {
        failed = true;
    }
    // Reported before the close, while the endpoint still has its input and peer address. A stream
    // that is merely marked broken is closed without this report.
    if (failed) reportUndecodable(*e, current);
    if (broken || failed) {
        e->close();
        return;
    }
    e->flush();
}

// Uses the pid as the sign of an accepted connect: with 0 just the peer address is logged,
// otherwise the pid and a short hex dump as well.
void MavServerSession::reportUndecodable(MavAdminClient& e, const XoMessagePtr& message) {
    const int32_t accepted = getPid();
    if (accepted == 0) {
        // The connect carries the process's own arguments: its bytes never reach the log.
        DiagnosticLogger::getLogger()->report(ErrorMessage(
            zym::msgcat::kNetworkIo, zym::msg::kConnectionDropped, e.getPeerAddressText()));
        return;
    }
    // The first bytes of the offending message, or of the input not yet read.
    const uint8_t* bytes = message ? message->getPayloadData() : e.getInput().getBuffer().readPtr();
    const uint32_t count = message ? message->getLength() : e.getInput().getBuffer().size();
    // The minimum is taken in unsigned arithmetic before the cast, so a huge length cannot turn
    // into a negative int.
    const int shown = static_cast<int>(std::min<uint32_t>(count, kReportedBytes));
    DiagnosticLogger::getLogger()->report(ErrorMessage(
        zym::msgcat::kNetworkIo, zym::msg::kServerProcessUndecodable, XoString::fromInt(accepted),
        e.getPeerAddressText(), bytes ? xoHexDump(bytes, shown) : XoString()));
}

// The endpoint's state decides what is allowed. In the new state anything but a connect closes the
// connection; once connected, messages must be commands; in other states everything closes it.
// False means the message was not accepted, which does not always mean the endpoint was closed.
bool MavServerSession::onCommand(const XoMessagePtr& message) {
    MavAdminClientPtr e = getEndpoint();
    if (!e || !message) return false;
    int16_t state = e->getState();
    bool command = message->isCommand();
    if (state == MavAdminClient::kNew) {
        if (command) {
            XoCommand decoded(zym::SingleMessagePtr(message), false);
            if (decoded.getCommandCode() == XoCommand::kConnect) return onConnect(decoded);
        }
        e->close();
        return false;
    }
    if (state != MavAdminClient::kConnected) {
        e->close();
        return false;
    }
    if (!command) {
        XO_CHECK(command);
        e->close();
        return false;
    }
    XoCommand decoded(zym::SingleMessagePtr(message), false);
    XoString name = textOf(decoded.getName());
    if (name.equalsIgnoreCase(u"onLog")) return onLog(message, decoded);
    if (name.equalsIgnoreCase(u"onAppLoad")) return onAppLoad(decoded);
    if (name.equalsIgnoreCase(u"onAppUnload")) return onAppUnload(decoded);
    // A name that is none of the three notices is taken for a reply to an admin command, whatever
    // it says. It is matched by "reqid", where 0 stands for a missing number and closes the
    // connection. A non-zero number also proves that the object exists, so the pid below is read
    // without another test.
    const XoDataArray* object = decoded.getCommandObject().getDataArray();
    uint32_t requestId = object ? object->getValue("reqid").toUInt() : 0;
    if (requestId == 0) {
        e->close();
        return false;
    }
    // Only this process's own answer, and only while its command waits for it: a reply
    // naming another process or a second reply is dropped.
    int32_t replyPid = object->getValue("pid").toInt();
    if (replyPid != getPid()) return false;
    IPendingCommands* commands = adaptor ? adaptor->getAdminAdaptor() : nullptr;
    return commands && commands->takeReply(requestId, replyPid, zym::SingleMessagePtr(message));
}

// Returns true even without a virtual host or stream manager: a log line nobody can receive is no
// protocol error.
bool MavServerSession::onLog(const XoMessagePtr& message, const XoCommand& decoded) {
    // Only queued on the subscribers' connections: this thread never waits for them.
    MavAdminVHostPtr host = getVHost();
    if (MavAdminStreamMgr* streams = host ? host->getStreamMgr() : nullptr)
        streams->onLog(message, decoded);
    return true;
}

// The pid in a connect is just a claim. This goes from the endpoint to its connection and socket
// and asks the platform whether that process holds the other end. The credentials are meant for
// use after a true result, when onConnect checks the user and group with them.
bool MavServerSession::isClaimedProcess(int32_t claimed, PlProcessCredentials& credentials) {
    MavAdminClientPtr e = getEndpoint();
    int32_t id = e ? e->getConnectionId() : 0;
    XoConnection* connection = adaptor && id ? adaptor->getConnection(id) : nullptr;
    return connection && plProcessHoldsPeer(claimed, connection->getSocket(), &credentials);
}

// The order of steps matters: verify the process, check its user, find its virtual host, publish
// the pid, answer, then register. Each refusal before the pid is set leaves it 0, which
// onDisconnect takes as the sign to stay silent.
bool MavServerSession::onConnect(const XoCommand& command) {
    MavAdminClientPtr e = getEndpoint();
    const XoDataArray* object = command.getCommandObject().getDataArray();
    XoString scopeText = object ? textOf(object->getValue("scope")) : XoString();
    // Only a verified claim becomes the session's pid: a refused process is never named
    // in the log as disconnected, nor recalled.
    int32_t claimed = object ? object->getValue("pid").toInt() : 0;
    XO_CHECK(!scopeText.isEmpty());
    {
        XoMutexGuard g(lock);
        // Stored before the claim is verified, so getScope can return the text of a refused
        // process too.
        scope = scopeText;
    }
    // Only a live process of this machine that holds the other end of this connection, and
    // runs as the user (or in the group) the IPC port admits.
    PlProcessCredentials credentials;
    // The range test comes first, so that a missing pid, read as 0, is refused without a lookup.
    if (claimed < 1 || !isClaimedProcess(claimed, credentials)) {
        DiagnosticLogger::getLogger()->report(
            WarningMessage(zym::msgcat::kRuntime, zym::msg::kServerProcessRefused,
                           e->getPeerAddressText(), XoString::fromInt(claimed)));
        e->close();
        return false;
    }
    if (!adaptor || !adaptor->isAllowedPeer(credentials)) {
        DiagnosticLogger::getLogger()->report(WarningMessage(
            zym::msgcat::kRuntime, zym::msg::kServerProcessWrongUser, e->getPeerAddressText(),
            XoString::fromInt(claimed), XoString::fromUInt(credentials.uids[1]),
            XoString::fromUInt(credentials.gids[1])));
        e->close();
        return false;
    }
    xoLogMessage(InformationMessage(zym::msgcat::kRuntime, zym::msg::kServerProcessConnecting,
                                    XoString::fromInt(claimed)));
    std::vector<XoString> parts;
    int count = xoSplitToVector(scopeText, parts, u':', true);
    XO_CHECK(count >= 1 && count <= 5);
    // Pads missing parts with empty strings, so the five reads below are in range for a short
    // scope. "ad:vh" gives an adaptor and a virtual host and leaves application, instance and
    // suffix empty.
    parts.resize(5);
    {
        XoMutexGuard g(lock);
        adaptorName = parts[0];
        vhostName = parts[1];
        appName = parts[2];
        instanceName = parts[3];
        processSuffix = parts[4];
    }
    // An empty adaptor name is not looked up at all and counts as an unknown virtual host.
    MavAdminVHostPtr host = adaptor && !parts[0].isEmpty()
                                ? adaptor->getVHostMgr()->getVHost(parts[0], parts[1])
                                : MavAdminVHostPtr();
    if (!host) {
        // Refused once: without a recall it does not come back until it is started again.
        DiagnosticLogger::getLogger()->report(
            WarningMessage(zym::msgcat::kRuntime, zym::msg::kServerProcessUnknownVHost,
                           XoString::fromInt(claimed), scopeText));
        e->close();
        return false;
    }
    {
        // Both are set under one lock, so a thread that sees a pid other than 0 also finds the
        // virtual host.
        XoMutexGuard g(lock);
        vhost = host;
        pid = claimed;
    }
    e->setState(MavAdminClient::kConnected);
    XoCommand reply;
    reply.setResult();
    // The answer repeats the transaction id of the connect, by which the process pairs it with its
    // request.
    reply.setTransactionId(command.getTransactionId());
    XoAmfValue null;
    null.setNull();
    reply.setCommandObject(null);
    XoString description = DiagnosticMessage::catalogueText(zym::msg::kConnectAccepted);
    reply.addStatus(XoUtf8String("status"), XoUtf8String("NetConnection.Connect.Success"),
                    description.isEmpty() ? XoUtf8String() : XoUtf8String(description), nullptr);
    // The pid is already set here, so a disconnect after a failed answer takes the full path, with
    // the disconnect log line and the recall.
    if (!e->send(zym::MessagePtr(reply.toMessage()))) {
        xoLogMessage(InformationMessage(zym::msgcat::kRuntime, zym::msg::kServerProcessReplyFailed,
                                        XoString::fromInt(claimed)));
        e->close();
        return false;
    }
    MavServerSessionPtr self(this);
    if (adaptor) {
        // Registered after the answer was handed over, so that no admin command is sent to this
        // process ahead of it.
        adaptor->addSession(self);
        bool closedMeanwhile;
        {
            XoMutexGuard g(lock);
            closedMeanwhile = closed;
        }
        // A close that ran while this registered must not leave it behind.
        if (closedMeanwhile) adaptor->removeSession(self);
    }
    xoLogMessage(InformationMessage(zym::msgcat::kRuntime, zym::msg::kServerProcessConnected,
                                    XoString::fromInt(claimed)));
    return true;
}

bool MavServerSession::parseAppUri(const XoString& uri, XoString& adaptorOut, XoString& vhostOut,
                                   XoString& applicationOut, XoString& instanceOut) {
    XoString rest;
    if (startsWith(uri, u"rtmp://"))
        rest = uri.substr(7);
    else if (startsWith(uri, u"rtmps://"))
        rest = uri.substr(8);
    else {
        XO_CHECK(false);
        return false;
    }
    if (!takeName(rest, adaptorOut) || !takeName(rest, vhostOut) ||
        !takeName(rest, applicationOut)) {
        XO_CHECK(false);
        return false;
    }
    instanceOut = rest;
    return true;
}

namespace {

// The command object's "appuri", read and split; a missing or malformed one is a failed
// check.
bool readAppUri(const XoDataArray* object, XoString& uri, XoString& adaptor, XoString& vhost,
                XoString& application, XoString& instance) {
    // A true result guarantees the caller a non-null object, which onAppLoad relies on when it
    // reads "appdir" next.
    if (!object) {
        XO_CHECK(object);
        return false;
    }
    uri = textOf(object->getValue("appuri"));
    if (uri.isEmpty() ||
        !MavServerSession::parseAppUri(uri, adaptor, vhost, application, instance)) {
        XO_CHECK(false);
        return false;
    }
    return true;
}

} // namespace

// Does two separate things: it has the application's configuration file watched and records the
// instance under its virtual host. Failing to watch does not reject the instance, and an instance
// turned away at the limit may still have had its file watched.
bool MavServerSession::onAppLoad(const XoCommand& command) {
    const XoDataArray* object = command.getCommandObject().getDataArray();
    XoString uri, uriAdaptor, uriVhost, application, instance;
    if (!readAppUri(object, uri, uriAdaptor, uriVhost, application, instance)) return false;
    XoString appdir = textOf(object->getValue("appdir"));
    if (appdir.isEmpty()) {
        XO_CHECK(false);
        return false;
    }
    if (uri.length() > MavAdminIpcProtocol::kMaxInstanceUri) {
        bool first;
        {
            // The flag is tested and set in one locked step, so two threads cannot both be first.
            // The warning comes once per session, while each overlong URI is refused.
            XoMutexGuard g(lock);
            first = !lengthReported;
            lengthReported = true;
        }
        if (first)
            DiagnosticLogger::getLogger()->report(
                WarningMessage(zym::msgcat::kRuntime, zym::msg::kServerProcessInstanceTooLong,
                               XoString::fromInt(getPid()),
                               XoString::fromInt(MavAdminIpcProtocol::kMaxInstanceUri)));
        return false;
    }
    // The application's file is read only inside a configured application folder.
    MavAdminVHostPtr host =
        adaptor ? adaptor->getVHostMgr()->getVHost(uriAdaptor, uriVhost) : MavAdminVHostPtr();
    IAdminServer* server = IAdminServer::instance();
    // Name and folder both come from the process. The cheap checks on them come first, so the file
    // is not touched for a folder outside the application folders. It is then watched if it exists
    // and loads as a configuration.
    if (host && mavIsPlainName(application) && host->isInsideAppFolders(appdir)) {
        XoString file;
        if (xoJoinPath(appdir, XoString(u"Application.xml"), file, false, false) &&
            xoFileExists(file) && XoConfigNode::load(file, false) && server)
            server->addApplicationWatch(file, uriAdaptor, uriVhost, application);
    }
    // The key is "application/instance", with "|secure" added for rtmps. "live/room1" and
    // "live/room1|secure" are thus two entries, and both count towards the limit.
    XoString key = application;
    key += u'/';
    key += instance;
    if (startsWith(uri, u"rtmps://")) key += u"|secure";
    const int32_t limit =
        adaptor ? adaptor->getMaxInstances() : MavAdminIpcProtocol::kDefaultMaxInstances;
    bool full = false;
    {
        XoMutexGuard g(lock);
        // Creates an empty set for a virtual host not seen before. The full branch takes it out
        // again, so that refused loads leave no empty entries behind.
        InstanceSet& set = instances[uriVhost];
        // Tested before the limit, so an instance announced again is accepted even when the
        // session is full, and is not counted twice.
        if (set.count(key) != 0) return true;
        full = instanceCount >= static_cast<size_t>(limit);
        if (full) {
            if (set.empty()) instances.erase(uriVhost);
            if (limitReported) return false;
            limitReported = true;
        } else {
            set.insert(key);
            ++instanceCount;
            return true;
        }
    }
    // Reached once per session, when an instance is first turned away. The lock is already
    // released, so other threads do not wait for the logger.
    DiagnosticLogger::getLogger()->report(
        WarningMessage(zym::msgcat::kRuntime, zym::msg::kServerProcessInstanceLimit,
                       XoString::fromInt(getPid()), XoString::fromInt(limit)));
    return false;
}

bool MavServerSession::onAppUnload(const XoCommand& command) {
    const XoDataArray* object = command.getCommandObject().getDataArray();
    XoString uri, uriAdaptor, uriVhost, application, instance;
    if (!readAppUri(object, uri, uriAdaptor, uriVhost, application, instance)) return false;
    XoString key = application;
    key += u'/';
    key += instance;
    XoString secure = key;
    secure += u"|secure";
    // The instance is gone whichever scheme loaded it.
    XoMutexGuard g(lock);
    auto it = instances.find(uriVhost);
    if (it == instances.end()) return true;
    // Each erase returns 0 or 1, so the count falls by exactly the entries removed and stays equal
    // to the total size of all sets. Unloading an unknown instance changes nothing and is still a
    // success.
    instanceCount -= it->second.erase(key) + it->second.erase(secure);
    if (it->second.empty()) instances.erase(it);
    return true;
}

// Copies what it needs under the lock and then works without it: detach the endpoint, unregister,
// release the waiting commands, and ask the process to connect again if it is still there.
bool MavServerSession::onDisconnect() {
    int32_t ownPid;
    XoString ownScope;
    {
        XoMutexGuard g(lock);
        // Set before the session is unregistered below; onConnect relies on this order when a
        // connect and a close overlap.
        closed = true;
        ownPid = pid;
        ownScope = scope;
    }
    if (MavAdminClientPtr e = getEndpoint()) e->detach();
    // A process that was refused at its connect was told so by the close: it is neither
    // named here nor called back.
    if (ownPid == 0) return true;
    xoLogMessage(InformationMessage(zym::msgcat::kRuntime, zym::msg::kServerProcessDisconnected,
                                    XoString::fromInt(ownPid), ownScope));
    // Unregistered first, so that no new command picks this process; the pending
    // commands then stop waiting for it, unless a newer session has its pid.
    bool wasCurrent = adaptor && adaptor->removeSession(MavServerSessionPtr(this));
    IPendingCommands* commands = adaptor ? adaptor->getAdminAdaptor() : nullptr;
    // Skipped when this session was no longer the registered one, because the pending commands for
    // the pid may then belong to its successor.
    if (commands && wasCurrent) commands->onCoreDisconnect(ownPid);
    // A newer session of the same process is connected already: nothing to call back.
    MavServerSessionPtr newer;
    if (adaptor && adaptor->getSession(ownPid, newer)) return true;
    IAdminServer* server = IAdminServer::instance();
    MavRoot::IpcQ* queue = server ? server->getServerRoot().getIpcQueue() : nullptr;
    // No recall while the server stops, since the process would connect to a server that is going
    // away. A failed send is logged and still gives true.
    if (queue && !server->isStopping() && queue->getProcessState(ownPid) == 1) {
        if (!queue->sendToPid(ownPid, IAdminServer::kConnectMessage, 0, nullptr, 0))
            xoLogMessage(InformationMessage(zym::msgcat::kRuntime,
                                            zym::msg::kServerProcessRecallFailed,
                                            XoString::fromInt(ownPid)),
                         3);
    }
    return true;
}

// ---- Accessors ----

int32_t MavServerSession::getPid() {
    // 0 means no connect has been accepted so far. The value is not reset at disconnect.
    XoMutexGuard g(lock);
    return pid;
}

XoString MavServerSession::getScope() {
    XoMutexGuard g(lock);
    return scope;
}

// This and the four name getters below return copies of the scope's parts. They are filled before
// the virtual host is looked up, so a name alone does not prove that the session was accepted.
XoString MavServerSession::getAdaptorName() {
    XoMutexGuard g(lock);
    return adaptorName;
}

XoString MavServerSession::getVHostName() {
    XoMutexGuard g(lock);
    return vhostName;
}

XoString MavServerSession::getAppName() {
    XoMutexGuard g(lock);
    return appName;
}

XoString MavServerSession::getInstanceName() {
    XoMutexGuard g(lock);
    return instanceName;
}

XoString MavServerSession::getProcessSuffix() {
    XoMutexGuard g(lock);
    return processSuffix;
}

// Null until a connect has been accepted, which callers such as onLog have to test.
MavAdminVHostPtr MavServerSession::getVHost() {
    XoMutexGuard g(lock);
    return vhost;
}

// Returns a copy, so the caller can walk it while loads and unloads go on. It may be out of date
// by then. An unknown virtual host gives an empty set.
MavServerSession::InstanceSet MavServerSession::getInstances(const XoString& vhostKey) {
    XoMutexGuard g(lock);
    auto it = instances.find(vhostKey);
    return it == instances.end() ? InstanceSet() : it->second;
}

bool MavServerSession::hasInstance(const XoString& vhostKey, const XoString& key) {
    // An instance loaded over "rtmps://" is kept with "|secure" after its key.
    XoString secure = key;
    secure += u"|secure";
    XoMutexGuard g(lock);
    auto it = instances.find(vhostKey);
    return it != instances.end() && (it->second.count(key) != 0 || it->second.count(secure) != 0);
}

// Compares without regard to case, so "live/ro" finds "Live/room1". An empty prefix matches as
// soon as the virtual host has an instance.
bool MavServerSession::hasInstancePrefix(const XoString& vhostKey, const XoString& prefix) {
    XoMutexGuard g(lock);
    auto it = instances.find(vhostKey);
    if (it == instances.end()) return false;
    for (const XoString& key : it->second)
        if (key.length() >= prefix.length() && key.left(prefix.length()).equalsIgnoreCase(prefix))
            return true;
    return false;
}

// The slash is added so that whole names are compared: "live" must not match "live2/room1". A
// caller may pass "live/" as well, but a slash elsewhere in the name fails the check. The
// "|secure" ending needs no care here, since it comes after the compared part.
bool MavServerSession::hasApplication(const XoString& vhostKey, const XoString& application) {
    XoString prefix = application;
    int slash = prefix.find(u'/');
    XO_CHECK(slash < 0 || slash == prefix.length() - 1);
    if (slash < 0) prefix += u'/';
    XoMutexGuard g(lock);
    auto it = instances.find(vhostKey);
    if (it == instances.end()) return false;
    for (const XoString& key : it->second)
        if (key.length() >= prefix.length() && key.left(prefix.length()) == prefix) return true;
    return false;
}
