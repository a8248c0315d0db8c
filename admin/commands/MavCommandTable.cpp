#include "admin/commands/MavCommandTable.h"

void mavRegisterCommands() {
    mavRegisterConfigCommands();
}
