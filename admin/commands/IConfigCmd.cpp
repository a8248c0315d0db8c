/*
 * Reads and changes elements of the XML configuration files for four administration commands. Each
 * handler checks its arguments, takes the file lock, turns the key or scope into one file, and
 * walks from that file's root to the wanted node. The readers answer that node as text; the
 * writers change the tree in memory, judge the changed tree against snapshots taken earlier, and
 * only then save it. The rights checks rely on the session that readSession stores, and report a
 * refusal by throwing, which the handlers turn into an access-denied answer.
 */
#include "admin/commands/IConfigCmd.h"

#include "admin/commands/ClearProxyCache.h"
#include "admin/commands/IVHostCmdHandler.h"
#include "admin/commands/MavAccountFile.h"
#include "admin/processes/MavHostFolders.h"
#include "admin/processes/MavScopeTree.h"
#include "config/XoConfigSymbols.h"
#include "core/XoAmfValue.h"
#include "core/XoAssert.h"
#include "core/XoCommand.h"
#include "core/XoMessageIds.h"
#include "core/XoTextUtils.h"
#include "runtime/XoFileUtils.h"

#include <mutex>
#include <string>

namespace {

// The two notices go out with failures of the older command pair; access denials and values that
// setConfig rejects are answered without them.
constexpr const char* kGetNotice = "This API is deprecated; use getConfig2.";
constexpr const char* kSetNotice = "This API is deprecated; use setConfig2.";

// A key deeper than this names no element worth creating.
constexpr size_t kMaxKeyElements = 64;

// The configuration commands read, change and write whole files: one at a time.
std::mutex& fileLock() {
    // A local static is built on first use, safely even when threads race. The writers hold the
    // lock from load to save; otherwise two of them could load the same file and the later save
    // would drop the earlier change.
    static std::mutex m;
    return m;
}

// Whether text begins with prefix; rest receives what follows it.
bool startsWith(const XoString& text, const char16_t* prefix, bool ignoreCase, XoString& rest) {
    // The match may leave rest empty: "Adaptor:alpha" gives "alpha", but "Adaptor:" also succeeds,
    // so callers test for an empty name themselves. On false, rest is untouched.
    const XoString p(prefix);
    if (text.length() < p.length()) return false;
    const XoString head = text.left(p.length());
    if (ignoreCase ? !head.equalsIgnoreCase(p) : !(head == p)) return false;
    rest = text.substr(p.length());
    return true;
}

// An empty result can mean an empty string or a wrong type, so callers must look at isString and
// not at the text.
XoString stringArg(const XoCommand& request, int index, bool& isString) {
    const XoAmfValue& v = request.getArg(index);
    isString = v.getType() == XoAmfValue::kString;
    if (!isString || !v.getString()) return XoString();
    return XoString(v.getString(), v.getStringLength());
}

// An exact comparison is enough for paths from the resolvers, which append the leaf name from
// their own literals: the scope "users" still ends in Users.xml.
bool isAccountFile(const XoString& path) {
    return xoLeafName(path) == XoString(u"Users.xml");
}

// Changes the tree it is given, so it must run on a copy and not on a tree that may be saved.
void emptyPasswords(XoConfigNode* node) {
    if (node->getName().equalsIgnoreCase(u"Password")) {
        node->setValue(XoString());
        return;
    }
    for (XoConfigNode* child : node->getAllChildren())
        emptyPasswords(child);
}

// Levels below node: 0 for a leaf.
int32_t heightOf(const XoConfigNode* node) {
    // For <a><b><c/></b></a> the leaf c gives 0, b gives 1 and a gives 2. applyValue uses this to
    // see how deep an added element would reach.
    int32_t h = 0;
    for (const XoConfigNode* child : node->getAllChildren()) {
        int32_t c = heightOf(child) + 1;
        if (c > h) h = c;
    }
    return h;
}

// Whether folder lies strictly inside outer (both resolved, links followed).
bool isStrictlyInside(const XoString& folder, const XoString& outer) {
    // Two folders that hold each other are the same folder, so the second test rules out equality.
    return mavhosts::holds(outer, folder) && !mavhosts::holds(folder, outer);
}

} // namespace

