#include "admin/commands/MavCommandTable.h"

// The application and instance commands.
void mavRegisterAppInstanceCommands() {}
