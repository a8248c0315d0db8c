#include "admin/service/MavAdminIpcProtocol.h"

#include "admin/service/MavRoot.h"
#include "admin/service/MavSettings.h"
#include "net/XoChannel.h"

namespace {

XoChannel* channelOf(XoObjectPtr& context) {
    return static_cast<XoChannel*>(context.get());
}

} // namespace

MavAdminIpcProtocol::MavAdminIpcProtocol()
    : XoProtocolAdaptor(XoString(u"MavAdminIpcProtocol"), XoString(u"ACCP"), 0) {}

MavAdminIpcProtocol::~MavAdminIpcProtocol() = default;

void MavAdminIpcProtocol::createContext(XoObjectPtr& context, int32_t id, XoObjectPtr&,
                                        bool largeConnection, XoMessagePtr&) {
    context = XoObjectPtr(new XoChannel(id, this, largeConnection ? 1 : 0));
}

bool MavAdminIpcProtocol::onConnect(XoObjectPtr&) {
    return true;
}

void MavAdminIpcProtocol::onClose(XoObjectPtr& context) {
    channelOf(context)->getTransport()->onClose();
}

bool MavAdminIpcProtocol::onReadReady(XoObjectPtr& context) {
    return channelOf(context)->getTransport()->onReadReady();
}

bool MavAdminIpcProtocol::onWriteReady(XoObjectPtr& context) {
    return channelOf(context)->getTransport()->onWriteReady();
}

void MavAdminIpcProtocol::onData(XoObjectPtr& context, XoBuffer& buffer, int32_t length) {
    channelOf(context)->deliver(*this, buffer, length, XoListenerKind::kIpc);
}

void MavAdminIpcProtocol::onWritten(XoObjectPtr& context, int32_t bytes) {
    channelOf(context)->getTransport()->onWritten(bytes);
}

// The server-process session joins here; until then the placeholder keeps the connection.
XoTransportPtr MavAdminIpcProtocol::createTransport(const XoString&, const XoObjectPtr&) {
    return XoTransportPtr();
}

bool MavAdminIpcProtocol::allowIdleClose(XoObjectPtr& context) {
    return channelOf(context)->getTransport()->allowIdleClose();
}

bool MavAdminIpcProtocol::start() {
    MavRoot* root = dynamic_cast<MavRoot*>(getRoot());
    XoConfigNodePtr node =
        root ? findConfigNode(root->getRoot(0), XoString(u"Server/ResourceLimits/Protocol/ACCP"))
             : XoConfigNodePtr();
    int32_t minIo = -2, maxIo = 16, crThreads = 0, minConn = 0, maxConn = 0, connQueue = 0;
    int32_t gcPeriod = 10, tableSize = 1000, buckets = 64;
    readIOThreadSettings(node, minIo, maxIo, crThreads, minConn, maxConn, connQueue, gcPeriod,
                         tableSize, buckets);
    return startIO(static_cast<uint32_t>(minIo), static_cast<uint32_t>(maxIo), 0, tableSize,
                   buckets, -1);
}