IConfigCmd::IConfigCmd(const XoMessagePtr& request, const IClientSessionPtr& session,
                       const MavAdminVHostPtr& vhost_)
    : IAdminCmdHandler(request, session), vhost(vhost_) {}

IConfigCmd::~IConfigCmd() = default;

// Must run before the rights checks, which read admin. When it fails, the handlers return false
// without sending an answer.
bool IConfigCmd::readSession() {
    admin = getAdminInfo();
    return bool(admin);
}

XoString IConfigCmd::configFolder() const {
    return admin ? admin->getConfigFolder() : XoString();
}

// The exception ends the resolving at once; processRequest catches it, so a lack of rights stays
// distinct from a null result, which means a plain failure.
void IConfigCmd::requireServerAdmin() const {
    if (!isServerAdmin()) throw XoInvalidAdminPriv();
}

// Passing this does not open the adaptor's own file to a virtual-host administrator; the resolvers
// call requireServerAdmin for that as well.
void IConfigCmd::checkAdaptor(const XoString& adaptor) const {
    if (isServerAdmin()) return;
    if (!admin || !adaptor.equalsIgnoreCase(admin->getAdaptor())) throw XoInvalidAdminPriv();
}

// Compares the host name alone. Hosts of two adaptors may share a name, so checkAdaptor has to
// come first, as it does in both resolvers.
void IConfigCmd::checkVHost(const XoString& name) const {
    if (isServerAdmin()) return;
    if (!admin || !name.equalsIgnoreCase(admin->getVHost())) throw XoInvalidAdminPriv();
}

// Adaptor, host and application names from a request become path parts through this function, so a
// name that is not plain ends the resolving before any file is opened.
bool IConfigCmd::joinName(const XoString& folder, const XoString& name, XoString& path) {
    if (folder.isEmpty() || !mavIsPlainName(name)) return false;
    return xoJoinPath(folder, name, path, false, false);
}

std::vector<XoString> IConfigCmd::splitKey(const XoString& key) {
    std::vector<XoString> out;
    xoSplitToVector(key, out, u'/', false);
    return out;
}

bool IConfigCmd::isInsideServerTree(const XoString& folder, const XoString& confFolder) {
    if (!xoIsDirectory(folder)) return false;
    if (isStrictlyInside(folder, confFolder)) return true;
    XoString serverRoot;
    // When ROOT is undefined or empty, only the configuration folder counts. The root folder
    // itself is not inside, since the test is strict.
    return XoConfigSymbols::find(XoString(u"ROOT"), serverRoot) && !serverRoot.isEmpty() &&
           isStrictlyInside(folder, serverRoot);
}

bool IConfigCmd::isHostFile(const XoString& path) {
    const XoString leaf = xoLeafName(path);
    return leaf == XoString(u"Vhost.xml") || leaf == XoString(u"Vhost.xml.disabled");
}

// A snapshot of the settings that checkHostFile compares. Because applyValue edits the tree in
// place, the earlier state has to be taken before it runs.
IConfigCmd::HostSettings IConfigCmd::hostSettingsOf(XoConfigNode* root) {
    HostSettings out;
    if (!root) return out;
    const XoConfigNodePtr tree(root);
    readConfigString(getConfigChild(tree, XoString(u"AppsDir")), out.appsDir);
    out.cacheFolder = mavproxy::cacheFolderOf(tree, mavctl::getServices().exeDir);
    out.aliases = mavhosts::aliasesOf(tree);
    return out;
}

