#pragma once
#include "admin/dispatch/IAdminCmdHandler.h"
#include "admin/dispatch/XoAdminInfo.h"
#include "admin/processes/MavAdminVHost.h"
#include "core/XoAmfValue.h"
#include "core/XoString.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

class MavAdminIpcProtocol;
class MavAdminVHostMgr;
class XoIpcQueue;

// What the server and virtual-host control commands share: the IPC queue messages they
// send, the target of a command, the rights it needs and the parts of the running service
// they reach.
namespace mavctl {

// IPC queue messages (value 0). Bodies: "_result" and the arguments, AMF0.
inline constexpr int32_t kRestartVHostMessage = 100;     // adaptor, vhost
inline constexpr int32_t kStopVHostMessage = 101;        // adaptor, vhost, shutdown
inline constexpr int32_t kStartVHostMessage = 102;       // adaptor, vhost
inline constexpr int32_t kStopServerMessage = 105;       // abort
inline constexpr int32_t kCollectGarbageMessage = 107;   // empty body
inline constexpr int32_t kAddVHostAliasMessage = 108;    // adaptor, vhost, alias, persist
inline constexpr int32_t kRemoveVHostAliasMessage = 109; // adaptor, vhost, alias

// IPC roles: the process that takes virtual-host control, the server stop and whose
// presence ping tests; the one registration (with kServicesValue) that carries the
// services list; the processes that also take virtual-host restart, stop and aliases.
inline constexpr int32_t kControlRole = 1;
inline constexpr int32_t kServicesRole = 2;
inline constexpr int32_t kServicesValue = 1;
inline constexpr int32_t kVHostRole = 3;

// The parts of the running service the commands reach; tests put in their own.
struct Services {
    XoIpcQueue* ipcQueue = nullptr;       // the root's queue
    XoIpcQueue* registryQueue = nullptr;  // the "admin" service's registry queue
    MavAdminVHostMgr* vhostMgr = nullptr; // null: the handler's IPC adaptor's
    XoString exeDir;
};
Services getServices();
// While set, getServices answers a copy of it; null returns to the running service.
void setServicesOverride(const Services* services);

// An IPC body: "_result" followed by the arguments, AMF0.
std::vector<uint8_t> ipcBody(std::initializer_list<XoAmfValue> args);

// An adaptor and virtual-host name.
struct Target {
    XoString adaptor;
    XoString vhost;
};
// "[adaptor/]vhost" over the given defaults: without a "/" the text names the vhost; with
// one, the adaptor is the text before the first "/" and the vhost the rest.
Target parseTarget(const XoString& text, const Target& own);
// Both names equal (ignoring case).
bool sameTarget(const Target& a, const Target& b);

// The commands whose rights are checked here.
enum class Control {
    kRestartVHost,
    kStopVHost,
    kStartVHost,
    kAddVHostAlias,
    kRemoveVHostAlias,
    kClearProxyCache,
    kBroadcastServer, // broadcastMsg to the scopes Server and Adaptor:a
    kBroadcastVHost,  // broadcastMsg to any other scope
};
enum class Verdict { kAllowed, kDenied, kFailed };
// Whether an administrator of the given level (1 server, 2 virtual host) logged in to own
// may run the command on target. startVHost and the server-wide broadcasts need a server
// administrator; the others need one only for a target other than own. Stopping
// "_defaultVHost_" fails for everybody.
Verdict checkControl(Control command, int32_t level, const Target& own, const Target& target);

// The first registration of the control role: an active one when there is one, else the
// first listed; 0 when there is none.
int32_t firstControlPid(XoIpcQueue& queue);

// The virtual-host manager: the one of the services when set, else the handler's.
MavAdminVHostMgr* vhostManager(const Services& services, MavAdminIpcProtocol* ipc);

} // namespace mavctl

// Base of the commands that act on a whole virtual host. They answer within
// processRequest without waiting for the server processes.
class IVHostCmdHandler : public IAdminCmdHandler {
public:
    IVHostCmdHandler(const XoMessagePtr& request, const IClientSessionPtr& session,
                     const MavAdminVHostPtr& vhost);
    ~IVHostCmdHandler() override;

    // True when the adaptor folder of the administrator's configuration holds a loadable
    // Adaptor.xml and the vhost folder in it a loadable Vhost.xml (else
    // Vhost.xml.disabled). Names with a separator or ".." do not exist.
    bool vhostExists(const XoString& adaptor, const XoString& vhost);

protected:
    // The session and administrator, or false without them.
    bool getAdmin(IClientSessionPtr& session, XoAdminInfoPtr& admin);
    // The request to every server process of the target whose vhost is the target's.
    void forward(const XoMessagePtr& message, const mavctl::Target& target);
    // Message type to the first control registration and, when that was queued, to every
    // process of the vhost role; answers.
    bool sendToControlThenVHosts(int32_t type, const std::vector<uint8_t>& body);
    // Message type to every process of the control role and of the vhost role; answers.
    bool sendToBothRoles(int32_t type, const std::vector<uint8_t>& body);
    // Steps of every command: target argument, existence, rights. False once answered.
    bool checkTarget(mavctl::Control command, const IClientSessionPtr& session,
                     const XoAdminInfo& admin, const mavctl::Target& target);

    MavAdminVHostPtr vhost;
};

class RestartVHost : public IVHostCmdHandler {
public:
    using IVHostCmdHandler::IVHostCmdHandler;
    bool processRequest(const XoMessagePtr& message) override;
};

class StopVHost : public IVHostCmdHandler {
public:
    using IVHostCmdHandler::IVHostCmdHandler;
    bool processRequest(const XoMessagePtr& message) override;
};

class StartVHost : public IVHostCmdHandler {
public:
    using IVHostCmdHandler::IVHostCmdHandler;
    bool processRequest(const XoMessagePtr& message) override;
};

class AddVHostAlias : public IVHostCmdHandler {
public:
    using IVHostCmdHandler::IVHostCmdHandler;
    bool processRequest(const XoMessagePtr& message) override;
};

class RemoveVHostAlias : public IVHostCmdHandler {
public:
    using IVHostCmdHandler::IVHostCmdHandler;
    bool processRequest(const XoMessagePtr& message) override;
};
