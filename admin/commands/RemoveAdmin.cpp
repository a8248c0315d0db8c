/*
 * Takes one user's entry out of an account file: processRequest decodes and answers, while
 * removeUser loads the tree, edits it and writes it back.
 */
#include "admin/commands/RemoveAdmin.h"

#include "admin/commands/MavAccountFile.h"
#include "core/XoAssert.h"

RemoveAdmin::RemoveAdmin(const XoMessagePtr& request, const IClientSessionPtr& session,
                         const MavAdminVHostPtr& vhost)
    : MavAccountCommand(request, session, vhost) {}

RemoveAdmin::~RemoveAdmin() = default;

bool RemoveAdmin::processRequest(const XoMessagePtr&) {
    if (!hasSession()) return false;
    XoString user, password, adaptor, vhostName;
    if (!readRequest(1, 1, user, password, adaptor, vhostName)) return false;
    if (!removeUser(adaptor, vhostName, user)) {
        sendFailure(nullptr);
        return false;
    }
    sendSuccess();
    return true;
}

bool RemoveAdmin::removeUser(const XoString& adaptor, const XoString& vhostName,
                             const XoString& user) {
    // Tested again because removeUser is public and can be called without processRequest.
    if (!hasSession()) return false;
    XoString path;
    if (!mavaccounts::filePath(configFolder(), adaptor, vhostName, path)) return false;
    XoConfigNodePtr root = mavaccounts::loadFile(path);
    if (!root) {
        XO_CHECK(root);
        return false;
    }
    XoConfigNodePtr list = getConfigChild(root, XoString(u"UserList"));
    XoConfigNode* entry = mavaccounts::findUser(list.get(), user);
    // The file is written only after an entry was really removed; an unknown user returns false
    // here and leaves the file untouched.
    if (!entry || !list->removeChild(entry)) return false;
    return mavaccounts::saveFile(root, path);
}
