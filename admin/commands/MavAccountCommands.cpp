#include "admin/commands/AddAdmin.h"
#include "admin/commands/ChangePswd.h"
#include "admin/commands/MavCommandTable.h"
#include "admin/commands/RemoveAdmin.h"

// The administrator account commands.
void mavRegisterAccountCommands() {
    mavRegisterCommand<AddAdmin>("addAdmin");
    mavRegisterCommand<RemoveAdmin>("removeAdmin");
    mavRegisterCommand<ChangePswd>("changePswd");
}
