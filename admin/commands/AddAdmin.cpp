/*
 * Handles a request to add an administrator to the account file of one adaptor and virtual host.
 * processRequest reads the arguments, turns away names already held by a server administrator, and
 * reports the outcome; writeUser does the work by loading the file, adding an entry to the tree in
 * memory and saving it whole. Nothing reaches the stored user list until that final save.
 */
#include "admin/commands/AddAdmin.h"

#include "admin/commands/MavAccountFile.h"
#include "core/XoAssert.h"
#include "core/XoMessageIds.h"
#include "runtime/XoFileUtils.h"

AddAdmin::AddAdmin(const XoMessagePtr& request, const IClientSessionPtr& session,
                   const MavAdminVHostPtr& vhost)
    : MavAccountCommand(request, session, vhost) {}

AddAdmin::~AddAdmin() = default;

bool AddAdmin::processRequest(const XoMessagePtr&) {
    if (!hasSession()) return false;
    XoString user, password, adaptor, vhostName;
    if (!readRequest(2, 2, user, password, adaptor, vhostName)) return false;
    // Checked before writeUser, so a refused name neither creates nor changes an account file.
    if (isServerUser(user)) {
        sendRefusal(zym::msg::kServerAdminExists, user);
        return false;
    }
    XoUtf8String error;
    // The error text is set only for an empty password, an empty user or a duplicate; after other
    // failures, such as a failed save, sendFailure gets it as it was constructed.
    if (!writeUser(adaptor, vhostName, user, password, error)) {
        sendFailure(error.c_str());
        return false;
    }
    sendSuccess();
    return true;
}

bool AddAdmin::writeUser(const XoString& adaptor, const XoString& vhostName, const XoString& user,
                         const XoString& password, XoUtf8String& error) {
    if (!hasSession()) return false;
    // Tested before the user, so a request with both empty is answered "Invalid password".
    if (password.isEmpty()) {
        error = "Invalid password";
        return false;
    }
    if (user.isEmpty()) {
        error = "Invalid user";
        return false;
    }
    XoString path;
    if (!mavaccounts::filePath(configFolder(), adaptor, vhostName, path)) return false;
    // A file that cannot be made fails the load below.
    if (!xoFileExists(path)) mavaccounts::createFile(path, vhostName);
    XoConfigNodePtr root = mavaccounts::loadFile(path);
    if (!root) {
        XO_CHECK(root);
        return false;
    }
    XoConfigNodePtr list = root->getChild(XoString(u"UserList"), true);
    // Looks only in this file's list; server administrators are checked by processRequest, so a
    // direct caller of writeUser must do that itself.
    if (mavaccounts::findUser(list.get(), user)) {
        error = "User already exists";
        return false;
    }
    XoConfigNodePtr entry(new XoConfigNode(XoString(u"User")));
    entry->setAttribute(XoString(u"name"), user);
    XoConfigNodePtr stored(new XoConfigNode(XoString(u"Password")));
    // Done before the entry joins the list, so a failure here leaves the user list as loaded.
    if (!mavaccounts::storePassword(*stored, password)) return false;
    entry->addChild(stored.get());
    entry->addChild(new XoConfigNode(XoString(u"Allow")));
    entry->addChild(new XoConfigNode(XoString(u"Deny")));
    XoConfigNodePtr order(new XoConfigNode(XoString(u"Order")));
    order->setValue(XoString(u"Deny,Allow"));
    entry->addChild(order.get());
    list->addChild(entry.get());
    return mavaccounts::saveFile(root, path);
}

bool AddAdmin::isServerUser(const XoString& user) {
    // Searches the server folder, whereas writeUser builds its path from configFolder.
    return mavaccounts::isServerUser(getServerFolder(), user);
}
