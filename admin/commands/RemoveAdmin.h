#pragma once
#include "admin/commands/MavAccountCommand.h"

// removeAdmin(user [, scope]): removes an administrator from the server's or a virtual
// host's Users.xml.
class RemoveAdmin : public MavAccountCommand {
public:
    RemoveAdmin(const XoMessagePtr& request, const IClientSessionPtr& session,
                const MavAdminVHostPtr& vhost);
    ~RemoveAdmin() override;

    bool processRequest(const XoMessagePtr& message) override;

    // Removes the user from the file of the scope; false when there is none to remove.
    bool removeUser(const XoString& adaptor, const XoString& vhost, const XoString& user);
};
