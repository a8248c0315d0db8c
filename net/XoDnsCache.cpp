/*
 * Turns the text of a peer address into a confirmed, lower-cased host name and remembers it in a
 * locked map. A text that already has a registrable domain returns before the lock and is not
 * stored. Otherwise a hit refreshes the entry's tick, while a miss resolves the name, makes room
 * if needed and stores it.
 */
#include "net/XoDnsCache.h"

#include "core/XoMutexGuard.h"
#include "net/XoSocketAddress.h"
#include "runtime/XoTimeValue.h"

DNSEntry::DNSEntry(const XoString& name_) : name(name_), lastUse(xoTickCount()) {}

DNSEntry::~DNSEntry() = default;

void DNSEntry::touch() {
    lastUse = xoTickCount();
}

DNSCache::DNSCache() : lock(true) {}

DNSCache::~DNSCache() = default;

size_t DNSCache::size() {
    XoMutexGuard guard(lock);
    return entries.size();
}

XoString DNSCache::lookupName(const XoString& text, const XoString& suffix) {
    if (text.isEmpty()) return XoString();
    if (!registrableDomain(text).isEmpty()) {
        XoString lower = text;
        lower.toLower();
        return lower;
    }
    // Held across the resolver calls too, so two threads asking for the same address can't both
    // resolve it; other lookups wait meanwhile.
    XoMutexGuard guard(lock);
    auto found = entries.find(text);
    if (found != entries.end()) {
        found->second->touch();
        return found->second->getName();
    }
    XoString name = isNumericAddress(text) ? confirmedHostNameOf(text)
                                           : confirmedHostNameOf(resolveToAddressText(text, 0));
    if (name.isEmpty()) return name;
    if (registrableDomain(name).isEmpty() && !suffix.isEmpty()) {
        name += u'.';
        name += suffix;
    }
    name.toLower();
    if (entries.size() >= kCapacity) {
        // Make room: drop the entry used longest ago (tick differences survive the wrap).
        uint32_t now = xoTickCount();
        auto oldest = entries.begin();
        uint32_t oldestAge = 0;
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            // Unsigned subtraction keeps the age right across the wrap: now 5 and last use
            // 0xFFFFFFF0 give 21.
            uint32_t age = (now - it->second->getLastUse()) & 0x7FFFFFFF;
            if (age >= oldestAge) {
                oldestAge = age;
                oldest = it;
            }
        }
        entries.erase(oldest);
    }
    entries.emplace(text, std::make_unique<DNSEntry>(name));
    return name;
}
