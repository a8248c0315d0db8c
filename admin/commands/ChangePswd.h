#pragma once
#include "admin/commands/MavAccountCommand.h"
#include "core/XoUtf8String.h"

// changePswd(user, password [, scope]): sets an administrator's password in the server's
// or a virtual host's Users.xml.
class ChangePswd : public MavAccountCommand {
public:
    ChangePswd(const XoMessagePtr& request, const IClientSessionPtr& session,
               const MavAdminVHostPtr& vhost);
    ~ChangePswd() override;

    bool processRequest(const XoMessagePtr& message) override;

    // Stores the new password of the user; error receives the text of a refusal.
    bool writePassword(const XoString& adaptor, const XoString& vhost, const XoString& user,
                       const XoString& password, XoUtf8String& error);
};
