#include "admin/commands/GetAdaptors.h"
#include "admin/commands/IConfigCmd.h"
#include "admin/commands/MavCommandTable.h"

// The configuration and folder listing commands.
void mavRegisterConfigCommands() {
    mavRegisterCommand<GetConfig>("getConfig");
    mavRegisterCommand<SetConfig>("setConfig");
    mavRegisterCommand<GetConfig2>("getConfig2");
    mavRegisterCommand<SetConfig2>("setConfig2");
    mavRegisterCommand<GetAdaptors>("getAdaptors");
    mavRegisterCommand<GetVHosts>("getVHosts");
}
