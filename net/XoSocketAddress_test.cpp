/*
 * Checks XoSocketAddress and the free text helpers around it: parsing, printing, name lookup,
 * copying, comparison and the matching of peers against patterns. Most tests put a ModeGuard in
 * place, because the IPv4 or IPv6 mode changes what the same text means, and then walk a table of
 * cases that names its input when a check fails. Tests that need host names declare a
 * TableResolver and fill its forward and reverse maps before the value under test asks for a name.
 * The guard has to exist before an address is built, since parsing already depends on the mode.
 */
#include "net/XoSocketAddress.h"

#include "net/XoDnsCache.h"
#include "net/XoNetTestSupport_test.h"
#include "net/XoNetworkEnv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

using nettest::ModeGuard;
using nettest::TableResolver;
using nettest::utf8;

namespace {

// Bad text does not throw here; it shows up as a nonzero status, so tests that expect success
// check getStatus() before trusting other results. The mode in force at the call decides whether
// IPv6 text is accepted.
XoSocketAddress numeric(const char* text, int port = 0) {
    return XoSocketAddress(XoString(text), XoSocketAddress::kNumeric, port);
}

} // namespace

// A value that was never filled still counts as one entry, with status -1 and port -1. Indexes
// past that entry are tolerated: at(1) gives null and the text of entry 3 is empty.
TEST(XoSocketAddress, EmptyValue) {
    XoSocketAddress a;
    EXPECT_EQ(a.getStatus(), -1);
    EXPECT_EQ(a.getLength(), 128);
    EXPECT_EQ(a.count(), 1);
    EXPECT_EQ(a.getPort(0), -1);
    EXPECT_EQ(a.at(1), nullptr);
    EXPECT_EQ(utf8(a.getAddressText(3)), "");
}

TEST(XoSocketAddress, NumericParseAndPrint) {
    struct Case {
        bool ipv6;
        const char* text;
        bool ok;
        int family;
        const char* printed; // address text with the family suffix
    } cases[] = {
        {false, "192.168.1.5", true, kPlAfInet, "192.168.1.5/v4"},
        {false, "127.1", true, kPlAfInet, "127.0.0.1/v4"},
        {false, "", true, kPlAfInet, "0.0.0.0/v4"},
        {false, "255.255.255.255", false, 0, ""},
        {false, "::1", false, 0, ""},
        {false, "host.example.com", false, 0, ""},
        {false, "1.2.3.4 x", false, 0, ""},
        {true, "::1", true, kPlAfInet6, "::1/v6"},
        {true, "2001:db8::1", true, kPlAfInet6, "2001:db8::1/v6"},
        {true, "fe80::1", true, kPlAfInet6, "fe80::1/v6"},
        {true, "", true, kPlAfInet6, "::/v6"},
        {true, "10.0.0.7", true, kPlAfInet, "10.0.0.7/v4"},
        {true, "[::1]", false, 0, ""},
        {true, "192.168.", false, 0, ""},
        {true, "host.example.com", false, 0, ""},
    };
    for (const Case& c : cases) {
        ModeGuard mode(c.ipv6);
        XoSocketAddress a = numeric(c.text, 1935);
        SCOPED_TRACE(std::string(c.text) + (c.ipv6 ? " (IPv6 mode)" : " (IPv4 mode)"));
        EXPECT_EQ(a.getStatus() == 0, c.ok);
        // Rows that must fail carry 0 and "" only as fillers, so nothing beyond the status is
        // compared for them.
        if (!c.ok) continue;
        EXPECT_EQ(a.getFamily(), c.family);
        EXPECT_EQ(a.getLength(), c.family == kPlAfInet ? 16 : 28);
        EXPECT_EQ(a.getPort(0), 1935);
        EXPECT_EQ(utf8(a.getLogText()), c.printed);
        EXPECT_EQ(utf8(a.getHostText()), c.text);
    }
}

// With no family set, the address part prints as nothing and only the suffix remains, which is why
// the log text starts with the slash.
TEST(XoSocketAddress, OtherFamilyPrintsOtherSuffix) {
    ModeGuard mode(true);
    XoSocketAddress a;
    EXPECT_EQ(utf8(a.getLogText()), "/other");
    EXPECT_NE(a.getStatus(), 0);
    EXPECT_EQ(utf8(xoNetworkEnv().familySuffix(0)), "/other");
}

