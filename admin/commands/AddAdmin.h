#pragma once
#include "admin/commands/MavAccountCommand.h"
#include "core/XoUtf8String.h"

// addAdmin(user, password [, scope]): adds an administrator to the server's or a virtual
// host's Users.xml, creating a missing file from its template.
class AddAdmin : public MavAccountCommand {
public:
    AddAdmin(const XoMessagePtr& request, const IClientSessionPtr& session,
             const MavAdminVHostPtr& vhost);
    ~AddAdmin() override;

    bool processRequest(const XoMessagePtr& message) override;

    // Appends the user to the file of the scope; error receives the text of a refusal.
    bool writeUser(const XoString& adaptor, const XoString& vhost, const XoString& user,
                   const XoString& password, XoUtf8String& error);
    // Whether the server-level Users.xml holds a user of that name (exact).
    bool isServerUser(const XoString& user);
};
