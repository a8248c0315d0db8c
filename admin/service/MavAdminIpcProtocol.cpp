/*
 * Starts the I/O engine of the IPC port with sizes from the ACCP section of the server
 * configuration. The local values are the defaults handed to readIOThreadSettings, which may
 * change them before startIO gets them.
 */
#include "admin/service/MavAdminIpcProtocol.h"

#include "admin/service/MavRoot.h"
#include "admin/service/MavSettings.h"

MavAdminIpcProtocol::MavAdminIpcProtocol()
    : MavChannelAdaptor(XoString(u"MavAdminIpcProtocol"), XoString(u"ACCP"), XoListenerKind::kIpc) {
}

MavAdminIpcProtocol::~MavAdminIpcProtocol() = default;

// The server-process session joins here; until then the placeholder keeps the connection.
XoTransportPtr MavAdminIpcProtocol::createTransport(const XoString&, const XoObjectPtr&) {
    return XoTransportPtr();
}

bool MavAdminIpcProtocol::start() {
    // The cast gives null when the root is absent or of another type; the settings are then read
    // from an empty node.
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
