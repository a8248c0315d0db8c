#pragma once
#include "admin/dispatch/IClientSession.h"
#include "admin/dispatch/MavCredentialMemo.h"
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"

#include <map>
#include <tuple>

// The HTTP administrator sessions by (login text as received, requested virtual host,
// digest of the password), the texts compared case-sensitively: two accounts that share a
// login text keep a session each. The administration adaptor owns the cache, so that the
// sessions end with it, and only the HTTP front end (admin/front/http) puts its sessions
// (MavHttpAdminConnection) in. Bounded: when full, an entry makes room for a new one.
class MavHttpAdminConnectionCache {
public:
    static constexpr size_t kMaxEntries = 4096;

    MavHttpAdminConnectionCache();
    ~MavHttpAdminConnectionCache();
    MavHttpAdminConnectionCache(const MavHttpAdminConnectionCache&) = delete;
    MavHttpAdminConnectionCache& operator=(const MavHttpAdminConnectionCache&) = delete;

    using Credential = MavCredentialMemo::Digest;

    IClientSessionPtr find(const XoString& login, const XoString& vhost,
                           const Credential& credential);
    void put(const XoString& login, const XoString& vhost, const Credential& credential,
             const IClientSessionPtr& session);
    // Drops the entry when it still is session.
    void remove(const XoString& login, const XoString& vhost, const Credential& credential,
                const IClientSession* session);
    size_t size();
    void clear();

private:
    XoThreadOnlyMutex lock{true};
    using Key = std::tuple<XoString, XoString, Credential>;
    std::map<Key, IClientSessionPtr> entries;
};
