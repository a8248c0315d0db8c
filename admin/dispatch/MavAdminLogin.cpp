// Administrator login: the login name, the server configuration, the virtual host and
// the account files (operations of MavAdminAdaptor).

#include "admin/dispatch/MavAdminAdaptor.h"
#include "admin/dispatch/XoAdminInfo.h"
#include "admin/processes/MavAdminIpcProtocol.h"
#include "admin/processes/MavHostFolders.h"
#include "admin/root/IAdminServer.h"
#include "config/XoConfigFileLoad.h"
#include "config/XoConfigNode.h"
#include "core/XoAssert.h"
#include "core/XoDataArray.h"
#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "core/XoUrlCodec.h"
#include "net/XoSocketAddress.h"
#include "platform/PlDirectory.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoFileUtils.h"
#include "runtime/XoGlobals.h"

#include <string>
#include <vector>

namespace {

constexpr const char16_t* kDefaultService = u"ZYM";

// A single folder name: not empty, no separator, not "." or "..".
bool isFolderName(const XoString& name) {
    // The adaptor and host names come from login text and requests and are joined to the
    // configuration folder. Without this check a name such as "../x" would lead to a file outside
    // that folder.
    return !name.isEmpty() && name.find(u'/') < 0 && name.find(u'\\') < 0 &&
           !(name == XoString(u"..")) && !(name == XoString(u"."));
}

// The sub-folders of a folder in listing order.
std::vector<XoString> listFolders(const XoString& folder) {
    std::vector<XoString> out;
    std::vector<PlDirectoryEntry> entries;
    int error = 0;
    // A folder that cannot be listed gives the same empty result as one without sub-folders.
    if (!plListDirectory(folder.toUtf8().c_str(), entries, error)) return out;
    for (const PlDirectoryEntry& e : entries)
        if (e.isDirectory && e.name != "." && e.name != "..") out.emplace_back(e.name.c_str());
    return out;
}

// A file that is there but cannot be used counts as absent, and is reported.
XoConfigNodePtr loadFile(const XoString& path) {
    return xoLoadConfigFile(path, false);
}

// The server administrators' Users.xml: missing, unreadable or malformed, it counts as
// absent and nobody can log in as a server administrator, which is reported.
XoConfigNodePtr loadServerUsers(const XoString& folder) {
    XoConfigLoadReport report;
    report.category = zym::msgcat::kAdministration;
    report.id = zym::msg::kServerAccountsUnusable;
    report.missingIsError = true;
    return xoLoadConfigFile(xoFolderChild(folder, XoString(u"Users.xml")), false, report);
}

XoString textOf(const XoConfigNode* node) {
    XoString text;
    if (node) readNodeString(node, text);
    return text;
}

// The first User of the file's UserList whose name equals user; null when none (or no
// UserList). userList reports whether the list was there.
XoConfigNode* findUser(const XoConfigNodePtr& root, const XoString& user, bool* userList) {
    // The returned entry is a plain pointer into the tree, so the caller must keep root for as
    // long as it uses the entry.
    XoConfigNodePtr list = getConfigChild(root, XoString(u"UserList"));
    if (userList) *userList = bool(list);
    // An empty user never matches, and entries without a name are skipped below, so a login
    // without a user name cannot land on a nameless entry.
    if (!list || user.isEmpty()) return nullptr;
    for (XoConfigNode* entry : list->getChildren(XoString(u"User"))) {
        XoString name = entry->getAttribute(XoString(u"name"));
        if (!name.isEmpty() && name == user) return entry;
    }
    return nullptr;
}

} // namespace

