#include "admin/commands/MavCommandTable.h"

// The virtual-host and server control commands.
void mavRegisterControlCommands() {}
