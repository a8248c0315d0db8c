#include "admin/commands/GetAdaptors.h"
#include "admin/commands/IConfigCmd.h"
#include "admin/commands/MavCommandTable.h"
#include "admin/service/IClientSession.h"
#include "admin/service/MavAdminIpcProtocol.h"
#include "admin/service/MavAdminServer.h"

namespace {

// The virtual host the administrator is connected to; empty outside a running service.
MavAdminVHostPtr vhostOf(const IClientSessionPtr& session) {
    MavAdminServer* server = MavAdminServer::instance();
    XoAdminInfoPtr admin = session ? session->getAdminInfo() : XoAdminInfoPtr();
    if (!server || !admin || !server->getIpcAdaptor()) return MavAdminVHostPtr();
    return server->getIpcAdaptor()->getVHostMgr()->getVHost(admin->getAdaptor(), admin->getVHost());
}

template <class Handler>
IAdminCmdHandler* make(const XoMessagePtr& request, const IClientSessionPtr& session) {
    return new Handler(request, session, vhostOf(session));
}

} // namespace

// The configuration and folder listing commands.
void mavRegisterConfigCommands() {
    IClientSession::setHandlerFactory("getConfig", &make<GetConfig>);
    IClientSession::setHandlerFactory("setConfig", &make<SetConfig>);
    IClientSession::setHandlerFactory("getConfig2", &make<GetConfig2>);
    IClientSession::setHandlerFactory("setConfig2", &make<SetConfig2>);
    IClientSession::setHandlerFactory("getAdaptors", &make<GetAdaptors>);
    IClientSession::setHandlerFactory("getVHosts", &make<GetVHosts>);
}