// Accepts "user", "adaptor/user" and "service:adaptor/user". For example "S1:edge/bob" gives
// service S1, adaptor edge and user bob, while "/bob" keeps both defaults. All three outputs are
// set to defaults first, so each early return leaves them complete.
void MavAdminAdaptor::parseAdminName(const XoString& text, XoString& service, XoString& adaptor,
                                     XoString& user) {
    IAdminServer* server = IAdminServer::instance();
    service = server ? server->getMediaServerServiceName() : XoString();
    if (service.isEmpty()) service = kDefaultService;
    adaptor = kXoDefaultRootName;
    user = text;
    // The first slash divides the text, so a later one stays in the user name: "a/b/c" gives
    // adaptor a and user "b/c".
    int slash = text.find(u'/');
    if (slash < 0) return;
    user = text.substr(slash + 1);
    XoString before = text.left(slash);
    before.trim();
    if (before.isEmpty()) return;
    adaptor = before;
    int colon = before.find(u':');
    if (colon >= 0) {
        // The part after the colon may be empty, as in "S1:/bob". The adaptor is then empty as
        // well, and loadAdmin refuses it unless the virtual host lookup has supplied another one.
        adaptor = before.substr(colon + 1);
        XoString named = before.left(colon);
        named.trim();
        if (!named.isEmpty()) service = named;
    }
}

void MavAdminAdaptor::setServerConfigPath(const XoString& path) {
    XoMutexGuard g(lock);
    serverConfigPath = path;
}

// A path set through setServerConfigPath wins over the one in the root's configuration. The result
// is empty when neither is there, which loadServerConfig treats as a failure.
XoString MavAdminAdaptor::getServerConfigPath() {
    {
        // The inner scope releases the lock before the root is asked for its configuration.
        XoMutexGuard g(lock);
        if (!serverConfigPath.isEmpty()) return serverConfigPath;
    }
    MavRoot* r = dynamic_cast<MavRoot*>(getRoot());
    return r ? r->getConfig().getServerPath() : XoString();
}

// On success tree holds the merged configuration and folder the directory of the server file. The
// error text is filled only when the file is missing or cannot be loaded; the other failures
// return false and leave it as it was. The outputs count only when the result is true, since
// folder is already written before the load.
bool MavAdminAdaptor::loadServerConfig(XoConfigNodePtr& tree, XoString& folder, XoString& error) {
    XoString path = getServerConfigPath();
    if (path.isEmpty()) {
        XO_CHECK(!path.isEmpty());
        return false;
    }
    if (!xoIsRegularFile(path)) {
        XO_CHECK(false);
        xoLogMessage(
            ErrorMessage(zym::msgcat::kAdministration, zym::msg::kConfigFileMissing, path));
        error = DiagnosticMessage(1, 0, zym::msg::kConfigFileMissing, path).getText();
        return false;
    }
    // The folder is everything before the last slash: "conf/Server.xml" gives "conf". A bare file
    // name has no folder to search for Admin.xml and the account files, so it is refused.
    int slash = path.rfind(u'/');
    if (slash < 0) {
        XO_CHECK(slash >= 0);
        return false;
    }
    folder = path.left(slash);
    tree = xoLoadConfigFile(path, true);
    if (!tree) {
        xoLogMessage(
            ErrorMessage(zym::msgcat::kAdministration, zym::msg::kConfigFileLoadFailed, path));
        error = DiagnosticMessage(1, 0, zym::msg::kConfigFileLoadFailed, path).getText();
        return false;
    }
    // Admin.xml is optional. When it is absent, or the merge yields nothing, the server tree is
    // used as loaded.
    XoConfigNodePtr admin = loadFile(xoFolderChild(folder, XoString(u"Admin.xml")));
    if (admin) {
        XoConfigNodePtr merged = XoConfigNode::merge(tree, admin, true);
        if (merged) tree = merged;
    }
    return true;
}

bool MavAdminAdaptor::findVHost(const XoString& folder, const XoString& name, XoString& adaptor,
                                XoString& vhost) {
    // Folder names before aliases; an alias that another host holds first is ignored.
    return mavhosts::resolveName(folder, name, adaptor, vhost);
}