// Judges the tree after the change and before the save. Only differences from the earlier settings
// count, so a setting the host already had does not block an unrelated edit. For a server
// administrator the two folder tests are skipped, but the alias ownership test still applies.
IConfigCmd::HostCheck IConfigCmd::checkHostFile(XoConfigNode* root, const HostSettings& before,
                                                const XoString& path) const {
    if (!isHostFile(path)) return HostCheck::kAllowed;
    const HostSettings after = hostSettingsOf(root);
    const XoString hostFolder = xoDirName(path);
    const bool server = isServerAdmin();

    // Application folders: a virtual-host administrator's stay inside his host's folder.
    if (!server && !(after.appsDir == before.appsDir)) {
        std::vector<XoString> pieces;
        xoSplitToVector(after.appsDir, pieces, u';', false);
        // One piece outside the host's folder denies the whole change. Blank pieces are passed
        // over, so clearing the list is allowed.
        for (XoString piece : pieces) {
            piece.trim();
            xoNormalizeSeparators(piece);
            if (!piece.isEmpty() && !mavhosts::holds(hostFolder, piece)) return HostCheck::kDenied;
        }
    }
    // The proxy cache, which clearProxyCache empties: only inside the one he had.
    if (!server && !(after.cacheFolder == before.cacheFolder) &&
        !mavhosts::holds(before.cacheFolder, after.cacheFolder))
        return HostCheck::kDenied;

    // Aliases: none that another host has; from a virtual-host administrator, none of the
    // names under which this machine reaches the default host, and only ASCII host names.
    std::vector<XoString> added;
    // Collects only new names, ignoring case: with "A" and "b" before and "a" and "c" after, just
    // "c" is tested. Removing aliases therefore needs no further check.
    for (const XoString& alias : after.aliases) {
        bool known = false;
        for (const XoString& old : before.aliases)
            if (old.equalsIgnoreCase(alias)) known = true;
        if (!known) added.push_back(alias);
    }
    if (added.empty()) return HostCheck::kAllowed;
    // The names come from the path: for alpha/one/Vhost.xml under the configuration folder the
    // host is "one" and the adaptor "alpha".
    const XoString vhostName = xoLeafName(hostFolder);
    const XoString adaptorName = xoLeafName(xoDirName(hostFolder));
    const std::vector<mavhosts::Host> hosts = mavhosts::listHosts(configFolder());
    for (const XoString& alias : added) {
        mavhosts::Host owner;
        // The same clash has two outcomes: the handlers answer kRefused as a failure and kDenied
        // as an access denial.
        if (mavhosts::findNameOwner(hosts, alias, adaptorName, vhostName, owner))
            return server ? HostCheck::kRefused : HostCheck::kDenied;
        if (!server && mavhosts::isReservedAlias(alias)) return HostCheck::kDenied;
    }
    return HostCheck::kAllowed;
}

// Maps each user name to its stored XML, so that comparing two such maps shows which accounts were
// added or altered. The map is empty for other files, which turns serverNameTaken into a no-op for
// them.
IConfigCmd::AccountUsers IConfigCmd::accountUsersOf(XoConfigNode* root,
                                                    const XoString& path) const {
    AccountUsers out;
    if (!root || !isAccountFile(path)) return out;
    // The server's own file names the server administrators themselves.
    const XoString folder = xoDirName(path);
    // Each folder holding the other means they are the same one.
    if (mavhosts::holds(folder, configFolder()) && mavhosts::holds(configFolder(), folder))
        return out;
    for (XoConfigNode* list : root->getChildren(XoString(u"UserList")))
        for (XoConfigNode* user : list->getChildren(XoString(u"User"))) {
            const XoString name = user->getAttribute(XoString(u"name"));
            // Entries with the same name are joined into one text, so a change in either of them
            // shows up. Users without a name are left out.
            if (!name.isEmpty()) out[name] += user->toStoredXml();
        }
    return out;
}

// Returns the first new or altered user whose name is also a server user, or an empty string.
// Accounts that are unchanged are skipped, so an existing clash does not stop edits to other
// users, but altering the clashing account itself is refused.
XoString IConfigCmd::serverNameTaken(XoConfigNode* root, const AccountUsers& before,
                                     const XoString& path) {
    for (const auto& [name, stored] : accountUsersOf(root, path)) {
        auto known = before.find(name);
        if (known != before.end() && known->second == stored) continue;
        if (mavaccounts::isServerUser(getServerFolder(), name)) return name;
    }
    return XoString();
}

