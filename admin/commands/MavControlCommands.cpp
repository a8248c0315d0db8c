/*
 * Enters eleven control commands in the command table, pairing each name with the handler class
 * given as template argument. The names are what RTMP and HTTP clients send, so changing a string
 * here breaks the callers that use it.
 */
#include "admin/commands/ClearProxyCache.h"
#include "admin/commands/IVHostCmdHandler.h"
#include "admin/commands/MavCommandTable.h"
#include "admin/commands/MavServerControl.h"

// The virtual-host and server control commands.
void mavRegisterControlCommands() {
    mavRegisterCommand<RestartVHost>("restartVHost");
    mavRegisterCommand<StopVHost>("stopVHost");
    mavRegisterCommand<StartVHost>("startVHost");
    mavRegisterCommand<AddVHostAlias>("addVHostAlias");
    mavRegisterCommand<RemoveVHostAlias>("removeVHostAlias");
    mavRegisterCommand<StopServer>("stopServer");
    mavRegisterCommand<Ping>("ping");
    mavRegisterCommand<GC>("gc");
    mavRegisterCommand<GetServices>("getServices");
    mavRegisterCommand<BroadcastMsg>("broadcastMsg");
    mavRegisterCommand<ClearProxyCache>("clearProxyCache");
}