TEST(XoSocketAddress, ResolveByName) {
    TableResolver resolver;
    resolver.forward["three.example.com"] = {"10.0.0.1", "2001:db8::2", "10.0.0.3"};
    {
        // IPv6 mode keeps the whole answer, in resolver order and with both families mixed, and
        // each entry carries the requested port.
        ModeGuard mode(true);
        XoSocketAddress a(XoString(u"three.example.com"), XoSocketAddress::kByName, 80);
        ASSERT_EQ(a.getStatus(), 0);
        ASSERT_EQ(a.count(), 3);
        EXPECT_EQ(utf8(a.getAddressText(0)), "10.0.0.1");
        EXPECT_EQ(utf8(a.getAddressText(1)), "2001:db8::2");
        EXPECT_EQ(utf8(a.getAddressText(2)), "10.0.0.3");
        EXPECT_EQ(a.getPort(2), 80);
        // Entries after the first also remember the name they were resolved from, not just their
        // own address.
        EXPECT_EQ(utf8(a.at(1)->getHostText()), "three.example.com");

        // An empty host for binding expands to the wildcard address of both families, IPv6 first,
        // and the port is repeated in the second entry.
        XoSocketAddress any(XoString(), XoSocketAddress::kForBinding, 1111);
        ASSERT_EQ(any.count(), 2);
        EXPECT_EQ(utf8(any.getLogText()), "::/v6");
        EXPECT_EQ(utf8(any.at(1)->getLogText()), "0.0.0.0/v4");
        EXPECT_EQ(any.getPort(1), 1111);

        XoSocketAddress missing(XoString(u"nowhere.invalid"), XoSocketAddress::kByName, 80);
        EXPECT_NE(missing.getStatus(), 0);
    }
    {
        ModeGuard mode(false);
        XoSocketAddress a(XoString(u"three.example.com"), XoSocketAddress::kByName, 80);
        ASSERT_EQ(a.getStatus(), 0);
        EXPECT_EQ(a.count(), 1);
        EXPECT_EQ(utf8(a.getAddressText(0)), "10.0.0.1");
        XoSocketAddress missing(XoString(u"nowhere.invalid"), XoSocketAddress::kByName, 80);
        // The exact status is fixed at -1 in this mode, whereas the IPv6 branch above promises no
        // more than a nonzero one.
        EXPECT_EQ(missing.getStatus(), -1);
    }
}

// Assignment and copy construction both have to bring along the further resolved entries, not just
// the first address.
TEST(XoSocketAddress, CopiesCarryEverything) {
    TableResolver resolver;
    resolver.forward["two.example.com"] = {"10.0.0.1", "10.0.0.2"};
    ModeGuard mode(true);
    XoSocketAddress a(XoString(u"two.example.com"), XoSocketAddress::kByName, 80);
    XoSocketAddress b;
    b = a;
    XoSocketAddress c(a);
    EXPECT_EQ(b.count(), 2);
    EXPECT_EQ(utf8(c.getAddressText(1)), "10.0.0.2");
    b = *b.at(1); // from a value that b itself holds
    EXPECT_EQ(b.count(), 1);
    EXPECT_EQ(utf8(b.getAddressText(0)), "10.0.0.2");
}

