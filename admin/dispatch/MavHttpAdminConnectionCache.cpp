/*
 * Maps a login text, virtual host and password digest to an HTTP session under one mutex.
 * Eviction, removal and clearing first move the reference into a local declared before the guard;
 * locals die in reverse order, so the mutex is free again before that reference is released.
 */
#include "admin/dispatch/MavHttpAdminConnectionCache.h"

#include "core/XoMutexGuard.h"

MavHttpAdminConnectionCache::MavHttpAdminConnectionCache() = default;
MavHttpAdminConnectionCache::~MavHttpAdminConnectionCache() = default;

IClientSessionPtr MavHttpAdminConnectionCache::find(const XoString& login, const XoString& vhost,
                                                    const Credential& credential) {
    XoMutexGuard g(lock);
    auto it = entries.find(Key(login, vhost, credential));
    return it == entries.end() ? IClientSessionPtr() : it->second;
}

void MavHttpAdminConnectionCache::put(const XoString& login, const XoString& vhost,
                                      const Credential& credential,
                                      const IClientSessionPtr& session) {
    IClientSessionPtr gone; // released outside the lock
    XoMutexGuard g(lock);
    const Key key(login, vhost, credential);
    auto it = entries.find(key);
    if (it == entries.end() && entries.size() >= kMaxEntries) {
        // Full: the neighbour of the new key makes room (sessions log in again).
        auto victim = entries.lower_bound(key);
        // The victim is the first key after the new one, wrapping to the start. With a and c held
        // in a full map, b evicts c and d evicts a.
        if (victim == entries.end()) victim = entries.begin();
        gone = victim->second;
        entries.erase(victim);
    }
    entries[key] = session;
}

void MavHttpAdminConnectionCache::remove(const XoString& login, const XoString& vhost,
                                         const Credential& credential,
                                         const IClientSession* session) {
    IClientSessionPtr gone;
    XoMutexGuard g(lock);
    auto it = entries.find(Key(login, vhost, credential));
    // Another session may have been put under the same key since; comparing pointers keeps a late
    // removal from dropping its successor.
    if (it != entries.end() && it->second.get() == session) {
        gone = it->second;
        entries.erase(it);
    }
}

size_t MavHttpAdminConnectionCache::size() {
    XoMutexGuard g(lock);
    return entries.size();
}

void MavHttpAdminConnectionCache::clear() {
    std::map<Key, IClientSessionPtr> gone;
    XoMutexGuard g(lock);
    gone.swap(entries);
}
