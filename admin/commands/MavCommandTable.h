#pragma once
// The command handlers of the dispatcher's table. Each group of commands has its own
// register function, defined in its own file, which the table calls once at start:
//
//     void mavRegisterControlCommands() {
//         mavRegisterCommand<Ping>("ping");
//         mavRegisterCommand<StopServer>("stopServer");
//     }
//
// A name outside the dispatcher's rows (IClientSession::getCommandRows) is refused.

#include "admin/dispatch/IAdminCmdHandler.h"
#include "admin/dispatch/IClientSession.h"
#include "admin/processes/MavAdminVHost.h"

// Makes a handler of class T: T(request, session, vhost).
template <class T>
IAdminCmdHandler* mavMakeHandler(const XoMessagePtr& request, const IClientSessionPtr& session,
                                 const MavAdminVHostPtr& vhost) {
    return new T(request, session, vhost);
}

// Installs class T as the handler of a command of the dispatcher's table; false for a
// name the table does not hold.
template <class T> bool mavRegisterCommand(const char* name) {
    return IClientSession::setHandlerFactory(name, &mavMakeHandler<T>);
}

// Every group below; the service calls it once before it starts (tests too).
void mavRegisterCommands();
// Removes every handler from the table (tests).
void mavUnregisterCommands();

// The groups (one file each).
void mavRegisterAppInstanceCommands(); // MavAppInstanceCommands.cpp
void mavRegisterStatsCommands();       // MavStatsCommands.cpp
void mavRegisterControlCommands();     // MavControlCommands.cpp (vhost and server control)
void mavRegisterConfigCommands();      // MavConfigCommands.cpp (configuration, folder lists)
void mavRegisterAccountCommands();     // MavAccountCommands.cpp