TEST(XoSocketAddress, Predicates) {
    ModeGuard mode(true);
    enum { Loop = 1, Unspec = 2, Mapped = 4, Compat = 8, Multi = 16, Link = 32, Site = 64 };
    struct Case {
        const char* text;
        int flags;
    } cases[] = {
        {"127.0.0.1", Loop},    {"127.0.0.2", 0},   {"0.0.0.0", Unspec},
        {"::1", Loop},          {"::", Unspec},     {"::ffff:10.1.2.3", Mapped},
        {"::10.1.2.3", Compat}, {"ff02::1", Multi}, {"fe80::1", Link},
        {"febf::1", Link},      {"fec0::1", Site},  {"2001:db8::1", 0},
        {"255.0.0.1", 0},
    };
    // Each row is put to every predicate, which also catches overlaps: "::1" must not count as
    // IPv4-compatible although its leading 96 bits are zero.
    for (const Case& c : cases) {
        XoSocketAddress a = numeric(c.text);
        ASSERT_EQ(a.getStatus(), 0) << c.text;
        EXPECT_EQ(a.isLoopback(), (c.flags & Loop) != 0) << c.text;
        EXPECT_EQ(a.isUnspecified(), (c.flags & Unspec) != 0) << c.text;
        EXPECT_EQ(a.isV4Mapped(), (c.flags & Mapped) != 0) << c.text;
        EXPECT_EQ(a.isV4Compatible(), (c.flags & Compat) != 0) << c.text;
        EXPECT_EQ(a.isMulticast(), (c.flags & Multi) != 0) << c.text;
        EXPECT_EQ(a.isLinkLocal(), (c.flags & Link) != 0) << c.text;
        EXPECT_EQ(a.isSiteLocal(), (c.flags & Site) != 0) << c.text;
    }
}

// The two sides get ports 1 and 2, so a comparison that looked at ports would fail every row
// expected to be equal. The unspecified addresses of both families are equal to each other, but
// the two loopbacks are not, and a mapped address differs from its plain IPv4 form.
TEST(XoSocketAddress, EqualityIgnoresPorts) {
    ModeGuard mode(true);
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.4", false},
        {"0.0.0.0", "::", true},
        {"127.0.0.1", "::1", false},
        {"::ffff:1.2.3.4", "1.2.3.4", false},
        {"2001:db8::1", "2001:db8:0::1", true},
    };
    for (const Case& c : cases) {
        XoSocketAddress a = numeric(c.a, 1);
        XoSocketAddress b = numeric(c.b, 2);
        EXPECT_EQ(a.equals(b), c.equal) << c.a << " " << c.b;
        // The swapped comparison matters for mixed families, where each side could take a
        // different path.
        EXPECT_EQ(b.equals(a), c.equal) << c.a << " " << c.b;
    }
}

// The conversion changes the family and the length to IPv4 and carries the port across.
TEST(XoSocketAddress, FromV4Mapped) {
    ModeGuard mode(true);
    XoSocketAddress mapped = numeric("::ffff:192.0.2.7", 4321);
    XoSocketAddress plain;
    ASSERT_TRUE(plain.fromV4Mapped(mapped));
    EXPECT_EQ(plain.getFamily(), kPlAfInet);
    EXPECT_EQ(plain.getLength(), 16);
    EXPECT_EQ(plain.getPort(0), 4321);
    EXPECT_EQ(utf8(plain.getAddressText(0)), "192.0.2.7");

    XoSocketAddress other = numeric("2001:db8::1");
    // A source that is not mapped is refused, and the refusal must leave the earlier result in the
    // target, as the next check shows.
    EXPECT_FALSE(plain.fromV4Mapped(other));
    EXPECT_EQ(utf8(plain.getAddressText(0)), "192.0.2.7");
}

TEST(XoSocketAddress, LocalAddress) {
    ModeGuard mode(false, "10.9.8.7");
    EXPECT_TRUE(numeric("127.0.0.1").isLocalAddress());
    EXPECT_TRUE(numeric("10.9.8.7").isLocalAddress());
    EXPECT_FALSE(numeric("127.0.0.2").isLocalAddress());
    xoNetworkEnv().setLocalhost(XoString(u"myhost"));
    EXPECT_FALSE(numeric("10.9.8.7").isLocalAddress());
}

