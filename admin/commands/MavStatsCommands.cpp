#include "admin/commands/MavCommandTable.h"

// The statistics commands.
void mavRegisterStatsCommands() {}