// Looks the application up in the folders that AppsDir of the host's Vhost.xml lists, in their
// order, and takes the first that has it. With "/a;/b" and the application only below /b, out
// becomes its folder there. On false, out is untouched.
bool IConfigCmd::findApplicationDir(const XoString& adaptor, const XoString& vhostName,
                                    const XoString& application, XoString& out) {
    if (!admin) return false;
    XoString adaptorDir, vhostDir, file;
    if (!joinName(configFolder(), adaptor, adaptorDir) ||
        !joinName(adaptorDir, vhostName, vhostDir) ||
        !joinName(vhostDir, XoString(u"Vhost.xml"), file) || !mavIsPlainName(application))
        return false;
    XoConfigNodePtr tree = XoConfigNode::load(file, true);
    if (!tree) return false;
    XoString list;
    readConfigString(getConfigChild(tree, XoString(u"AppsDir")), list);
    std::vector<XoString> pieces;
    xoSplitToVector(list, pieces, u';', false);
    std::vector<mavhosts::Host> hosts;
    // Only the conflict test for a virtual-host administrator needs the hosts, so the listing is
    // skipped for others.
    if (!isServerAdmin() && !pieces.empty()) hosts = mavhosts::listHosts(configFolder());
    for (XoString piece : pieces) {
        piece.trim();
        xoNormalizeSeparators(piece);
        // A listed folder that does not exist is passed over, not treated as an error; a later
        // piece may still match.
        if (piece.isEmpty() || !xoIsDirectory(piece)) continue;
        XoString candidate;
        if (!joinName(piece, application, candidate) || !xoIsDirectory(candidate)) continue;
        // A vhost's file may name any folder: for a virtual-host administrator only those
        // of the server's tree that the service itself takes as application folders.
        if (!isServerAdmin() &&
            (!isInsideServerTree(candidate, configFolder()) ||
             !mavhosts::appsDirConflict(piece, vhostDir, configFolder(), hosts).isEmpty()))
            continue;
        out = candidate;
        return true;
    }
    return false;
}

// The leading elements of the key choose the file and the rest is handed back for walk.
// "Adaptor:alpha/VirtualHost:one/Application/Foo" opens alpha/one/Application.xml and leaves
// "Foo". The prefixes are case-sensitive here, unlike in resolveScope. Null means no such file or
// a bad key; missing rights throw. A null result may come with path already filled in.
XoConfigNodePtr IConfigCmd::resolveKey(const XoString& key, const XoString& scope,
                                       std::vector<XoString>& remaining, XoString& path) {
    remaining.clear();
    path.clear();
    if (!readSession()) return XoConfigNodePtr();
    const XoString conf = configFolder();
    std::vector<XoString> elements = splitKey(key);

    // With this scope the whole key is a walk inside Server.xml, so no element is read as an
    // adaptor or host.
    if (scope == XoString(u"/")) {
        requireServerAdmin();
        if (!joinName(conf, XoString(u"Server.xml"), path)) return XoConfigNodePtr();
        remaining = std::move(elements);
        return XoConfigNode::load(path, true);
    }
    // The code below reads elements[0] without a further test and depends on this return.
    if (elements.empty()) {
        XO_CHECK(!elements.empty());
        return XoConfigNodePtr();
    }

    size_t next = 0;
    XoString adaptor;
    if (!startsWith(elements[next], u"Adaptor:", false, adaptor) || adaptor.isEmpty())
        return XoConfigNodePtr();
    ++next;
    checkAdaptor(adaptor);
    XoString adaptorDir;
    if (!joinName(conf, adaptor, adaptorDir)) return XoConfigNodePtr();

    XoString vhostName;
    // The size test must come first, as it keeps elements[next] in range for a key that ends after
    // the adaptor.
    if (next == elements.size() || !startsWith(elements[next], u"VirtualHost:", false, vhostName)) {
        // The adaptor's own file; the element (when any) starts the walk inside it.
        requireServerAdmin();
        if (!joinName(adaptorDir, XoString(u"Adaptor.xml"), path)) return XoConfigNodePtr();
    } else {
        ++next;
        // "VirtualHost:" without a name fails here and does not fall back to the adaptor's file.
        if (vhostName.isEmpty()) return XoConfigNodePtr();
        checkVHost(vhostName);
        XoString vhostDir;
        if (!joinName(adaptorDir, vhostName, vhostDir)) return XoConfigNodePtr();
        XoString application;
        // "Application" alone means the host's own Application.xml, while "Application:name" means
        // the file in that application's folder. Any other element is not consumed: it stays in
        // remaining and is looked up inside Vhost.xml.
        if (next < elements.size() && elements[next] == XoString(u"Application")) {
            ++next;
            if (!joinName(vhostDir, XoString(u"Application.xml"), path)) return XoConfigNodePtr();
        } else if (next < elements.size() &&
                   startsWith(elements[next], u"Application:", false, application)) {
            ++next;
            XoString appDir;
            if (application.isEmpty() ||
                !findApplicationDir(adaptor, vhostName, application, appDir) ||
                !joinName(appDir, XoString(u"Application.xml"), path))
                return XoConfigNodePtr();
        } else if (!joinName(vhostDir, XoString(u"Vhost.xml"), path)) {
            return XoConfigNodePtr();
        }
    }
    // When the key is used up this is empty, and walk then returns the root.
    remaining.assign(elements.begin() + static_cast<std::ptrdiff_t>(next), elements.end());
    return XoConfigNode::load(path, true);
}

