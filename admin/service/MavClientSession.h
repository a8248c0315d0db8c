#pragma once
#include "admin/service/IClientSession.h"
#include "admin/service/MavAdminClient.h"
#include "admin/service/MavAdminStreamMgr.h"
#include "admin/service/MavAdminVHost.h"
#include "admin/service/MavSessionTransport.h"
#include "core/XoThreadOnlyMutex.h"
#include "core/XoTransport.h"

#include <cstdint>
#include <map>

class MavAdminAdaptor;
class XoBuffer;
class XoCommand;

// The RTMP administration session of one connection: the connect with its login, the
// commands the session answers itself and the hand-over of every other accepted command
// to the dispatcher.
class MavClientSession : public IClientSession {
public:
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

    bool send(const zym::SingleMessagePtr& message) override;

    MavAdminClientPtr getEndpoint();

    // ---- Log-stream subscriptions ----
    // Subscribes this session to the stream under the stream id (ending an earlier
    // subscription of the id to another stream); false once the connection has closed, and
    // for a new id when the session plays its most streams.
    bool addStream(const MavAdminStreamPtr& stream, uint32_t streamId, int32_t durationMs);
    // Ends the subscription under the id; nothing when there is none.
    bool removeStream(uint32_t streamId);
    // The virtual host of the login; empty before it or when it is not configured.
    MavAdminVHostPtr getVHost();

private:
    void onMessage(const XoMessagePtr& message);
    void onConnect(const XoMessagePtr& message, const XoCommand& command);
    bool accept(const XoCommand& request);
    bool onCommand(const XoMessagePtr& message, const XoCommand& command);
    bool onLocalCommand(const XoUtf8String& name, const XoCommand& command);
    bool onStreamCommand(const XoMessagePtr& message);

    MavAdminClientPtr endpoint;
    MavAdminVHostPtr vhost;
    std::map<uint32_t, MavAdminStreamPtr> subscriptions;
    bool closed = false;
    XoThreadOnlyMutex lock{false};
};

using MavClientSessionPtr = XoPtr<MavClientSession>;

// The transport of an RTMP administration connection: forwards the connection's events
// to its session.
class MavClientTransport : public MavSessionTransport<MavClientSession, MavAdminAdaptor> {
public:
    using MavSessionTransport<MavClientSession, MavAdminAdaptor>::MavSessionTransport;
};
