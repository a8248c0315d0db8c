#pragma once
#include "config/XoConfigNode.h"
#include "core/XoString.h"

#include <string>

class XoAdminInfo;
class XoAmfValue;

// The account files (Users.xml) as the account commands edit them: which file a command
// works on, who may touch it, how a missing one starts and how passwords are stored.
namespace mavaccounts {

// The scope argument of an account command: null or empty, "/" and "server" (any case)
// select the server-level file (adaptor and vhost empty); a text without '/' names a
// virtual host of the adaptor given; "a/v" names adaptor and virtual host. A value that is
// not a string counts as empty. adaptor and vhost come in as the administrator's own.
void parseScope(const XoAmfValue* scope, XoString& adaptor, XoString& vhost);

// Whether the administrator may edit the accounts of that scope: a server administrator
// always, others only their own adaptor and virtual host (compared ignoring case).
bool isScopeAllowed(const XoAdminInfo& admin, const XoString& adaptor, const XoString& vhost);

// The Users.xml of a scope below the configuration folder: the virtual host's when both
// names are given (an existing folder matched ignoring case), else the server's. False
// for a name that is not a single folder name.
bool filePath(const XoString& configFolder, const XoString& adaptor, const XoString& vhost,
              XoString& out);

// The text a new Users.xml starts with; the root carries the virtual host's name when one
// is given. Its HTTP commands are ping alone: every other command is denied.
std::string fileTemplate(const XoString& vhost);
// Writes the template to path (mode 0600, through a temporary file); false on failure.
bool createFile(const XoString& path, const XoString& vhost);

// Loads an account file for editing: null when it is missing or does not parse.
XoConfigNodePtr loadFile(const XoString& path);
// Saves an edited account file; false when it could not be written.
bool saveFile(const XoConfigNodePtr& root, const XoString& path);

// The first User of the UserList whose "name" equals user exactly; null when none.
XoConfigNode* findUser(XoConfigNode* userList, const XoString& user);

// Whether the server-level Users.xml in serverFolder has under its UserList a User of
// that name (not empty, compared exactly): a name that no other account may take.
bool isServerUser(const XoString& serverFolder, const XoString& user);

// Stores a password into a Password element: a reference to a substitution symbol
// ("${...}") as it is with encrypt="false", anything else as a salted hash with
// encrypt="pbkdf2". False when hashing failed (the element is then unchanged).
bool storePassword(XoConfigNode& element, const XoString& password);

} // namespace mavaccounts
