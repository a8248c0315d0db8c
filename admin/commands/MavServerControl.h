#pragma once
#include "admin/commands/IVHostCmdHandler.h"
#include "admin/dispatch/IAdminCmdHandler.h"
#include "admin/processes/MavAdminVHost.h"
#include "core/XoString.h"

// The server control commands: stopServer, ping, gc, getServices and broadcastMsg. Each
// answers within processRequest; gc and broadcastMsg leave the server processes working.

namespace mavctl {

// The scope of a broadcastMsg: Server, VHost, Adaptor:a[/VHost:v[/App:p[/i[/more]]]] or
// App:p[/i[/more]] (keys ignoring case).
struct BroadcastScope {
    bool valid = false;
    bool serverWide = false; // Server and Adaptor:a need a server administrator
    XoString adaptor;
    XoString vhost;
    XoString application;
    XoString instance; // the instance and every further element, joined by "/"
};
BroadcastScope parseBroadcastScope(const XoString& text, const Target& own);

} // namespace mavctl

// stopServer([mode]): IPC 105 (abort flag) to every process of the control role.
class StopServer : public IAdminCmdHandler {
public:
    StopServer(const XoMessagePtr& request, const IClientSessionPtr& session,
               const MavAdminVHostPtr& vhost)
        : IAdminCmdHandler(request, session), vhost(vhost) {}
    bool processRequest(const XoMessagePtr& message) override;

private:
    MavAdminVHostPtr vhost;
};

// ping(): success when a registered process of the control role is alive.
class Ping : public IAdminCmdHandler {
public:
    Ping(const XoMessagePtr& request, const IClientSessionPtr& session,
         const MavAdminVHostPtr& vhost)
        : IAdminCmdHandler(request, session), vhost(vhost) {}
    bool processRequest(const XoMessagePtr& message) override;

private:
    MavAdminVHostPtr vhost;
};

// gc(): IPC 107 to every process, the request to every server process; answers at once.
class GC : public IAdminCmdHandler {
public:
    GC(const XoMessagePtr& request, const IClientSessionPtr& session, const MavAdminVHostPtr& vhost)
        : IAdminCmdHandler(request, session), vhost(vhost) {}
    bool processRequest(const XoMessagePtr& message) override;
    void processReplies() override;

private:
    // The message to every server process of every virtual host, each once; true when
    // one is pending.
    bool broadcastToAll(const XoMessagePtr& message);

    MavAdminVHostPtr vhost;
};

// getServices(): the services list the server attached to its registration.
class GetServices : public IAdminCmdHandler {
public:
    GetServices(const XoMessagePtr& request, const IClientSessionPtr& session,
                const MavAdminVHostPtr& vhost)
        : IAdminCmdHandler(request, session), vhost(vhost) {}
    bool processRequest(const XoMessagePtr& message) override;

private:
    MavAdminVHostPtr vhost;
};

// broadcastMsg(scope, method, ...): the call with its scope to every server process of
// every virtual host.
class BroadcastMsg : public IAdminCmdHandler {
public:
    BroadcastMsg(const XoMessagePtr& request, const IClientSessionPtr& session,
                 const MavAdminVHostPtr& vhost)
        : IAdminCmdHandler(request, session), vhost(vhost) {}
    bool processRequest(const XoMessagePtr& message) override;

private:
    MavAdminVHostPtr vhost;
};
