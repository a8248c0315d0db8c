#pragma once
#include "admin/dispatch/IClientSession.h"
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"

#include <map>
#include <utility>

// The HTTP administrator sessions by (login text as received, requested virtual host),
// both compared case-sensitively; the administration adaptor owns the cache, so that the
// sessions end with it, and only the HTTP front end (admin/front/http) puts its sessions
// (MavHttpAdminConnection) in. Bounded: when full, an entry makes room for a new one.
class MavHttpAdminConnectionCache {
public:
    static constexpr size_t kMaxEntries = 4096;

    MavHttpAdminConnectionCache();
    ~MavHttpAdminConnectionCache();
    MavHttpAdminConnectionCache(const MavHttpAdminConnectionCache&) = delete;
    MavHttpAdminConnectionCache& operator=(const MavHttpAdminConnectionCache&) = delete;

    IClientSessionPtr find(const XoString& login, const XoString& vhost);
    void put(const XoString& login, const XoString& vhost, const IClientSessionPtr& session);
    // Drops the entry when it still is session.
    void remove(const XoString& login, const XoString& vhost, const IClientSession* session);
    size_t size();
    void clear();

private:
    XoThreadOnlyMutex lock{true};
    std::map<std::pair<XoString, XoString>, IClientSessionPtr> entries;
};
