/*
 * Empties the proxy cache folders that Vhost.xml files name, after checking each folder against a
 * policy of allowed and protected places. A request is turned into a target and checked against
 * the administrator's rights; clearCaches then builds the policy and passes one Vhost.xml at a
 * time to clearVHostCache. That method reads the folder from the tree and hands it to
 * emptyCacheFolder, which compares paths as lists of components before anything is removed. The
 * policy must therefore be in place before the first file is handled.
 */
#include "admin/commands/ClearProxyCache.h"

#include "admin/commands/IVHostCmdHandler.h"
#include "admin/root/MavSettings.h"
#include "core/XoAssert.h"
#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "platform/PlDirectory.h"
#include "platform/PlProcess.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoFileUtils.h"

#include <cerrno>
#include <mutex>
#include <string>

namespace mavproxy {

namespace {

// Guards rootOverride, which getCacheRoot reads and setCacheRoot replaces.
std::mutex rootLock;
XoString rootOverride;

// The components of an absolute path ("\" counts as "/"; "." and empty ones dropped).
// False for a relative path or a ".." component.
bool splitAbsolute(const XoString& path, std::vector<std::string>& out) {
    out.clear();
    std::string text = path.toUtf8().c_str();
    for (char& c : text)
        if (c == '\\') c = '/';
    if (text.empty() || text[0] != '/') return false;
    size_t start = 1;
    // The bound includes text.size() so that a last component without a closing slash is handled
    // like the others. "/a//b/" gives "a", an empty part, "b" and another empty part, so out
    // becomes {a, b}.
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        // A ".." is refused instead of being cancelled against the component before it: if that
        // one is a link, its parent on disk is not the one the text suggests. out may already hold
        // the earlier components then.
        if (part == "..") return false;
        out.push_back(std::move(part));
    }
    return true;
}

// Compares whole components, so /root/vh2 does not count as lying in /root/vh, which a plain text
// comparison would accept. Equal paths match, and an empty prefix, the path "/", matches
// everything.
bool startsWith(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
    if (prefix.size() > path.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (path[i] != prefix[i]) return false;
    return true;
}

// The components of a folder with its links resolved when it exists, else as written.
bool resolved(const XoString& folder, std::vector<std::string>& out) {
    std::string real;
    int error = 0;
    if (plRealPath(folder.toUtf8().c_str(), real, error))
        return splitAbsolute(XoString(real.c_str()), out);
    return splitAbsolute(folder, out);
}

} // namespace

XoString getCacheRoot(const XoString& exeDir) {
    {
        std::lock_guard<std::mutex> g(rootLock);
        if (!rootOverride.isEmpty()) return rootOverride;
    }
    // A variable that is set but empty counts as unset and leads on to the default folder.
    if (const char* setting = plGetEnv("ZYM_PROXY_CACHE_ROOT"); setting && *setting)
        return XoString(setting);
    XoString out;
    xoJoinPath(exeDir, XoString(u"cache"), out, false, false);
    return out;
}

void setCacheRoot(const XoString& folder) {
    std::lock_guard<std::mutex> g(rootLock);
    rootOverride = folder;
}

XoString cacheFolderOf(const XoConfigNodePtr& vhostRoot, const XoString& exeDir) {
    XoConfigNodePtr proxy = getConfigChild(vhostRoot, XoString(u"Proxy"));
    XoString folder;
    readConfigString(getConfigChild(proxy, XoString(u"CacheDir")), folder);
    folder.trim();
    xoNormalizeSeparators(folder);
    // A relative CacheDir is dropped, not joined to the program folder: "rel/dir" gives
    // exeDir/cache. This fallback ignores the configured cache root, so with the root /srv/c and
    // the program in /opt/z it is /opt/z/cache, which emptyCacheFolder then refuses as outside the
    // root.
    if (xoIsAbsolutePath(folder)) return folder;
    XoString fallback;
    xoJoinPath(exeDir, XoString(u"cache"), fallback, false, false);
    return fallback;
}

Outcome emptyCacheFolder(const XoString& folder, const Policy& policy) {
    std::vector<std::string> path, root, realRoot;
    if (!splitAbsolute(folder, path) || !splitAbsolute(policy.root, root)) return Outcome::kRefused;
    std::string realRootText;
    int error = 0;
    const bool rootExists = plRealPath(policy.root.toUtf8().c_str(), realRootText, error);
    // Without a real root there is nothing to empty, so the paths are compared as written, just to
    // tell an absent folder from one outside the root.
    if (!rootExists) return startsWith(path, root) ? Outcome::kNoFolder : Outcome::kRefused;
    if (!splitAbsolute(XoString(realRootText.c_str()), realRoot)) return Outcome::kRefused;

    // The components below the root; the folder's real path is the real root and these,
    // since none of them may be a link.
    std::vector<std::string> below;
    // The folder may be spelled through the configured root or through its real path. With the
    // root /c linking to /data/c, both /c/vh and /data/c/vh give below = {vh}. A folder equal to
    // the root gives an empty list.
    if (startsWith(path, root))
        below.assign(path.begin() + static_cast<long>(root.size()), path.end());
    else if (startsWith(path, realRoot))
        below.assign(path.begin() + static_cast<long>(realRoot.size()), path.end());
    else
        return Outcome::kRefused;
    std::vector<std::string> real = realRoot;
    real.insert(real.end(), below.begin(), below.end());
    if (real.empty()) return Outcome::kRefused; // "/"
    // The test is one-way: it refuses a kept folder and its ancestors, but not what lies inside
    // it. With /opt/z kept, /opt/z and /opt are refused while /opt/z/cache passes. The folder is
    // tested both in its real form and as written, and a kept path that cannot be split refuses
    // too.
    for (const XoString& keep : policy.keep) {
        std::vector<std::string> kept;
        if (keep.isEmpty()) continue;
        if (!resolved(keep, kept) || startsWith(kept, real) || startsWith(kept, path))
            return Outcome::kRefused;
    }
    // Sealed folders are tested in both directions, so their contents are refused as well. With
    // /conf sealed, /conf/a is refused along with /conf and "/".
    for (const XoString& seal : policy.sealed) {
        std::vector<std::string> sealed;
        if (seal.isEmpty()) continue;
        if (!resolved(seal, sealed) || startsWith(sealed, real) || startsWith(real, sealed) ||
            startsWith(path, sealed))
            return Outcome::kRefused;
    }

    if (plEmptyDirectoryBeneath(realRootText, below, kMaxDepth, error)) return Outcome::kEmptied;
    // An absent folder is no error, since there is nothing to clear. ELOOP and EXDEV are kept
    // apart from other errors because clearVHostCache logs a refusal but not a plain failure.
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return Outcome::kNoFolder;
    case ELOOP:
    case EXDEV:
        return Outcome::kRefused;
    default:
        return Outcome::kFailed;
    }
}

} // namespace mavproxy

