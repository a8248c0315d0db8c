/*
 * Maps an account scope to one Users.xml below the configuration folder and reads, creates and
 * edits that file. parseScope yields an adaptor and a virtual host, isScopeAllowed judges that
 * pair, and filePath turns it into a path for loadFile, createFile or saveFile. Edits happen on
 * the loaded tree through findUser and storePassword and reach the disk only with saveFile. The
 * functions share no state; results travel through parameters and return values.
 */
#include "admin/commands/MavAccountFile.h"

#include "admin/dispatch/XoAdminInfo.h"
#include "config/XoAtomicFile.h"
#include "core/XoAmfValue.h"
#include "core/XoUtf8String.h"
#include "platform/PlDirectory.h"
#include "runtime/XoFileUtils.h"

#include <vector>

namespace mavaccounts {

namespace {

// Only the owner may read or write, as the files hold password entries; creating and saving both
// apply it.
constexpr uint32_t kAccountFileMode = 0600;

// A name taken from a scope: one folder name, no separator, not "." or "..".
bool isFolderName(const XoString& name) {
    return !name.isEmpty() && name.find(u'/') < 0 && name.find(u'\\') < 0 &&
           !(name == XoString(u".")) && !(name == XoString(u".."));
}

// The sub-folder of parent named name, matched ignoring case when no folder has that exact
// name (folder names of the configuration compare ignoring case); name itself when none.
XoString folderCase(const XoString& parent, const XoString& name) {
    // The exact name is tried first, so of two folders that differ only in case the one spelled as
    // asked wins.
    XoString exact = parent;
    exact += u'/';
    exact += name;
    if (xoIsDirectory(exact)) return name;
    std::vector<PlDirectoryEntry> entries;
    int error = 0;
    // A parent that cannot be listed is no error here: the name goes back unchanged and the later
    // file access decides.
    if (!plListDirectory(parent.toUtf8().c_str(), entries, error)) return name;
    for (const PlDirectoryEntry& e : entries) {
        XoString candidate(e.name.c_str());
        if (e.isDirectory && candidate.equalsIgnoreCase(name)) return candidate;
    }
    return name;
}

// Escapes text for an attribute value in double quotes, so an apostrophe can stay as it is. It
// works on bytes; UTF-8 sequences of several bytes pass through whole, since none of their bytes
// equals an ASCII character.
void appendEscaped(std::string& out, const char* text) {
    for (const char* p = text; *p; ++p) {
        switch (*p) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += *p;
        }
    }
}

// Looks only at the first two characters and the last one; the shortest match is "${}". The length
// test comes first, so charAt stays in range.
bool isSymbolReference(const XoString& text) {
    int n = text.length();
    return n >= 3 && text.charAt(0) == u'$' && text.charAt(1) == u'{' && text.charAt(n - 1) == u'}';
}

} // namespace

void parseScope(const XoAmfValue* scope, XoString& adaptor, XoString& vhost) {
    if (!scope) return;
    XoString text;
    if (scope->getType() == XoAmfValue::kString)
        text = XoString(scope->getString(), scope->getStringLength());
    text.trim();
    if (text.isEmpty() || text == XoString(u"/") || text.equalsIgnoreCase(u"server")) {
        adaptor.clear();
        vhost.clear();
        return;
    }
    // Only the first slash splits: "a/v/w" gives adaptor "a" and virtual host "v/w", which
    // filePath then refuses because of the second slash.
    int slash = text.find(u'/');
    if (slash < 0) {
        vhost = text;
        return;
    }
    adaptor = text.left(slash);
    vhost = text.substr(slash + 1);
}

bool isScopeAllowed(const XoAdminInfo& admin, const XoString& adaptor, const XoString& vhost) {
    if (admin.getLevel() == 1) return true;
    return adaptor.equalsIgnoreCase(admin.getAdaptor()) &&
           vhost.equalsIgnoreCase(admin.getVHostScope());
}

