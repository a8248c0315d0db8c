#pragma once
#include "admin/dispatch/IAdminCmdHandler.h"
#include "admin/processes/MavAdminVHost.h"
#include "config/XoConfigNode.h"
#include "core/XoString.h"

#include <vector>

// Clearing a virtual host's proxy cache. A cache folder is emptied only when it lies in
// the cache root (the root itself included), none of its components below the root is a
// symbolic link, and it is neither "/" nor a folder of the server or one of their
// ancestors, nor inside the configuration; nothing inside it is followed.
namespace mavproxy {

// Levels of folders below the emptied one that a clearing enters.
inline constexpr int kMaxDepth = 64;

// The cache root: set by setCacheRoot, else the setting ZYM_PROXY_CACHE_ROOT, else the
// folder "cache" beside the program (exeDir).
XoString getCacheRoot(const XoString& exeDir);
// Replaces the cache root (empty: back to the setting).
void setCacheRoot(const XoString& folder);

// The cache folder of a Vhost.xml tree: Proxy/CacheDir ("\" read as "/") when it is an
// absolute path, else the folder "cache" beside the program.
XoString cacheFolderOf(const XoConfigNodePtr& vhostRoot, const XoString& exeDir);

// Where a cache may be emptied: the root, the server's folders that neither a cache nor
// any of their ancestors may be (keep), and those that hold no cache at all (sealed:
// neither they, their ancestors nor anything inside them).
struct Policy {
    XoString root;
    std::vector<XoString> keep;
    std::vector<XoString> sealed;
};

enum class Outcome {
    kEmptied,  // the folder is empty now
    kNoFolder, // there is no such folder: nothing to do
    kRefused,  // outside the root, through a link, or a server folder or its ancestor
    kFailed,   // something could not be removed
};
Outcome emptyCacheFolder(const XoString& folder, const Policy& policy);

} // namespace mavproxy

// clearProxyCache([scope]): empties the proxy cache of the administrator's virtual host,
// of a named [adaptor/]vhost, or of every virtual host ("", "/" or "server").
class ClearProxyCache : public IAdminCmdHandler {
public:
    ClearProxyCache(const XoMessagePtr& request, const IClientSessionPtr& session,
                    const MavAdminVHostPtr& vhost);
    ~ClearProxyCache() override;

    bool processRequest(const XoMessagePtr& message) override;
    // One vhost's cache with both names, else every vhost with a Vhost.xml; false without
    // a session or when a clearing failed.
    bool clearCaches(const XoString& adaptor, const XoString& vhostName);
    // The cache of one Vhost.xml; false when the file is missing or unreadable, or the
    // folder could not be emptied or was refused.
    bool clearVHostCache(const XoString& vhostXml);

private:
    mavproxy::Policy policyFor(const XoString& configFolder) const;

    MavAdminVHostPtr vhost;
    XoString exeDir;
    mavproxy::Policy policy;
};
