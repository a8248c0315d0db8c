#pragma once
#include "admin/service/IClientSession.h"
#include "admin/service/MavAdminClient.h"
#include "admin/service/MavSessionTransport.h"
#include "core/XoThreadOnlyMutex.h"
#include "core/XoTransport.h"

#include <cstdint>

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

private:
    void onMessage(const XoMessagePtr& message);
    void onConnect(const XoMessagePtr& message, const XoCommand& command);
    bool accept(const XoCommand& request);
    bool onCommand(const XoMessagePtr& message, const XoCommand& command);
    bool onLocalCommand(const XoUtf8String& name, const XoCommand& command);
    bool onStreamCommand(const XoUtf8String& name, const XoCommand& command);

    MavAdminClientPtr endpoint;
    XoThreadOnlyMutex lock{false};
};

using MavClientSessionPtr = XoPtr<MavClientSession>;

// The transport of an RTMP administration connection: forwards the connection's events
// to its session.
class MavClientTransport : public MavSessionTransport<MavClientSession, MavAdminAdaptor> {
public:
    using MavSessionTransport<MavClientSession, MavAdminAdaptor>::MavSessionTransport;
};
