#pragma once
#include "net/XoProtocolAdaptor.h"

// The adaptor of the IPC port, to which the server processes connect back: a channel per
// connection whose first byte (an RTMP version) chooses the server-process transport.
class MavAdminIpcProtocol : public XoProtocolAdaptor {
public:
    MavAdminIpcProtocol();
    ~MavAdminIpcProtocol() override;

    void createContext(XoObjectPtr& context, int32_t id, XoObjectPtr& holder, bool largeConnection,
                       XoMessagePtr& initialMessage) override;
    bool onConnect(XoObjectPtr& context) override;
    void onClose(XoObjectPtr& context) override;
    bool onReadReady(XoObjectPtr& context) override;
    bool onWriteReady(XoObjectPtr& context) override;
    void onData(XoObjectPtr& context, XoBuffer& buffer, int32_t length) override;
    void onWritten(XoObjectPtr& context, int32_t bytes) override;
    XoTransportPtr createTransport(const XoString& name, const XoObjectPtr& context) override;
    bool allowIdleClose(XoObjectPtr& context) override;

    bool start() override;
    bool onStop() override { return true; }
    void getConfig(XoConfigNodePtr& out) override { out = nullptr; }
    void onListenerFailed() override {}
    DNSCache* getNameCache() override { return nullptr; }
};
