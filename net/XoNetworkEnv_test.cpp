/*
 * Checks the lookups by family and mode, the rule for switching IPv6 on, and the effect of the
 * Localhost setting. The tests share the one process-wide instance, so each puts the state it
 * needs in place through a ModeGuard scope before it asserts anything.
 */
#include "net/XoNetworkEnv.h"

#include "net/XoNetTestSupport_test.h"

#include <gtest/gtest.h>

using nettest::ModeGuard;
using nettest::utf8;

TEST(XoNetworkEnv, NamesByFamilyAndMode) {
    XoNetworkEnv& env = xoNetworkEnv();
    EXPECT_TRUE(env.isStarted());
    // Family 1 is neither IPv4 nor IPv6 here: it keeps the IPv4 loopback even in IPv6 mode, as
    // only family 0 follows the mode.
    struct Case {
        bool ipv6;
        int family;
        const char* loopback;
        const char* suffix;
    } cases[] = {
        {false, kPlAfInet, "127.0.0.1", "/v4"}, {false, kPlAfInet6, "::1", "/v6"},
        {false, 0, "127.0.0.1", "/other"},      {true, 0, "::1", "/other"},
        {true, kPlAfInet, "127.0.0.1", "/v4"},  {true, 1, "127.0.0.1", "/other"},
    };
    for (const Case& c : cases) {
        ModeGuard mode(c.ipv6);
        EXPECT_EQ(env.isIPv6Enabled(), c.ipv6);
        EXPECT_EQ(utf8(env.getLoopbackName(c.family)), c.loopback) << c.family;
        EXPECT_EQ(utf8(env.familySuffix(c.family)), c.suffix) << c.family;
    }
    EXPECT_EQ(utf8(env.getAnyText6()), "::");
}

TEST(XoNetworkEnv, ModeNeedsTheStack) {
    ModeGuard guard(false);
    // Wanting IPv6 is not enough; without the stack the mode stays off.
    xoNetworkEnv().setIPv6Mode(true, false);
    EXPECT_FALSE(xoNetworkEnv().isIPv6Enabled());
    xoNetworkEnv().setIPv6Mode(true, true);
    EXPECT_TRUE(xoNetworkEnv().isIPv6Enabled());
}

TEST(XoNetworkEnv, LocalhostSetting) {
    XoNetworkEnv& env = xoNetworkEnv();
    {
        ModeGuard mode(false);
        EXPECT_EQ(utf8(env.getLocalhostName()), "localhost");
        EXPECT_TRUE(env.isLocalhostName(XoString(u"LOCALHOST")));
        EXPECT_FALSE(env.isLocalhostName(XoString(u"myhost")));
    }
    {
        // The getters keep the case of the setting, the comparison ignores it, and "localhost"
        // still matches beside the configured name.
        ModeGuard mode(false, "MyHost");
        EXPECT_EQ(utf8(env.getLocalhostName()), "MyHost");
        EXPECT_STREQ(env.getLocalhostNameUtf8().c_str(), "MyHost");
        EXPECT_TRUE(env.isLocalhostName(XoString(u"myhost")));
        EXPECT_TRUE(env.isLocalhostName(XoString(u"localhost")));
        EXPECT_EQ(utf8(env.getLocalhostText()), "localhost");
    }
    // With the guard's scope ended, the constant is the answer again.
    EXPECT_EQ(utf8(env.getLocalhostName()), "localhost");
}
