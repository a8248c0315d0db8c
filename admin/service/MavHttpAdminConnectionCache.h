#pragma once
#include "core/XoPtr.h"
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"

#include <map>
#include <utility>

class MavHttpAdminConnection;

// The HTTP administrator sessions by (login text as received, requested virtual host),
// both compared case-sensitively. Bounded: when full, an entry makes room for a new one.
class MavHttpAdminConnectionCache {
public:
    static constexpr size_t kMaxEntries = 4096;

    MavHttpAdminConnectionCache();
    ~MavHttpAdminConnectionCache();
    MavHttpAdminConnectionCache(const MavHttpAdminConnectionCache&) = delete;
    MavHttpAdminConnectionCache& operator=(const MavHttpAdminConnectionCache&) = delete;

    XoPtr<MavHttpAdminConnection> find(const XoString& login, const XoString& vhost);
    void put(const XoString& login, const XoString& vhost,
             const XoPtr<MavHttpAdminConnection>& session);
    // Drops the entry when it still is session.
    void remove(const XoString& login, const XoString& vhost,
                const MavHttpAdminConnection* session);
    size_t size();
    void clear();

private:
    XoThreadOnlyMutex lock{true};
    std::map<std::pair<XoString, XoString>, XoPtr<MavHttpAdminConnection>> entries;
};