// In IPv6 mode, brackets protect the colons inside them and surrounding blanks are dropped.
// Without brackets the first colon splits, so "fe80::1" gives host "fe80" and port ":1". In IPv4
// mode brackets mean nothing, and "[::1]:80" splits into "[" and ":1]:80".
TEST(XoSocketAddress, SplitHostPort) {
    struct Case {
        bool ipv6;
        const char* text;
        bool hasPort;
        const char* host;
        const char* port;
    } cases[] = {
        {true, "[fe80::1]:1935", true, "fe80::1", "1935"},
        {true, "[fe80::1]", false, "fe80::1", "-"},
        {true, "fe80::1", true, "fe80", ":1"},
        {true, "[::1]:80", true, "::1", "80"},
        {true, " [::1] ", false, "::1", "-"},
        {false, "host.example.com:1111", true, "host.example.com", "1111"},
        {false, "host.example.com", false, "host.example.com", "-"},
        {false, "[::1]:80", true, "[", ":1]:80"},
    };
    for (const Case& c : cases) {
        ModeGuard mode(c.ipv6);
        XoString host;
        // The dash is a marker: rows without a port expect it back, which proves that the port
        // output is left untouched in that case.
        XoString port(u"-");
        EXPECT_EQ(splitHostPort(XoString(c.text), host, port), c.hasPort) << c.text;
        EXPECT_EQ(utf8(host), c.host) << c.text;
        EXPECT_EQ(utf8(port), c.port) << c.text;

        // The narrow overload has to agree with the wide one on every row, including the untouched
        // port.
        XoUtf8String host8;
        XoUtf8String port8("-");
        EXPECT_EQ(splitHostPort(XoUtf8String(c.text), host8, port8), c.hasPort) << c.text;
        EXPECT_STREQ(host8.c_str(), c.host) << c.text;
        EXPECT_STREQ(port8.c_str(), c.port) << c.text;
    }
    ModeGuard mode(true);
    XoString host;
    int port = 0;
    // This variant delivers the port as a number, here 8086 from the text after the bracket.
    EXPECT_TRUE(parseHostPort(XoString(u"[::1]:8086"), host, port));
    EXPECT_EQ(port, 8086);
}

// The opening bracket alone decides. "[::1" loses it and reports a change, while "::1]" keeps its
// closing bracket and reports none. The text is edited in place and may end up empty.
TEST(XoSocketAddress, StripBrackets) {
    struct Case {
        const char* in;
        bool changed;
        const char* out;
    } cases[] = {{"[::1]", true, "::1"}, {"[::1", true, "::1"}, {"::1]", false, "::1]"},
                 {"[]", true, ""},       {"[", true, ""},       {"", false, ""}};
    for (const Case& c : cases) {
        XoString wide(c.in);
        XoUtf8String narrow(c.in);
        EXPECT_EQ(stripBrackets(wide), c.changed) << c.in;
        EXPECT_EQ(stripBrackets(narrow), c.changed) << c.in;
        EXPECT_EQ(utf8(wide), c.out) << c.in;
        EXPECT_STREQ(narrow.c_str(), c.out) << c.in;
    }
}

TEST(XoSocketAddress, TextHelpers) {
    ModeGuard mode(true);
    EXPECT_TRUE(isNumericAddress(XoString(u"::1")));
    EXPECT_FALSE(isNumericAddress(XoString()));
    EXPECT_FALSE(isNumericAddress(XoString(u"localhost")));
    EXPECT_TRUE(isLoopbackText(XoString(u"::1")));
    EXPECT_FALSE(isLoopbackText(XoString(u"127.0.0.2")));
    EXPECT_TRUE(isUnspecifiedText(XoString(u"0.0.0.0")));

    XoSocketAddress v6 = numeric("::1", 80);
    XoSocketAddress v4 = numeric("10.1.2.3", 0);
    // Brackets keep the port apart from the colons of an IPv6 address. A port of 0 is left out, so
    // the IPv4 value prints without ":0".
    EXPECT_EQ(utf8(addressToText(v6.data())), "[::1]:80");
    EXPECT_EQ(utf8(addressToText(v4.data())), "10.1.2.3");
    XoSocketAddress empty;
    EXPECT_EQ(utf8(addressToText(empty.data())), "");
}

// This check is stricter than the numeric parser, which accepts "127.1": exactly four parts, each
// at most 255, no leading zero as in "01", and no trailing dot. Null is allowed and gives false.
TEST(XoSocketAddress, DottedQuad) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"1.2.3.4", true},   {"255.255.255.255", true}, {"0.0.0.0", true},   {"256.1.1.1", false},
        {"01.2.3.4", false}, {"1.2.3", false},          {"1.2.3.4.", false}, {"1.2.3.4.5", false},
        {"1..3.4", false},   {"1.2.3.1000", false},     {"", false},         {"a.b.c.d", false}};
    for (const Case& c : cases)
        EXPECT_EQ(isDottedQuad(c.text), c.ok) << c.text;
    EXPECT_FALSE(isDottedQuad(nullptr));
}

