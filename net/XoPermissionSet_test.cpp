/*
 * Checks list parsing, order parsing and the final decision of XoPermissionSet, each with a table
 * of cases run on a fresh set. A fresh set matters because the list setters accumulate and a
 * rejected order keeps the previous one. The expected allow lists contain the local host name, so
 * the tests that depend on it fix that name with a ModeGuard.
 */
#include "net/XoPermissionSet.h"

#include "net/XoNetTestSupport_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using nettest::ModeGuard;
using nettest::utf8;

namespace {

// Flattens a list to "a|b" so that one comparison checks entries, order and count.
std::string joined(const std::vector<XoString>& list) {
    std::string text;
    for (const XoString& entry : list)
        text += (text.empty() ? "" : "|") + utf8(entry);
    return text;
}

} // namespace

TEST(XoPermissionSet, ListParsing) {
    ModeGuard mode(false);
    // A text of blanks and commas yields no entry, so " , " must not bring in "localhost" either,
    // while "all" still gets it appended.
    struct Case {
        const char* allow;
        const char* deny;
        const char* allowList;
        const char* denyList;
    } cases[] = {
        {" A , ,b ", "", "a|b|localhost", ""},
        {"", "x, ALL ,y", "", "all"},
        {"all", "", "all|localhost", ""},
        {"", "", "", ""},
        {" , ", "Example.COM,10.0.", "", "example.com|10.0."},
    };
    for (const Case& c : cases) {
        XoPermissionSet set;
        set.setAllow(XoString(c.allow));
        set.setDeny(XoString(c.deny));
        EXPECT_EQ(joined(set.getAllow()), c.allowList) << c.allow;
        EXPECT_EQ(joined(set.getDeny()), c.denyList) << c.deny;
        // A non-zero first character means that the expected list text is not empty.
        EXPECT_EQ(set.hasRules(), *c.allowList || *c.denyList);
    }

    XoPermissionSet set;
    // A second call adds to the list instead of replacing it.
    set.setDeny(XoString(u"a"));
    set.setDeny(XoString(u"b"));
    EXPECT_EQ(joined(set.getDeny()), "a|b");

    // The configured name is lower-cased when it is appended, hence "myhost".
    ModeGuard named(false, "MyHost");
    XoPermissionSet withSetting;
    withSetting.setAllow(XoString(u"x"));
    EXPECT_EQ(joined(withSetting.getAllow()), "x|myhost");
}

TEST(XoPermissionSet, OrderParsing) {
    // Starting from "Allow,Deny" exposes a rejected text: the order must stay "AD" and not fall
    // back to the initial "DA".
    struct Case {
        const char* start; // applied first
        const char* text;
        const char* order;
    } cases[] = {
        {"", "Deny,Allow", "DA"},           {"", " allow , deny ", "AD"},
        {"Allow,Deny", "Allow Deny", "AD"}, {"Allow,Deny", "Allow,Deny,Deny", "AD"},
        {"", "Allow,Deny,Deny", "DA"},      {"Allow,Deny", "deny,allow", "DA"},
        {"", "Allow,Allow", "DA"},          {"", "", "DA"},
    };
    for (const Case& c : cases) {
        XoPermissionSet set;
        set.setOrder(XoString(c.start));
        set.setOrder(XoString(c.text));
        EXPECT_EQ(utf8(set.getOrder()), c.order) << c.start << " then " << c.text;
    }
}

TEST(XoPermissionSet, Decision) {
    ModeGuard mode(false);
    // The pairs to watch have the name on both lists: "getStats" allowed and denied passes under
    // "Deny,Allow", while "all" with "getStats" denied fails under "Allow,Deny". With both lists
    // empty, the order has no effect.
    struct Case {
        const char* allow;
        const char* deny;
        const char* order;
        const char* name;
        bool allowed;
    } cases[] = {
        {"", "", "Allow,Deny", "anything", true},
        {"", "", "Deny,Allow", "anything", true},
        {"getStats", "", "Allow,Deny", "GETSTATS", true},
        {"getStats", "", "Allow,Deny", "restart", false},
        {"", "getStats", "Deny,Allow", "getstats", false},
        {"", "getStats", "Deny,Allow", "restart", true},
        {"getStats", "getStats", "Deny,Allow", "getstats", true},
        {"all", "getStats", "Deny,Allow", "getstats", true},
        {"all", "getStats", "Allow,Deny", "getstats", false},
        {"all", "getStats", "Allow,Deny", "other", true},
        {"", "all", "Deny,Allow", "other", false},
    };
    for (const Case& c : cases) {
        XoPermissionSet set;
        set.setAllow(XoString(c.allow));
        set.setDeny(XoString(c.deny));
        set.setOrder(XoString(c.order));
        EXPECT_EQ(set.isAllowed(XoString(c.name)), c.allowed)
            << c.allow << " / " << c.deny << " / " << c.order << " / " << c.name;
        // The UTF-8 overload must reach the same decision.
        EXPECT_EQ(set.isAllowed(XoUtf8String(c.name)), c.allowed) << c.name;
    }
}