// The scope chooses only the file; the element inside it comes from the separate key. Words are
// matched ignoring case, so "Adaptor:alpha/VHost:one" opens alpha/one/Vhost.xml. Missing rights
// throw, as in resolveKey.
XoConfigNodePtr IConfigCmd2::resolveScope(const XoString& scope, XoString& path) {
    path.clear();
    if (!readSession()) return XoConfigNodePtr();
    const XoString conf = configFolder();
    const std::vector<XoString> elements = splitKey(scope);

    // Sets path by reference, because the handlers need it later to recognise host and account
    // files and to save.
    auto load = [&path](const XoString& folder, const char16_t* leaf) {
        if (!joinName(folder, XoString(leaf), path)) return XoConfigNodePtr();
        return XoConfigNode::load(path, true);
    };
    if (elements.empty()) {
        requireServerAdmin();
        return load(conf, u"Server.xml");
    }
    const XoString& first = elements[0];
    if (first.equalsIgnoreCase(u"Users") || first.equalsIgnoreCase(u"Logger")) {
        // Tested before the rights, so a longer scope is a plain failure for everyone.
        if (elements.size() > 1) return XoConfigNodePtr();
        requireServerAdmin();
        return load(conf, first.equalsIgnoreCase(u"Users") ? u"Users.xml" : u"Logger.xml");
    }

    XoString adaptor;
    if (!startsWith(first, u"adaptor:", true, adaptor) || adaptor.isEmpty())
        return XoConfigNodePtr();
    checkAdaptor(adaptor);
    XoString adaptorDir;
    if (!joinName(conf, adaptor, adaptorDir)) return XoConfigNodePtr();
    if (elements.size() == 1) {
        // checkAdaptor has passed a virtual-host administrator for his own adaptor, but
        // Adaptor.xml itself takes a server administrator.
        requireServerAdmin();
        return load(adaptorDir, u"Adaptor.xml");
    }

    XoString vhostName;
    // Either spelling will do; the second is tried only when the first does not match, so
    // vhostName comes from the one that did.
    if ((!startsWith(elements[1], u"vhost:", true, vhostName) &&
         !startsWith(elements[1], u"virtualhost:", true, vhostName)) ||
        vhostName.isEmpty())
        return XoConfigNodePtr();
    checkVHost(vhostName);
    XoString vhostDir;
    if (!joinName(adaptorDir, vhostName, vhostDir)) return XoConfigNodePtr();
    if (elements.size() == 2) return load(vhostDir, u"Vhost.xml");

    const XoString& third = elements[2];
    const bool last = elements.size() == 3;
    XoString application;
    XoConfigNodePtr root;
    if (third.equalsIgnoreCase(u"app") || third.equalsIgnoreCase(u"application")) {
        root = load(vhostDir, u"Application.xml");
    } else if (startsWith(third, u"app:", true, application) ||
               startsWith(third, u"application:", true, application)) {
        XoString appDir;
        if (application.isEmpty() || !findApplicationDir(adaptor, vhostName, application, appDir))
            return XoConfigNodePtr();
        root = load(appDir, u"Application.xml");
    } else if (last && (third.equalsIgnoreCase(u"Users") || third.equalsIgnoreCase(u"Users.xml"))) {
        // A virtual-host administrator may reach his own host's accounts; answerText empties the
        // passwords on reading and serverNameTaken checks the names on writing.
        return load(vhostDir, u"Users.xml");
    } else {
        return XoConfigNodePtr();
    }
    if (!last) XO_CHECK(last);
    return root;
}

