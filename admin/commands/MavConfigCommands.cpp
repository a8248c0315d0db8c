#include "admin/commands/MavCommandTable.h"

// The configuration and folder listing commands.
void mavRegisterConfigCommands() {}