// Succeeds only if the file loads, lists the user and the password matches; admin is changed only
// after that. An early false for a missing file or user spends no hashing time, so the caller has
// to make up for it with padFailure.
bool MavAdminAdaptor::checkUsersFile(XoAdminInfo& admin, const XoString& path, bool http,
                                     MavPasswordCheck* check) {
    // A local checker stands in when none is passed, so the rest of the method needs no null
    // checks.
    MavPasswordCheck plain;
    if (!check) check = &plain;
    const XoString& folder = admin.getConfigFolder();
    // The server's own Users.xml is recognised by its path and loaded with the stricter report,
    // where even a missing file is an error. A virtual host may do without such a file.
    XoConfigNodePtr root =
        !folder.isEmpty() && path == xoFolderChild(folder, XoString(u"Users.xml"))
            ? loadServerUsers(folder)
            : loadFile(path);
    if (!root) return false;
    XoConfigNode* entry = findUser(root, admin.getUser(), nullptr);
    if (!entry) return false;
    XoConfigNodePtr password = getConfigChild(entry, XoString(u"Password"));
    // An account without a Password element is compared with an empty stored text and an empty
    // encrypt attribute; the decision is left to verify.
    std::string stored = password ? textOf(password.get()).toUtf8().c_str() : std::string();
    XoString encrypt = password ? password->getAttribute(XoString(u"encrypt")) : XoString();
    // The round count is read from the stored text alone, so the limit can be applied before any
    // hashing starts.
    const uint64_t rounds = mavpassword::storedRounds(stored, encrypt);
    if (rounds > mavpassword::kMaxIterations) {
        // Refused without hashing: a hash that asks for more would make every failed
        // login of the account cost more than the service ever spends on one.
        DiagnosticLogger::getLogger()->log(
            WarningMessage(zym::msgcat::kAdministration, zym::msg::kPasswordRoundsRefused,
                           admin.getUser(), path, XoString::fromInt64(static_cast<int64_t>(rounds)),
                           XoString::fromInt64(static_cast<int64_t>(mavpassword::kMaxIterations))),
            1);
        // Charges this refusal like an ordinary failed comparison, so that its timing does not set
        // the account apart.
        check->spend();
        return false;
    }
    if (!check->verify(path, admin.getUser(), stored, encrypt,
                       admin.getPassword().toUtf8().c_str()))
        return false;
    admin.addresses().configure(XoConfigNodePtr(entry));
    if (http) {
        // The HTTP permissions come from the same file that confirmed the password, so a host's
        // administrator is bound by the host's file and a server administrator by the server's.
        XoConfigNodePtr commands = getConfigChild(getConfigChild(root, XoString(u"AdminServer")),
                                                  XoString(u"HTTPCommands"));
        if (commands) {
            XoString enable;
            readConfigString(getConfigChild(commands, XoString(u"Enable")), enable);
            // Anything but "true" turns HTTP off, including a missing Enable element, which leaves
            // the text empty.
            admin.setHttpEnabled(enable.equalsIgnoreCase(u"true"));
            admin.methods().configure(commands);
        }
    }
    return true;
}

// Looks in the virtual host's account file first and in the server's second. A name that both
// accept is therefore logged in with the narrower scope of the host. The result is null on every
// ordinary failure, and a disabled host raises VHostDisabled.
XoAdminInfoPtr MavAdminAdaptor::loadAdmin(const XoString& folder, const XoString& service,
                                          const XoString& adaptorName, const XoString& vhost,
                                          const XoString& user, const XoString& password, bool http,
                                          MavPasswordCheck* check) {
    MavPasswordCheck plain;
    if (!check) check = &plain;
    XoAdminInfoPtr admin(new XoAdminInfo(user, password, folder, service, adaptorName, vhost));
    // Every failure costs the same: one derivation even when no stored password was
    // compared (no such folder, no such user).
    if (!isFolderName(adaptorName) || !isFolderName(vhost)) {
        check->padFailure();
        return XoAdminInfoPtr();
    }
    XoString adaptorFolder = xoFolderChild(folder, adaptorName);
    // The adaptor's folder must exist even for a server administrator, because the server's
    // account file is read only further down.
    if (!xoIsDirectory(adaptorFolder)) {
        check->padFailure();
        return XoAdminInfoPtr();
    }
    XoString vhostFolder = xoFolderChild(adaptorFolder, vhost);
    // The marker file is looked for before any password is compared, so a disabled host turns away
    // server administrators as well.
    if (xoFileExists(xoFolderChild(vhostFolder, XoString(u"Vhost.xml.disabled"))))
        throw VHostDisabled();
    if (checkUsersFile(*admin, xoFolderChild(vhostFolder, XoString(u"Users.xml")), http, check)) {
        admin->setAuthenticated(true);
        admin->setVHostScope(vhost);
        return admin;
    }
    if (checkUsersFile(*admin, xoFolderChild(folder, XoString(u"Users.xml")), http, check)) {
        admin->setAuthenticated(true);
        // The empty scope marks a login that is not tied to a single virtual host.
        admin->setVHostScope(XoString());
        return admin;
    }
    check->padFailure();
    return XoAdminInfoPtr();
}

