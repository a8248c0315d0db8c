#include "admin/commands/MavCommandTable.h"

// The administrator account commands.
void mavRegisterAccountCommands() {}
