#pragma once
#include "admin/channel/MavAdminClient.h"
#include "admin/channel/MavSessionTransport.h"
#include "admin/dispatch/IClientSession.h"
#include "admin/dispatch/MavAccountStamp.h"
#include "admin/processes/IAdminStreamClient.h"
#include "admin/processes/MavAdminStreamMgr.h"
#include "admin/processes/MavAdminVHost.h"
#include "core/XoThreadOnlyMutex.h"
#include "core/XoTransport.h"
#include "net/XoSocketAddress.h"

#include <cstdint>
#include <map>

class MavAdminAdaptor;
class XoBuffer;
class XoCommand;

// The RTMP administration session of one connection: the connect with its login, the
// commands the session answers itself and the hand-over of every other accepted command
// to the dispatcher.
//
// The login runs on a login thread (MavLoginGate); the session reads nothing further
// meanwhile. At most kMaxOutstanding dispatched commands are outstanding at a time: at the
// bound the session stops reading, leaving what it received unparsed, and takes input
// again once commands have been answered. Commands still queued when the connection
// closes are dropped. A login whose account files change is checked again; when it no
// longer holds the session reads nothing further and is closed once the replies to its
// commands have gone (within kWithdrawWaitMs).
class MavClientSession : public IClientSession, public IAdminStreamClient {
public:
    static constexpr int32_t kMaxOutstanding = 64;
    // A session whose login no longer holds waits at most this long for the replies to
    // the commands it had dispatched before it is closed.
    static constexpr uint64_t kWithdrawWaitMs = 1000;

    explicit MavClientSession(MavAdminAdaptor* adaptor);
    ~MavClientSession() override;

    // Makes the connection's endpoint (replacing an earlier one).
    void attach(int32_t connectionId);
    bool isConnected();
    bool disconnect();
    bool onReadReady();
    // Received bytes: every complete message is handled; broken or undecodable input
    // closes the connection.
    void onData(XoBuffer& buffer, int32_t length);
    bool onClose();
    bool onWriteReady();
    void onWritten(int32_t bytes);

    // One reference count for both faces of the session.
    int32_t addRef() override { return IClientSession::addRef(); }
    int32_t release() override { return IClientSession::release(); }

    bool send(const zym::SingleMessagePtr& message) override;
    MavAdminClient::RecordOutcome sendRecord(const zym::SingleMessagePtr& message) override;
    void describe(XoString& user, XoString& peer) override;
    bool sendError(const XoCommand& request, const XoUtf8String& text, uint32_t descriptionId,
                   uint32_t codeId) override {
        return IClientSession::sendError(request, text, descriptionId, codeId);
    }
    void onCommandDispatched() override;
    void onCommandDone() override;
    bool isClosed() override;

    MavAdminClientPtr getEndpoint() override;
    int32_t getOutstanding();
    // Reading stopped (a login being checked, or the bound of outstanding commands).
    bool isReadPaused();

    // ---- Login (on a login thread) ----
    // Checks the connect's login and answers it; then takes input again.
    void checkLogin(const XoMessagePtr& message, const XoString& loginText,
                    const XoString& password, const XoString& vhostName);
    // A login turned away without a check: answered as a failed one.
    void refuseLogin(const XoMessagePtr& message, bool logIt);
    // When the account files of the login changed: queues a check of the login (once at a
    // time); true when it queued one.
    bool checkAccount() override;
    // The login checked again: the session goes on with it, or is closed.
    void recheckLogin();

    // ---- Log-stream subscriptions ----
    // Subscribes this session to the stream under the stream id (ending an earlier
    // subscription of the id to another stream); false once the connection has closed, and
    // for a new id when the session plays its most streams.
    bool addStream(const MavAdminStreamPtr& stream, uint32_t streamId, int32_t durationMs) override;
    // Ends the subscription under the id; nothing when there is none.
    bool removeStream(uint32_t streamId) override;
    // The virtual host of the login; empty before it or when it is not configured.
    MavAdminVHostPtr getVHost();

private:
    // Handles the complete messages received until they are used up or the session must
    // pause; false when the input was broken (the connection is closed then).
    bool pump(const MavAdminClientPtr& e);
    bool mustPauseLocked() const;
    // Takes input again after a pause, when nothing holds it any more.
    void resumeInput();
    void scheduleResume();
    static void resumeCallback(XoObjectPtr* object, uint32_t);
    void endLogin();
    // Logs that the login no longer holds and closes the connection (once).
    void closeWithdrawn();
    void onMessage(const XoMessagePtr& message);
    void onConnect(const XoMessagePtr& message, const XoCommand& command);
    bool accept(const XoCommand& request);
    bool onCommand(const XoMessagePtr& message, const XoCommand& command);
    bool onLocalCommand(const XoUtf8String& name, const XoCommand& command);
    void answerFailure(const XoUtf8String& name, const XoCommand& command, bool needsServerAdmin);
    bool onStreamCommand(const XoMessagePtr& message);

    MavAdminClientPtr endpoint;
    MavAdminVHostPtr vhost;
    std::map<uint32_t, MavAdminStreamPtr> subscriptions;
    bool closed = false;
    bool loginPending = false;
    bool readPaused = false;
    int32_t outstanding = 0;
    MavAccountStamp accountStamp;
    bool recheckQueued = false;
    // When the login was found no longer to hold (0: it holds).
    uint64_t withdrawnMs = 0;
    bool withdrawnLogged = false;
    // The peer as the connect found it (set before the login, read-only afterwards).
    XoSocketAddress peer;
    bool hasPeer = false;
    XoString peerText;
    XoThreadOnlyMutex lock{false};
};

using MavClientSessionPtr = XoPtr<MavClientSession>;

// The transport of an RTMP administration connection: forwards the connection's events
// to its session.
class MavClientTransport : public MavSessionTransport<MavClientSession, MavAdminAdaptor> {
public:
    using MavSessionTransport<MavClientSession, MavAdminAdaptor>::MavSessionTransport;

    // Makes this the "RTMPTransport" of the administration adaptors
    // (MavAdminAdaptor::installFrontEnd).
    static void installFrontEnd();
};