// Follows the elements down from root and returns a pointer the caller does not own, valid only
// while the tree lives. No elements gives root itself. With create set, missing elements are added
// on the way, and those already added stay in the tree when a later one fails, so a null result
// must not be followed by a save.
XoConfigNode* IConfigCmd::walk(XoConfigNode* root, const std::vector<XoString>& elements,
                               bool create) {
    // Tested before the loop, so a key of 65 elements fails without having created anything.
    if (elements.size() > kMaxKeyElements) return nullptr;
    XoConfigNode* node = root;
    for (const XoString& element : elements) {
        XoString name, value;
        splitConfigKey(element, name, value);
        if (name.isEmpty()) return nullptr;
        XoConfigNodePtr child = node->getChildByName(name, value, create);
        if (!child) return nullptr;
        node = child.get(); // the parent keeps it
    }
    return node;
}

// A node without children answers its raw value whatever stored says; one with children answers
// XML, in the stored form or not. For an account file, asking for a Password element directly
// gives an empty text.
XoString IConfigCmd::answerText(XoConfigNode* node, const XoString& path, bool stored) {
    auto text = [stored](const XoConfigNode* n) {
        if (!n->hasChildren()) return n->getRawValue();
        return stored ? n->toStoredXml() : n->toXml();
    };
    if (isAccountFile(path)) {
        // Stored passwords never leave the service: a copy with them emptied.
        XoConfigNodePtr copy(node->copy());
        emptyPasswords(copy.get());
        return text(copy.get());
    }
    return text(node);
}

// The value takes one of three forms: empty text clears or removes the node, one XML element
// becomes a new child, and other text replaces the node's value. The change is made in memory
// only; checking and saving are left to the caller.
IConfigCmd::Applied IConfigCmd::applyValue(XoConfigNode* node, const XoString& value,
                                           bool removeEmpty) {
    if (value.isEmpty()) {
        XoConfigNode* parent = node->getParent();
        // The root has no parent, so it can be neither removed nor emptied this way.
        if (!parent) return Applied::kRoot;
        if (removeEmpty) {
            // The parent may hold the last reference, so node must not be used after this; the
            // handlers go on with root and path only.
            parent->removeChild(node);
        } else {
            node->removeAllChildren();
            node->setValue(XoString());
        }
        return Applied::kDone;
    }
    // One XML element: appended below the node.
    if (XoConfigNodePtr element = XoConfigNode::parse(value)) {
        // The new element sits one level below node and its deepest leaf lies heightOf further
        // down. With node at depth 3 and an element of height 2, the leaf reaches 3 + 1 + 2 = 6,
        // which must be less than the limit.
        if (node->getDepth() + 1 + heightOf(element.get()) >= kXoConfigMaxDepth)
            return Applied::kRejected;
        return node->addChild(element.get()) ? Applied::kDone : Applied::kRejected;
    }
    // XML text (entities decoded, a CDATA section kept as one).
    XoString wrapped(u"<foo>");
    // The wrapper lets the XML parser read plain text: "a &amp; b" becomes "a & b". Text mixed
    // with elements, such as "x<b/>", parses too but has a child, and is refused below.
    wrapped += value;
    wrapped += u"</foo>";
    XoConfigNodePtr text = XoConfigNode::parse(wrapped);
    // Neither an element nor XML text (a bare "&" or "<"): refused.
    if (!text || text->hasChildren()) return Applied::kRejected;
    return node->setValue(text->getRawValue(), text->isCData()) ? Applied::kDone
                                                                : Applied::kRejected;
}