// Runs the login without the credential memo and lets VHostDisabled pass to the caller; checkLogin
// catches it and reports a flag instead.
XoAdminInfoPtr MavAdminAdaptor::loginAdmin(const XoString& folder, const XoString& loginText,
                                           const XoString& password, const XoString& vhostName,
                                           bool http, MavPasswordCheck* check) {
    XoString service, adaptorName, user;
    parseAdminName(loginText, service, adaptorName, user);
    XoString foundAdaptor, vhost;
    // A virtual host that is found also decides the adaptor, overriding the one typed in the login
    // text. Otherwise the typed adaptor stays and is combined with the default host name.
    if (findVHost(folder, vhostName, foundAdaptor, vhost))
        adaptorName = foundAdaptor;
    else
        vhost = kXoDefaultVHostName;
    return loadAdmin(folder, service, adaptorName, vhost, user, password, http, check);
}

MavAdminAdaptor::Login MavAdminAdaptor::checkLogin(const XoString& folder,
                                                   const XoString& loginText,
                                                   const XoString& password,
                                                   const XoString& vhostName, bool http) {
    Login login;
    XoString service, adaptorName;
    parseAdminName(loginText, service, adaptorName, login.user);
    XoString foundAdaptor, vhost;
    if (findVHost(folder, vhostName, foundAdaptor, vhost))
        adaptorName = foundAdaptor;
    else
        vhost = kXoDefaultVHostName;
    // Taken before the files are read: a change while they are read is seen later.
    login.stamp = MavAccountStamp::take(folder, adaptorName, vhost);
    // The key is made from the login text, host name and password as they were typed, so a changed
    // password never meets the outcome of the old one.
    const MavCredentialMemo::Digest key = credentialMemo.loginKey(loginText, vhostName, password);
    MavCredentialMemo::Outcomes remembered;
    (void)credentialMemo.recall(key, remembered);
    // The checker gets the remembered outcomes to start from, and getDerivations tells afterwards
    // how many hash derivations this login really took.
    MavPasswordCheck check(&credentialMemo, std::move(remembered));
    try {
        login.admin =
            loadAdmin(folder, service, adaptorName, vhost, login.user, password, http, &check);
    } catch (const VHostDisabled&) {
        // The admin pointer stays null here, so a disabled host also takes the forget branch
        // below.
        login.disabled = true;
    }
    login.derivations = check.getDerivations();
    // Only a successful login is remembered, together with the stamp taken before the files were
    // read. Any failure removes the entry, so outcomes kept from an earlier success do not outlive
    // it.
    if (login.admin)
        credentialMemo.remember(key, login.stamp, check.getOutcomes());
    else
        credentialMemo.forget(key);
    return login;
}

// Only looks the user up; no password is checked. The authenticated mark on the returned record
// therefore says that the account exists, not that anybody has logged in. The password in the
// record is empty.
XoAdminInfoPtr MavAdminAdaptor::findAdminRecord(const XoString& folder, const XoString& vhost,
                                                const XoString& user, const XoString& adaptorName) {
    // An empty host name selects the server administrators; the record then carries neither
    // adaptor nor host.
    if (vhost.isEmpty()) {
        if (!findUser(loadServerUsers(folder), user, nullptr)) return XoAdminInfoPtr();
        XoAdminInfoPtr record(
            new XoAdminInfo(user, XoString(), folder, XoString(), XoString(), XoString()));
        record->setAuthenticated(true);
        return record;
    }
    // An unusable name is answered like an unknown user, with a null record.
    if (!isFolderName(adaptorName) || !isFolderName(vhost)) return XoAdminInfoPtr();
    XoString path = xoFolderChild(xoFolderChild(xoFolderChild(folder, adaptorName), vhost),
                                  XoString(u"Users.xml"));
    if (!findUser(loadFile(path), user, nullptr)) return XoAdminInfoPtr();
    XoAdminInfoPtr record(
        new XoAdminInfo(user, XoString(), folder, XoString(), adaptorName, vhost));
    record->setAuthenticated(true);
    record->setVHostScope(vhost);
    return record;
}

