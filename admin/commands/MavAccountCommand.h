#pragma once
#include "admin/dispatch/IAdminCmdHandler.h"
#include "admin/dispatch/IClientSession.h"
#include "admin/processes/MavAdminVHost.h"
#include "core/XoMessage.h"
#include "core/XoString.h"

#include <cstdint>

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
    // The folder of the server configuration (the server-level Users.xml lies there).
    XoString serverFolder();

    // Reads the request: the first strings arguments must be strings (user, then
    // password); scopeIndex names the optional scope argument. adaptor and vhost receive
    // the target scope. False when the request was answered: a failure for missing or
    // wrong arguments, the access-denied refusal for a scope outside the administrator's
    // own.
    bool readRequest(int strings, int scopeIndex, XoString& user, XoString& password,
                     XoString& adaptor, XoString& vhost);
    // A refusal: logs warning id with the argument, answers an error whose description
    // is the text of id with the argument, and leaves the adaptor's registry.
    void refuse(uint32_t id, const XoString& argument);

    MavAdminVHostPtr vhost;
};