TEST(XoSocketAddress, RegistrableDomain) {
    ModeGuard mode(false);
    struct Case {
        const char* host;
        const char* domain;
    } cases[] = {
        {"www.example.com", "example.com"},
        {"example.com", "example.com"},
        {"a.b.example.org", "example.org"},
        {"www.example.co.uk", "example.co.uk"},
        {"a.www.example.co.uk", "example.co.uk"},
        {"example.de", ""},
        {"localhost", ""},
        {"192.168.1.5", ""},
        {"", ""},
        {"..www..example.COM.", "example.COM"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8(registrableDomain(XoString(c.host))), c.domain) << c.host;
}

// A pattern matches the whole name or a tail that starts at a label boundary, ignoring case. That
// is why "ample.com" and "host.badexample.com" fail, and an empty pattern matches nothing.
TEST(XoSocketAddress, DomainMatch) {
    struct Case {
        const char* name;
        const char* pattern;
        bool match;
    } cases[] = {
        {"host.example.com", "example.com", true},
        {"host.example.com", "ample.com", false},
        {"HOST.Example.com", "host.example.com", true},
        {"example.com", "example.com", true},
        {"host.badexample.com", "example.com", false},
        {"example.com.evil", "example.com", false},
        {"host.example.com", "", false},
        {"com", "example.com", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(matchesDomain(XoString(c.name), XoString(c.pattern)), c.match)
            << c.name << " / " << c.pattern;
    // One trailing dot and any case are accepted, as are names below localhost; "mylocalhost"
    // fails because no dot separates the parts.
    EXPECT_TRUE(isLocalhostDomain(XoString(u"LocalHost.")));
    EXPECT_TRUE(isLocalhostDomain(XoString(u"a.localhost")));
    EXPECT_FALSE(isLocalhostDomain(XoString(u"mylocalhost")));
}

TEST(XoSocketAddress, AddressPrefixAndText) {
    ModeGuard mode(true);
    // A pattern such as "2001:db8::" covers everything below it, while "::" must match nothing
    // instead of everything.
    XoSocketAddress v6 = numeric("2001:db8:5:6::1");
    struct Case {
        const char* pattern;
        bool match;
    } prefixes[] = {{"2001:db8::", true},      {"2001:db8:1:2::", false}, {"2001:db8:5:6::", true},
                    {"2001:db8:5:6::1", true}, {"2001:db9::", false},     {"::", false}};
    for (const Case& c : prefixes)
        EXPECT_EQ(v6.matchesPrefix(numeric(c.pattern)), c.match) << c.pattern;

    XoSocketAddress v4 = numeric("192.168.1.5");
    struct TextCase {
        const char* pattern;
        bool match;
    } texts[] = {{"192.168", true},      {"192.168.", true}, {"192.16", false},
                 {"192.168.1.5", false}, {"", false},        {"192.168.1.50", false}};
    for (const TextCase& c : texts)
        EXPECT_EQ(v4.matchesAddressText(XoString(c.pattern)), c.match) << c.pattern;
}

// Allow/Deny entries against peers; names come from a table that also holds records that
// lie about who owns an address.
TEST(XoSocketAddress, PatternMatch) {
    TableResolver resolver;
    resolver.reverse["192.168.1.5"] = "host.example.com";
    resolver.forward["host.example.com"] = {"192.168.1.5"};
    // Whoever controls 192.168.1.6's reverse zone claims a trusted name.
    resolver.reverse["192.168.1.6"] = "host.example.com";
    // A peer naming itself localhost, even with a forward record to match.
    resolver.reverse["192.168.1.7"] = "localhost";
    resolver.reverse["192.168.1.8"] = "evil.localhost";
    resolver.forward["localhost"] = {"192.168.1.7", "127.0.0.1"};
    resolver.forward["evil.localhost"] = {"192.168.1.8"};
    resolver.reverse["127.0.0.1"] = "localhost";
    // The reverse and forward records differ in case, and the pattern "example.net" still has to
    // match.
    resolver.reverse["2001:db8:5:6::1"] = "v6.Example.NET";
    resolver.forward["v6.example.net"] = {"2001:db8:5:6::1"};

    struct Case {
        bool ipv6;
        const char* peer;
        const char* pattern;
        bool match;
    } cases[] = {
        {false, "192.168.1.5", "192.168.1.5", true},
        {false, "192.168.1.5", "192.168", true},   // parses to another address, prefix at "."
        {false, "192.168.1.5", "192.168.", false}, // refused by the parser: never a name
        {false, "192.168.1.5", "192.16", false},
        {false, "192.168.1.5", "10.0.0.1", false},
        {false, "192.168.1.5", "example.com", true},
        {false, "192.168.1.5", "host.example.com", true},
        {false, "192.168.1.5", "ample.com", false},
        {false, "192.168.1.6", "example.com", false}, // reverse name not confirmed
        {false, "192.168.1.7", "localhost", false},
        {false, "192.168.1.8", "localhost", false},
        {false, "192.168.1.8", "evil.localhost", false},
        {false, "127.0.0.1", "localhost", true},
        {true, "2001:db8:5:6::1", "2001:db8::", true},
        {true, "2001:db8:5:6::1", "2001:db8:1:2::", false},
        {true, "2001:db8:5:6::1", "[2001:db8:5:6::1]", true},
        {true, "2001:db8:5:6::1", "10.0.0.1", false},
        {true, "2001:db8:5:6::1", "example.net", true},
        {true, "192.168.1.5", "example.com", true},
        {true, "192.168.1.7", "localhost", false},
    };
    // The second pass shares one cache among all rows, so an answer stored for one row, or under
    // one mode, must not change the outcome of a later one.
    for (bool cached : {false, true}) {
        DNSCache cache;
        for (const Case& c : cases) {
            ModeGuard mode(c.ipv6);
            XoSocketAddress peer = numeric(c.peer);
            EXPECT_EQ(peer.matchesPattern(XoString(c.pattern), cached ? &cache : nullptr), c.match)
                << c.peer << " / " << c.pattern << (cached ? " (cached)" : "");
        }
    }
}

TEST(XoSocketAddress, ConfirmedNameIsLookedUpOncePerValue) {
    TableResolver resolver;
    resolver.reverse["192.168.1.5"] = "host.example.com";
    resolver.forward["host.example.com"] = {"192.168.1.5"};
    ModeGuard mode(false);
    XoSocketAddress peer = numeric("192.168.1.5");
    EXPECT_EQ(utf8(peer.getConfirmedHostName()), "host.example.com");
    // The second request must be answered from the value itself; otherwise the counters below
    // would read 2.
    EXPECT_EQ(utf8(peer.getConfirmedHostName()), "host.example.com");
    // The counters are read before hostNameOf runs, since that call starts from bare text and may
    // look the name up again.
    EXPECT_EQ(resolver.reverseCalls.load(), 1);
    EXPECT_EQ(resolver.forwardCalls.load(), 1);
    EXPECT_EQ(utf8(hostNameOf(XoString(u"192.168.1.5"))), "host.example.com");
    EXPECT_EQ(utf8(hostNameOf(XoString(u"not an address"))), "");
}

TEST(XoSocketAddress, FileHasSetting) {
    std::string file = testing::TempDir() + "zym-setting-test.txt";
    const char* path = file.c_str();
    {
        // Binary mode keeps the line ends exactly as written, and the block closes the file so
        // that its content is on disk before it is read.
        std::ofstream out(file, std::ios::binary);
        // Each line covers one edge: blanks around a setting, an empty key, blanks beside the
        // equals sign, and a last line without a line end. Outer blanks are ignored, but those
        // beside the sign belong to key and value, so only "name " with " x" is found.
        out << "# settings\n  mode=on \n=skip\nname = x\nlast=1";
    }
    struct Case {
        const char* key;
        const char* value;
        bool found;
    } cases[] = {{"mode", "on", true}, {"mode", "off", false}, {"", "skip", false},
                 {"name", "x", false}, {"name ", " x", true},  {"last", "1", true}};
    for (const Case& c : cases)
        EXPECT_EQ(fileHasSetting(path, c.key, c.value), c.found) << c.key;
    // Removing the file cleans up and also sets up the last check: a file that cannot be opened
    // gives false.
    std::remove(path);
    EXPECT_FALSE(fileHasSetting(path, "mode", "on"));
}
