/*
 * Replaces the stored password of a user who is already listed in a Users.xml. The request is
 * decoded into user, password and scope, the file of that scope is loaded as a tree, and the
 * changed tree is written back. An empty password or an unknown user ends the work with a text for
 * the client.
 */
#include "admin/commands/ChangePswd.h"

#include "admin/commands/MavAccountFile.h"

ChangePswd::ChangePswd(const XoMessagePtr& request, const IClientSessionPtr& session,
                       const MavAdminVHostPtr& vhost)
    : MavAccountCommand(request, session, vhost) {}

ChangePswd::~ChangePswd() = default;

bool ChangePswd::processRequest(const XoMessagePtr&) {
    if (!hasSession()) return false;
    XoString user, password, adaptor, vhostName;
    if (!readRequest(2, 2, user, password, adaptor, vhostName)) return false;
    XoUtf8String error;
    if (!writePassword(adaptor, vhostName, user, password, error)) {
        sendFailure(error.c_str());
        return false;
    }
    sendSuccess();
    return true;
}

bool ChangePswd::writePassword(const XoString& adaptor, const XoString& vhostName,
                               const XoString& user, const XoString& password,
                               XoUtf8String& error) {
    if (!hasSession()) return false;
    if (password.isEmpty()) {
        error = "Invalid password";
        return false;
    }
    XoString path;
    XoConfigNodePtr root;
    if (mavaccounts::filePath(configFolder(), adaptor, vhostName, path))
        root = mavaccounts::loadFile(path);
    // entry is a plain pointer into the tree, so root must stay alive until the save.
    XoConfigNode* entry =
        mavaccounts::findUser(getConfigChild(root, XoString(u"UserList")).get(), user);
    if (!entry) {
        error = "Invalid user";
        return false;
    }
    XoConfigNodePtr stored = entry->getChild(XoString(u"Password"), true);
    // A failure here returns before the save and leaves the file as it was.
    if (!mavaccounts::storePassword(*stored, password)) return false;
    return mavaccounts::saveFile(root, path);
}