namespace {

// Every known virtual host's folder and application folders.
class KeepFolders : public IVHostIterCallback {
public:
    // Holds a reference to the caller's vector, which must outlive this object.
    explicit KeepFolders(std::vector<XoString>& out) : out(out) {}
    void nextVHost(const MavAdminVHostPtr& host) override {
        if (!host) return;
        if (!host->getFolder().isEmpty()) out.push_back(host->getFolder());
        for (const XoString& folder : host->getAppFolders())
            out.push_back(folder);
    }

private:
    std::vector<XoString>& out;
};

} // namespace

ClearProxyCache::ClearProxyCache(const XoMessagePtr& request, const IClientSessionPtr& session,
                                 const MavAdminVHostPtr& vhost_)
    : IAdminCmdHandler(request, session), vhost(vhost_), exeDir(mavctl::getServices().exeDir) {}

ClearProxyCache::~ClearProxyCache() = default;

mavproxy::Policy ClearProxyCache::policyFor(const XoString& configFolder) const {
    mavproxy::Policy out;
    out.root = mavproxy::getCacheRoot(exeDir);
    // The program folder is kept, not sealed: the default cache lies inside it, and sealing would
    // refuse that cache too.
    out.keep.push_back(exeDir);
    out.sealed.push_back(configFolder);
    if (MavAdminVHostMgr* manager = mavctl::vhostManager(mavctl::getServices(), getIpcAdaptor())) {
        KeepFolders keep(out.sealed);
        manager->forEachVHost(&keep);
    }
    return out;
}