bool IConfigCmd::saveTree(const XoConfigNodePtr& root, const XoString& path) {
    return root->save(path);
}

// ---- getConfig / setConfig ----

GetConfig::GetConfig(const XoMessagePtr& request, const IClientSessionPtr& session,
                     const MavAdminVHostPtr& vhost)
    : IConfigCmd(request, session, vhost), notice(kGetNotice) {}

bool GetConfig::processRequest(const XoMessagePtr&) {
    if (!readSession()) return false;
    bool isString = false;
    const XoString key = stringArg(decoded, 0, isString);
    XoString scope;
    bool scopeString = true;
    if (decoded.getArgCount() > 1) scope = stringArg(decoded, 1, scopeString);
    // The second argument may be absent, but if present it must be exactly "/".
    if (!isString || !scopeString || (decoded.getArgCount() > 1 && !(scope == XoString(u"/")))) {
        sendFailure(notice);
        return false;
    }
    std::vector<XoString> remaining;
    XoString path;
    XoConfigNodePtr root;
    // Taken only after the argument checks, so malformed requests do not wait for other commands.
    // It is held until the return, so the answer is built and sent under it.
    std::lock_guard<std::mutex> g(fileLock());
    try {
        root = resolveKey(key, scope, remaining, path);
    } catch (const XoInvalidAdminPriv&) {
        sendAccessDenied();
        return false;
    }
    if (!root) {
        sendFailure(notice);
        return false;
    }
    // With create off, a missing element is a failure and reading adds nothing to the tree.
    XoConfigNode* node = walk(root.get(), remaining, false);
    if (!node) {
        sendFailure(notice);
        return false;
    }
    // A virtual-host administrator gets the texts as stored: never what a reference to a
    // symbol or to the service's environment gives.
    const XoString text = answerText(node, path, !isServerAdmin());
    sendSuccessValue(XoAmfValue(text));
    return true;
}

SetConfig::SetConfig(const XoMessagePtr& request, const IClientSessionPtr& session,
                     const MavAdminVHostPtr& vhost)
    : IConfigCmd(request, session, vhost), notice(kSetNotice) {}

bool SetConfig::processRequest(const XoMessagePtr&) {
    if (!readSession()) return false;
    bool keyString = false, valueString = false, scopeString = true;
    const XoString key = stringArg(decoded, 0, keyString);
    const XoString value = stringArg(decoded, 1, valueString);
    XoString scope;
    if (decoded.getArgCount() > 2) scope = stringArg(decoded, 2, scopeString);
    // Unlike getConfig, an empty key is refused here even with the "/" scope.
    if (!keyString || !valueString || key.isEmpty() || !scopeString ||
        (decoded.getArgCount() > 2 && !(scope == XoString(u"/")))) {
        sendFailure(notice);
        return false;
    }
    std::vector<XoString> remaining;
    XoString path;
    XoConfigNodePtr root;
    std::lock_guard<std::mutex> g(fileLock());
    try {
        root = resolveKey(key, scope, remaining, path);
    } catch (const XoInvalidAdminPriv&) {
        sendAccessDenied();
        return false;
    }
    if (!root) {
        sendFailure(notice);
        return false;
    }
    // Taken before walk, which may already add elements to the tree.
    const AccountUsers users = accountUsersOf(root.get(), path);
    XoConfigNode* node = walk(root.get(), remaining, true);
    if (!node) {
        sendFailure(notice);
        return false;
    }
    const HostSettings before = isHostFile(path) ? hostSettingsOf(root.get()) : HostSettings();
    // Here an empty value removes the element, whereas setConfig2 keeps it and empties it.
    switch (applyValue(node, value, true)) {
    case Applied::kRoot:
        sendFailure(notice);
        return false;
    case Applied::kRejected:
        sendFailure(nullptr);
        return false;
    case Applied::kDone:
        break;
    }
    // Both this test and checkHostFile need the changed tree and must come before saveTree; a
    // return from here on leaves the change unsaved.
    const XoString taken = serverNameTaken(root.get(), users, path);
    if (!taken.isEmpty()) {
        sendRefusal(zym::msg::kServerAdminExists, taken);
        return false;
    }
    switch (checkHostFile(root.get(), before, path)) {
    case HostCheck::kDenied:
        sendAccessDenied();
        return false;
    case HostCheck::kRefused:
        sendFailure(notice);
        return false;
    case HostCheck::kAllowed:
        break;
    }
    if (!saveTree(root, path)) {
        sendFailure(notice);
        return false;
    }
    sendSuccess();
    return true;
}

