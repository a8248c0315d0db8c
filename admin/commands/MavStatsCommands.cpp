#include "admin/commands/MavStatsCommands.h"

#include "admin/commands/MavCommandTable.h"

// The statistics commands.
void mavRegisterStatsCommands() {
    mavRegisterCommand<GetInstanceStats>("getInstanceStats");
    mavRegisterCommand<GetServerStats>("getServerStats");
    mavRegisterCommand<GetAppStats>("getAppStats");
    mavRegisterCommand<GetMsgCacheStats>("getMsgCacheStats");
    mavRegisterCommand<GetFileCacheStats>("getFileCacheStats");
    mavRegisterCommand<GetActiveVHosts>("getActiveVHosts");
    mavRegisterCommand<GetActiveVHostStats>("getActiveVHostStats");
    mavRegisterCommand<GetVHostStats>("getVHostStats");
    mavRegisterCommand<GetIOStats>("getIOStats");
}