bool ClearProxyCache::processRequest(const XoMessagePtr&) {
    IClientSessionPtr s;
    {
        // The pointer is copied under the lock and used after its release, so the lock is not held
        // during the slow work on files.
        XoMutexGuard g(lock);
        s = session;
    }
    XoAdminInfoPtr admin = s ? s->getAdminInfo() : XoAdminInfoPtr();
    if (!admin) return false;
    const mavctl::Target own{admin->getAdaptor(), admin->getVHost()};
    mavctl::Target target = own;
    // Without an argument the target stays the administrator's own virtual host. An argument that
    // is not a string leaves text empty and so names the whole server, which the rights check
    // below then has to allow.
    if (decoded.getArgCount() > 0) {
        const XoAmfValue& arg = decoded.getArg(0);
        XoString text;
        if (arg.getType() == XoAmfValue::kString)
            text = XoString(arg.getString(), arg.getStringLength());
        text.trim();
        if (text.isEmpty() || text == XoString(u"/") || text.equalsIgnoreCase(u"server"))
            target = mavctl::Target{};
        else
            target = mavctl::parseTarget(text, own);
    }
    if (mavctl::checkControl(mavctl::Control::kClearProxyCache, admin->getLevel(), own, target) !=
        mavctl::Verdict::kAllowed) {
        sendAccessDenied();
        return false;
    }
    if (!clearCaches(target.adaptor, target.vhost)) {
        sendFailure(nullptr);
        return false;
    }
    sendSuccess();
    return true;
}

bool ClearProxyCache::clearCaches(const XoString& adaptor, const XoString& vhostName) {
    IClientSessionPtr s;
    {
        XoMutexGuard g(lock);
        s = session;
    }
    XoAdminInfoPtr admin = s ? s->getAdminInfo() : XoAdminInfoPtr();
    if (!admin) return false;
    const XoString& config = admin->getConfigFolder();
    // Rebuilt on each call, so that a changed root or list of virtual hosts takes effect, and
    // before clearVHostCache, which takes the kept and sealed folders from it.
    policy = policyFor(config);
    XoString adaptorFolder, vhostFolder, file;
    if (!adaptor.isEmpty() && !vhostName.isEmpty()) {
        // Names from outside: one folder level each.
        if (adaptor.find(u'/') >= 0 || vhostName.find(u'/') >= 0) return false;
        return xoJoinPath(config, adaptor, adaptorFolder, false, false) &&
               xoJoinPath(adaptorFolder, vhostName, vhostFolder, false, false) &&
               xoJoinPath(vhostFolder, XoString(u"Vhost.xml"), file, false, false) &&
               clearVHostCache(file);
    }
    bool ok = true;
    XoList<XoString> adaptors;
    listAdaptors(config, adaptors);
    for (const XoString& a : adaptors) {
        if (!xoJoinPath(config, a, adaptorFolder, false, false)) continue;
        XoList<XoString> vhosts;
        listVHosts(adaptorFolder, vhosts);
        for (const XoString& v : vhosts) {
            if (!xoJoinPath(adaptorFolder, v, vhostFolder, false, false) ||
                !xoJoinPath(vhostFolder, XoString(u"Vhost.xml"), file, false, false))
                continue;
            // A virtual host without a Vhost.xml is skipped in this sweep, whereas one asked for
            // by name fails. A failure is remembered in ok and the loop goes on, so one refused
            // cache does not keep the others from being cleared.
            if (xoFileExists(file) && !clearVHostCache(file)) ok = false;
        }
    }
    return ok;
}

bool ClearProxyCache::clearVHostCache(const XoString& vhostXml) {
    if (!xoFileExists(vhostXml)) return false;
    XoConfigNodePtr root = XoConfigNode::load(vhostXml);
    if (!root) {
        XO_CHECK(root);
        return false;
    }
    if (policy.root.isEmpty()) policy.root = mavproxy::getCacheRoot(exeDir);
    const XoString folder = mavproxy::cacheFolderOf(root, exeDir);
    // An emptied folder and an absent one both count as success, as no cached data is left in
    // either case.
    switch (mavproxy::emptyCacheFolder(folder, policy)) {
    case mavproxy::Outcome::kEmptied:
    case mavproxy::Outcome::kNoFolder:
        return true;
    case mavproxy::Outcome::kRefused:
        DiagnosticLogger::getLogger()->log(WarningMessage(zym::msgcat::kAdministration,
                                                          zym::msg::kProxyCacheRefused, folder,
                                                          vhostXml, policy.root),
                                           1);
        return false;
    case mavproxy::Outcome::kFailed:
        break;
    }
    return false;
}
