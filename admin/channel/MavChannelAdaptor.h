#pragma once
#include "net/XoChannel.h"
#include "net/XoProtocolAdaptor.h"

// A listening adaptor whose connections each get a channel: every connection event goes to
// the channel's current transport, and the first bytes choose that transport by the
// listener's kind.
class MavChannelAdaptor : public XoProtocolAdaptor {
public:
    MavChannelAdaptor(const XoString& name, const XoString& protocol, XoListenerKind kind);
    ~MavChannelAdaptor() override;

    void createContext(XoObjectPtr& context, int32_t id, XoObjectPtr& holder, bool largeConnection,
                       XoMessagePtr& initialMessage) override;
    bool onConnect(XoObjectPtr& context) override;
    void onClose(XoObjectPtr& context) override;
    bool onReadReady(XoObjectPtr& context) override;
    bool onWriteReady(XoObjectPtr& context) override;
    void onData(XoObjectPtr& context, XoBuffer& buffer, int32_t length) override;
    void onWritten(XoObjectPtr& context, int32_t bytes) override;
    bool allowIdleClose(XoObjectPtr& context) override;

    bool onStop() override { return true; }
    void getConfig(XoConfigNodePtr& out) override { out = nullptr; }
    void onListenerFailed() override {}
    DNSCache* getNameCache() override { return nullptr; }

private:
    XoListenerKind kind;
};
