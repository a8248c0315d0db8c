/*
 * Fills the dispatcher's handler table group by group, and empties it again by setting a null
 * factory for every row.
 */
#include "admin/commands/MavCommandTable.h"

void mavRegisterCommands() {
    mavRegisterAppInstanceCommands();
    mavRegisterStatsCommands();
    mavRegisterControlCommands();
    mavRegisterConfigCommands();
    mavRegisterAccountCommands();
}

void mavUnregisterCommands() {
    size_t count = 0;
    const IClientSession::CommandRow* rows = IClientSession::getCommandRows(count);
    for (size_t i = 0; i < count; ++i)
        IClientSession::setHandlerFactory(rows[i].name, nullptr);
}