// ---- getConfig2 / setConfig2 ----

bool GetConfig2::processRequest(const XoMessagePtr&) {
    if (!readSession()) return false;
    bool keyString = false, scopeString = false;
    const XoString key = stringArg(decoded, 0, keyString);
    const XoString scope = stringArg(decoded, 1, scopeString);
    // The scope is required here, and failures carry no notice.
    if (!keyString || !scopeString) {
        sendFailure(nullptr);
        return false;
    }
    XoString path;
    XoConfigNodePtr root;
    std::lock_guard<std::mutex> g(fileLock());
    try {
        root = resolveScope(scope, path);
    } catch (const XoInvalidAdminPriv&) {
        sendAccessDenied();
        return false;
    }
    if (!root) {
        sendFailure(nullptr);
        return false;
    }
    // A key without elements selects the root, so the answer covers the whole file.
    XoConfigNode* node = walk(root.get(), splitKey(key), false);
    if (!node) {
        sendFailure(nullptr);
        return false;
    }
    // A virtual-host administrator gets the texts as stored: never what a reference to a
    // symbol or to the service's environment gives.
    const XoString text = answerText(node, path, !isServerAdmin());
    sendSuccessValue(XoAmfValue(text));
    return true;
}

bool SetConfig2::processRequest(const XoMessagePtr&) {
    if (!readSession()) return false;
    bool keyString = false, valueString = false, scopeString = false;
    const XoString key = stringArg(decoded, 0, keyString);
    const XoString value = stringArg(decoded, 1, valueString);
    const XoString scope = stringArg(decoded, 2, scopeString);
    if (!keyString || !valueString || !scopeString) {
        sendFailure(nullptr);
        return false;
    }
    XoString path;
    XoConfigNodePtr root;
    std::lock_guard<std::mutex> g(fileLock());
    try {
        root = resolveScope(scope, path);
    } catch (const XoInvalidAdminPriv&) {
        sendAccessDenied();
        return false;
    }
    if (!root) {
        sendFailure(nullptr);
        return false;
    }
    std::vector<XoString> elements = splitKey(key);
    // Names are trimmed before the lookup, so blanks around a "/" do not matter. A blank element
    // is refused before walk can create anything.
    for (XoString& element : elements) {
        element.trim();
        if (element.isEmpty()) {
            sendFailure(nullptr);
            return false;
        }
    }
    // Both snapshots come before walk and applyValue, which change this same tree.
    const HostSettings before = isHostFile(path) ? hostSettingsOf(root.get()) : HostSettings();
    const AccountUsers users = accountUsersOf(root.get(), path);
    XoConfigNode* node = walk(root.get(), elements, true);
    // Unlike setConfig, a missing node, the root and a rejected value all get the same answer.
    // With an empty key, an XML element can still be added below the root, but an empty value
    // fails.
    if (!node || applyValue(node, value, false) != Applied::kDone) {
        sendFailure(nullptr);
        return false;
    }
    const XoString taken = serverNameTaken(root.get(), users, path);
    if (!taken.isEmpty()) {
        sendRefusal(zym::msg::kServerAdminExists, taken);
        return false;
    }
    switch (checkHostFile(root.get(), before, path)) {
    case HostCheck::kDenied:
        sendAccessDenied();
        return false;
    case HostCheck::kRefused:
        sendFailure(nullptr);
        return false;
    case HostCheck::kAllowed:
        break;
    }
    // The last step that can fail; success is reported only once the file has been saved.
    if (!saveTree(root, path)) {
        sendFailure(nullptr);
        return false;
    }
    sendSuccess();
    return true;
}
