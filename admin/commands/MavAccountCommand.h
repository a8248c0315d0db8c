#pragma once
#include "admin/dispatch/IAdminCmdHandler.h"
#include "admin/dispatch/IClientSession.h"
#include "admin/processes/MavAdminVHost.h"
#include "core/XoMessage.h"
#include "core/XoString.h"

// What the account commands (addAdmin, removeAdmin, changePswd) share: reading the user,
// password and scope arguments, the rights check on the scope and the answers. Each
// command answers within processRequest, asking no server process.
class MavAccountCommand : public IAdminCmdHandler {
public:
    MavAccountCommand(const XoMessagePtr& request, const IClientSessionPtr& session,
                      const MavAdminVHostPtr& vhost);
    ~MavAccountCommand() override;

protected:
    // The configuration folder of the logged-in administrator.
    XoString configFolder();

    // Reads the request: the first strings arguments must be strings (user, then
    // password); scopeIndex names the optional scope argument. adaptor and vhost receive
    // the target scope. False when the request was answered: a failure for missing or
    // wrong arguments, the access-denied refusal for a scope outside the administrator's
    // own.
    bool readRequest(int strings, int scopeIndex, XoString& user, XoString& password,
                     XoString& adaptor, XoString& vhost);
    MavAdminVHostPtr vhost;
};