// False means that there is no usable user list, whereas a list without users gives true and adds
// nothing. Names are added behind whatever the vector already holds.
bool MavAdminAdaptor::listServerAdmins(const XoString& folder, std::vector<XoUtf8String>& names) {
    XoConfigNodePtr list = getConfigChild(loadServerUsers(folder), XoString(u"UserList"));
    if (!list) return false;
    for (XoConfigNode* entry : list->getChildren(XoString(u"User")))
        names.emplace_back(entry->getAttribute(XoString(u"name")));
    return true;
}

// A bad or unknown adaptor name gives true and leaves out untouched. False comes only from a
// loaded Users.xml without a UserList; hosts handled before it have then already been added to
// out.
bool MavAdminAdaptor::listVHostAdmins(const XoString& folder, const XoString& adaptorName,
                                      XoDataArray& out) {
    if (!isFolderName(adaptorName)) return true;
    XoString adaptorFolder = xoFolderChild(folder, adaptorName);
    if (!xoIsDirectory(adaptorFolder)) return true;
    for (const XoString& v : listFolders(adaptorFolder)) {
        XoConfigNodePtr root =
            loadFile(xoFolderChild(xoFolderChild(adaptorFolder, v), XoString(u"Users.xml")));
        // A host without a usable account file is left out of the result and does not stop the
        // listing.
        if (!root) continue;
        XoConfigNodePtr list = getConfigChild(root, XoString(u"UserList"));
        if (!list) return false;
        XoDataArray* names = new XoDataArray(10);
        // The list is handed to out before it is filled. The appends below go through the same
        // pointer and rely on the value holding that very array.
        out.append(XoUtf8String(v).c_str(), XoAmfValue(names, XoAmfValue::kObject));
        int index = 0;
        for (XoConfigNode* entry : list->getChildren(XoString(u"User"))) {
            std::string key = std::to_string(index++);
            names->append(key.c_str(), XoAmfValue(entry->getAttribute(XoString(u"name"))));
        }
    }
    return true;
}

// A _mav_vhost parameter in the query wins over the host in the URL. The query
// "?a=1&_mav_vhost=v2&b=3" gives v2; without the parameter, or with an empty value, an authority
// of "h1:1935" gives h1.
XoString MavAdminAdaptor::vhostFromTcUrl(const XoString& tcUrl) {
    XoString url = tcUrl;
    // Decoding comes first, so an escaped question mark or ampersand separates parts just like a
    // plain one.
    xoUrlDecode(url);
    XoString query;
    int question = url.find(u'?');
    if (question >= 0) {
        // Only the text from the question mark on is searched, so the same words in the path have
        // no effect.
        XoString rest = url.substr(question);
        constexpr const char16_t* kKey = u"_mav_vhost=";
        int at = rest.find(kKey);
        if (at >= 0) {
            query = rest.substr(at + static_cast<int>(std::char_traits<char16_t>::length(kKey)));
            int amp = query.find(u'&');
            if (amp >= 0) query = query.left(amp);
        }
    }
    if (!query.isEmpty()) return query;
    int scheme = url.find(u"://");
    // Text without a scheme has no authority to read, so the local host name is used.
    if (scheme < 0) return XoString(u"localhost");
    XoString authority = url.substr(scheme + 3);
    int slash = authority.find(u'/');
    if (slash >= 0) authority = authority.left(slash);
    // Needed when the query follows the host without a slash, as in "h1?x=1".
    int q = authority.find(u'?');
    if (q >= 0) authority = authority.left(q);
    XoString host, port;
    // If the split fails and yields no host, the whole authority is taken as the host name; a host
    // that was found is kept even when the split reports failure.
    if (!splitHostPort(authority, host, port) && host.isEmpty()) host = authority;
    return host;
}

MavAdminVHostMgr* MavAdminAdaptor::getVHostMgr() {
    // An atomic read, so callers need not hold the adaptor's lock.
    return vhostMgr.load();
}
