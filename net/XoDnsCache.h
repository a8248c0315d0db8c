#pragma once
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

// The reverse-name cache of peer addresses (see XoSocketAddress::matchesPattern).

class DNSEntry {
public:
    explicit DNSEntry(const XoString& name);
    virtual ~DNSEntry();
    void touch();
    XoString getName() const { return name; }
    uint32_t getLastUse() const { return lastUse; }

private:
    XoString name;
    uint32_t lastUse;
};

// Host names of peer addresses, looked up once per address text. At most kCapacity
// entries are kept; when full, the least recently used one makes room.
class DNSCache {
public:
    static constexpr size_t kCapacity = 4096;

    DNSCache();
    ~DNSCache();
    DNSCache(const DNSCache&) = delete;
    DNSCache& operator=(const DNSCache&) = delete;

    // A host name (a text with a registrable domain) comes back lower-cased. Otherwise the
    // confirmed name of the address (a name is resolved to its address first), with "."
    // and suffix appended when it has no registrable domain and suffix is not empty;
    // lower-cased; empty when there is none (not kept).
    XoString lookupName(const XoString& addressText, const XoString& suffix);
    size_t size();

private:
    XoThreadOnlyMutex lock;
    std::map<XoString, std::unique_ptr<DNSEntry>, XoStringLessNoCase> entries;
};