bool filePath(const XoString& configFolder, const XoString& adaptor, const XoString& vhost,
              XoString& out) {
    XoString relative;
    if (!adaptor.isEmpty() && !vhost.isEmpty()) {
        // Both names become parts of a path, so they are checked before folderCase touches the
        // disk; ".." would otherwise lead out of configFolder.
        if (!isFolderName(adaptor) || !isFolderName(vhost)) return false;
        // The adaptor is resolved first because the virtual host is looked up inside the folder as
        // it is really spelled. With a folder "Main" on disk, adaptor "main" and virtual host "v1"
        // give "Main/v1/Users.xml".
        XoString adaptorFolder = folderCase(configFolder, adaptor);
        XoString base = configFolder;
        base += u'/';
        base += adaptorFolder;
        relative = adaptorFolder;
        relative += u'/';
        relative += folderCase(base, vhost);
        relative += u"/Users.xml";
    } else {
        relative = u"Users.xml";
    }
    return xoJoinPath(configFolder, relative, out, false, false);
}

// The name must go through appendEscaped or it could break the markup: "a&b" becomes
// name="a&amp;b".
std::string fileTemplate(const XoString& vhost) {
    std::string text = "<Root";
    if (!vhost.isEmpty()) {
        text += " name=\"";
        appendEscaped(text, vhost.toUtf8().c_str());
        text += '"';
    }
    text += ">\n"
            "\t<AdminServer>\n"
            "\t\t<HTTPCommands>\n"
            "\t\t\t<Enable>true</Enable>\n"
            "\t\t\t<Allow>ping</Allow>\n"
            "\t\t\t<Deny>all</Deny>\n"
            "\t\t\t<Order>Deny,Allow</Order>\n"
            "\t\t</HTTPCommands>\n"
            "\t</AdminServer>\n"
            "</Root>";
    return text;
}

bool createFile(const XoString& path, const XoString& vhost) {
    std::string text = fileTemplate(vhost);
    return xoReplaceFile(path, text.data(), text.size(), kAccountFileMode);
}

XoConfigNodePtr loadFile(const XoString& path) {
    // A folder or other special entry at that path also yields null, before any parsing is tried.
    if (!xoIsRegularFile(path)) return XoConfigNodePtr();
    return XoConfigNode::load(path, true);
}

bool saveFile(const XoConfigNodePtr& root, const XoString& path) {
    // A null root gives false, so the result of a failed loadFile may be passed in unchecked.
    return root && root->save(path, kAccountFileMode);
}

// The result points at a child of userList, so the caller must keep the tree alive while using it.
// User elements without a name are passed over.
XoConfigNode* findUser(XoConfigNode* userList, const XoString& user) {
    if (!userList || user.isEmpty()) return nullptr;
    for (XoConfigNode* entry : userList->getChildren(XoString(u"User"))) {
        XoString name = entry->getAttribute(XoString(u"name"));
        if (!name.isEmpty() && name == user) return entry;
    }
    return nullptr;
}

bool isServerUser(const XoString& serverFolder, const XoString& user) {
    XoString path;
    // False also covers a path that cannot be built and a file that cannot be loaded.
    if (!xoJoinPath(serverFolder, XoString(u"Users.xml"), path, false, false)) return false;
    XoConfigNodePtr root = loadFile(path);
    return root && findUser(getConfigChild(root, XoString(u"UserList")).get(), user) != nullptr;
}

bool storePassword(XoConfigNode& element, const XoString& password) {
    XoString stored, form;
    // A reference has to stay readable: hashing "${PW}" would hash those five characters, and the
    // symbol could no longer be replaced.
    if (isSymbolReference(password)) {
        stored = password;
        form = u"false";
    } else {
        std::string hashed = mavpassword::hash(password.toUtf8().c_str());
        if (hashed.empty()) return false;
        stored = XoString(hashed.c_str());
        form = mavpassword::kPbkdf2Form;
    }
    // The value goes in before the attribute, so a refused value leaves the old encrypt mark in
    // place.
    if (!element.setValue(stored)) return false;
    element.setAttribute(XoString(u"encrypt"), form);
    return true;
}

} // namespace mavaccounts
