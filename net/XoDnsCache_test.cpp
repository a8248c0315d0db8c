/*
 * Runs the name cache against a resolver filled from tables, so results and call counts are
 * predictable. One test follows the lookup paths (host name, empty text, hit, suffix, unknown
 * address), the other overfills the cache by one entry.
 */
#include "net/XoDnsCache.h"

#include "net/XoNetTestSupport_test.h"

#include <gtest/gtest.h>

#include <string>

using nettest::ModeGuard;
using nettest::TableResolver;
using nettest::utf8;

TEST(DNSCache, LooksUpEachAddressOnce) {
    TableResolver resolver;
    resolver.reverse["192.168.1.5"] = "Host.Example.com";
    resolver.forward["host.example.com"] = {"192.168.1.5"};
    resolver.reverse["192.168.1.9"] = "box";
    resolver.forward["box"] = {"192.168.1.9"};
    ModeGuard mode(false);
    DNSCache cache;

    EXPECT_EQ(utf8(cache.lookupName(XoString(u"WWW.Example.com"), XoString())), "www.example.com");
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(utf8(cache.lookupName(XoString(), XoString())), "");

    EXPECT_EQ(utf8(cache.lookupName(XoString(u"192.168.1.5"), XoString())), "host.example.com");
    EXPECT_EQ(utf8(cache.lookupName(XoString(u"192.168.1.5"), XoString())), "host.example.com");
    // The second lookup of the same address came from the map, so the resolver was asked once.
    EXPECT_EQ(resolver.reverseCalls.load(), 1);

    // "box" has no registrable domain, so the suffix is appended.
    EXPECT_EQ(utf8(cache.lookupName(XoString(u"192.168.1.9"), XoString(u"lan"))), "box.lan");
    EXPECT_EQ(utf8(cache.lookupName(XoString(u"192.168.1.77"), XoString())), "");
    // Only .5 and .9 are kept; .77 has no name and leaves no entry.
    EXPECT_EQ(cache.size(), 2u);
}

TEST(DNSCache, StaysWithinItsCapacity) {
    TableResolver resolver;
    for (int i = 0; i <= static_cast<int>(DNSCache::kCapacity); ++i) {
        std::string address = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        std::string name = "h" + std::to_string(i) + ".example.com";
        resolver.reverse[address] = name;
        resolver.forward[name] = {address};
    }
    ModeGuard mode(false);
    DNSCache cache;
    for (int i = 0; i <= static_cast<int>(DNSCache::kCapacity); ++i) {
        std::string address = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        ASSERT_FALSE(cache.lookupName(XoString(address.c_str()), XoString()).isEmpty());
    }
    EXPECT_EQ(cache.size(), DNSCache::kCapacity);
}
