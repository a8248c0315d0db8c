#include "admin/processes/MavHostFolders.h"

#include "admin/processes/MavAdminIpcProtocol.h"
#include "admin/root/MavConfTestSupport_test.h"
#include "admin/root/MavTestSupport_test.h"
#include "config/XoConfigFileWarnings.h"
#include "config/XoConfigSymbols.h"
#include "core/XoMessageIds.h"
#include "net/XoNetworkEnv.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using fronttest::writeFile;
using mavtest::utf8;

namespace {

XoString wide(const fs::path& p) {
    return XoString(p.string().c_str());
}

// An empty configuration folder of its own, removed afterwards.
struct TempConf {
    TempConf() {
        std::string pattern = (fs::temp_directory_path() / "zymhostsXXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        dir = ::mkdtemp(name.data());
    }
    ~TempConf() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    XoString folder() const { return wide(dir); }
    fs::path dir;
};

std::string vhostXml(const std::string& inner) {
    return "<VirtualHost>" + inner + "</VirtualHost>";
}

std::string aliases(std::initializer_list<const char*> names) {
    std::string out = "<AliasList>";
    for (const char* n : names)
        out += std::string("<Alias> ") + n + " </Alias>";
    return out + "</AliasList>";
}

// Adaptor "a" with the hosts alpha, beta, gamma (disabled) and a plain folder "plain";
// adaptor "b" with host delta; "noadaptor" has no Adaptor.xml.
class HostFoldersTest : public ::testing::Test {
protected:
    void SetUp() override {
        XoConfigFileWarnings::reset();
        writeFile(conf.dir / "a" / "Adaptor.xml", "<Root/>");
        writeFile(conf.dir / "b" / "Adaptor.xml", "<Root/>");
        // alpha claims another host's folder name, a name beta claims too, and its own.
        writeFile(host("a", "alpha") / "Vhost.xml",
                  vhostXml(aliases({"BETA", "shared", "alpha.example", "plain"})));
        writeFile(host("a", "beta") / "Vhost.xml", vhostXml(aliases({"shared", "beta.example"})));
        writeFile(host("a", "gamma") / "Vhost.xml.disabled", vhostXml(aliases({"gamma.example"})));
        fs::create_directories(host("a", "plain"));
        writeFile(host("b", "delta") / "Vhost.xml", vhostXml(aliases({"delta.example"})));
        writeFile(conf.dir / "noadaptor" / "x" / "Vhost.xml", vhostXml(aliases({"x.example"})));
    }
    fs::path host(const char* adaptor, const char* vhost) const {
        return conf.dir / adaptor / vhost;
    }
    std::string resolve(const char* name) const {
        XoString adaptor, vhost;
        if (!mavhosts::resolveName(conf.folder(), XoString(name), adaptor, vhost)) return "-";
        return utf8(adaptor) + "/" + utf8(vhost);
    }

    TempConf conf;
};

TEST_F(HostFoldersTest, HostsAreListedInNameOrder) {
    std::string listed;
    for (const mavhosts::Host& h : mavhosts::listHosts(conf.folder()))
        listed += utf8(h.adaptor) + "/" + utf8(h.vhost) + (h.file.isEmpty() ? "(none) " : " ");
    EXPECT_EQ(listed, "a/alpha a/beta a/gamma a/plain(none) b/delta ");
}

// Folder names come before aliases; an alias that is a host's folder name or that an
// earlier host has is ignored, with one warning per version of its file.
TEST_F(HostFoldersTest, NamesResolveFolderFirstAndTheFirstHostKeepsAnAlias) {
    mavtest::ReportCapture capture;
    struct Case {
        const char* name;
        const char* host;
    } cases[] = {
        {"beta", "a/beta"},         // alpha's alias BETA does not take it
        {"PLAIN", "a/plain"},       // nor the plain folder's name
        {"shared", "a/alpha"},      // the first host keeps it
        {"beta.example", "a/beta"}, // beta's other aliases still count
        {"alpha.example", "a/alpha"},
        {"delta.example", "b/delta"},
        {"gamma.example", "-"}, // a disabled host answers to no alias
        {"x.example", "-"},     // a folder without Adaptor.xml is no adaptor
        {"x", "-"},
        {"", "-"},
    };
    for (int round = 0; round < 3; ++round)
        for (const Case& c : cases)
            EXPECT_EQ(resolve(c.name), c.host) << c.name;
    auto warned = [&](const char* alias) {
        int n = 0;
        for (const auto& r : capture.records())
            if (r.id == zym::msg::kAliasIgnored && !r.args.empty() && r.args[0] == alias) ++n;
        return n;
    };
    EXPECT_EQ(warned("BETA"), 1);
    EXPECT_EQ(warned("plain"), 1);
    EXPECT_EQ(warned("shared"), 1); // beta's, once
    EXPECT_EQ(warned("alpha.example"), 0);
    // A changed file is looked at again.
    writeFile(host("a", "alpha") / "Vhost.xml",
              vhostXml(aliases({"BETA", "shared", "alpha.example", "plain", "more"})));
    EXPECT_EQ(resolve("beta.example"), "a/beta");
    EXPECT_EQ(warned("BETA"), 2);
}

// A malformed Adaptor.xml or Vhost.xml counts as absent and is reported with its path and
// the reader's reason once per version of the file.
TEST_F(HostFoldersTest, MalformedMarkerFilesCountAsAbsentAndAreReportedOnce) {
    writeFile(conf.dir / "b" / "Adaptor.xml", "<Root>\n<Open></Root>");
    writeFile(host("a", "beta") / "Vhost.xml", "<VirtualHost>x<AliasList/></VirtualHost>");
    mavtest::ReportCapture capture;
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(resolve("delta.example"), "-"); // adaptor b is no adaptor now
        EXPECT_EQ(resolve("beta.example"), "-");  // beta's aliases are gone
        EXPECT_EQ(resolve("beta"), "a/beta");     // its folder name still counts
    }
    std::vector<std::string> reported;
    for (const auto& r : capture.records())
        if (r.id == zym::msg::kConfigFileUnreadable && r.args.size() == 2)
            reported.push_back(r.args[0] + "|" + r.args[1]);
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported,
              (std::vector<std::string>{(host("a", "beta") / "Vhost.xml").string() +
                                            "|line 1, column 15: text before a child element",
                                        (conf.dir / "b" / "Adaptor.xml").string() +
                                            "|line 2, column 9: mismatched tag"}));
}

TEST_F(HostFoldersTest, NameOwnersAndLoopbackNames) {
    const std::vector<mavhosts::Host> hosts = mavhosts::listHosts(conf.folder());
    struct Case {
        const char* name;
        const char* owner; // seen from a/beta
    } cases[] = {
        {"alpha", "a/alpha"},  {"ALPHA.example", "a/alpha"},
        {"shared", "a/alpha"}, {"gamma.example", "a/gamma"},
        {"delta", "b/delta"},  {"plain", "a/plain"},
        {"beta", "-"},         {"beta.example", "-"},
        {"new.example", "-"},
    };
    for (const Case& c : cases) {
        mavhosts::Host owner;
        const bool found = mavhosts::findNameOwner(hosts, XoString(c.name), XoString(u"A"),
                                                   XoString(u"Beta"), owner);
        EXPECT_EQ(found ? utf8(owner.adaptor) + "/" + utf8(owner.vhost) : "-", c.owner) << c.name;
    }
    for (const char* name : {"localhost", "LocalHost", "127.0.0.1", "::1", "[::1]", "0.0.0.0"})
        EXPECT_TRUE(mavhosts::isLoopbackName(XoString(name))) << name;
    for (const char* name : {"10.0.0.1", "example.com", "localhost.example", ""})
        EXPECT_FALSE(mavhosts::isLoopbackName(XoString(name))) << name;
}

// The alias checks read a name in its normal form: the spellings of one name are one
// name, every loopback spelling is loopback, and look-alikes are no ASCII host names.
TEST(HostNames, SpellingsNormalisedLoopbackAndAscii) {
    struct Case {
        const char* name;
        const char* normal;
        bool loopback;
        bool ascii;
    } cases[] = {
        {"localhost", "localhost", true, true},
        {" LOCALHOST. ", "localhost", true, true},
        {"localhost:1111", "localhost", true, true},
        {"LocalHost.:80", "localhost", true, true},
        {"localhost..", "localhost", true, true},
        {"app.Localhost", "app.localhost", true, true},
        {"localhost.example", "localhost.example", false, true},
        {"127.0.0.1", "127.0.0.1", true, true},
        {"127.0.0.2", "127.0.0.2", true, true},
        {"127.255.255.254:1111", "127.255.255.254", true, true},
        {"127.1", "127.0.0.1", true, true},
        {"0x7f.0.0.3", "127.0.0.3", true, true},
        {"2130706434", "127.0.0.2", true, true},
        {"0.0.0.0", "0.0.0.0", true, true},
        {"::1", "::1", true, true},
        {"[::1]", "::1", true, true},
        {"[0:0::1]:1111", "::1", true, true},
        {"::", "::", true, true},
        {"::ffff:127.0.0.1", "127.0.0.1", true, true},
        {"[::FFFF:7f00:2]:80", "127.0.0.2", true, true},
        {"::127.0.0.5", "127.0.0.5", true, true},
        {"::ffff:10.0.0.1", "10.0.0.1", false, true},
        {"10.0.0.1", "10.0.0.1", false, true},
        {"128.0.0.1", "128.0.0.1", false, true},
        {"2001:DB8::1", "2001:db8::1", false, true},
        {"Example.COM.", "example.com", false, true},
        {"vh2:1111", "vh2", false, true},
        {"_defaultVHost_", "_defaultvhost_", false, true},
        {"xn--mnchen-3ya.example", "xn--mnchen-3ya.example", false, true},
        // Cyrillic o, s and a in place of the Latin letters.
        {"l\xd0\xbe\xd1\x81\xd0\xb0lh\xd0\xbest", "l\xd0\xbe\xd1\x81\xd0\xb0lh\xd0\xbest", false,
         false},
        {"m\xc3\xbcnchen.example", "m\xc3\xbcnchen.example", false, false},
        {"a..b", "a..b", false, false},
        {"-a.example", "-a.example", false, false},
        {"a-.example", "a-.example", false, false},
        {"a b", "a b", false, false},
        {"*.example", "*.example", false, false},
        {"a:b:c", "a:b:c", false, false},
        {"", "", false, false},
    };
    for (const Case& c : cases) {
        const XoString name(c.name);
        EXPECT_EQ(utf8(mavhosts::normalizeHostName(name)), c.normal) << c.name;
        EXPECT_EQ(mavhosts::isLoopbackName(name), c.loopback) << c.name;
        EXPECT_EQ(mavhosts::isAsciiHostName(name), c.ascii) << c.name;
        EXPECT_EQ(mavhosts::isReservedAlias(name), *c.name && (c.loopback || !c.ascii)) << c.name;
    }
    const std::string label(63, 'a');
    EXPECT_TRUE(mavhosts::isAsciiHostName(XoString((label + ".example").c_str())));
    EXPECT_FALSE(mavhosts::isAsciiHostName(XoString((label + "a.example").c_str())));
    std::string longest;
    while (longest.size() < 253)
        longest += label.substr(0, 9) + ".";
    longest.resize(253);
    EXPECT_TRUE(mavhosts::isAsciiHostName(XoString(longest.c_str())));
    EXPECT_FALSE(mavhosts::isAsciiHostName(XoString((longest + "b").c_str())));
}

// The Localhost setting names this machine too.
TEST(HostNames, TheLocalhostSettingIsLoopback) {
    const XoString before = xoNetworkEnv().getLocalhostName();
    EXPECT_FALSE(mavhosts::isLoopbackName(XoString(u"box.example")));
    xoNetworkEnv().setLocalhost(XoString(u"Box.Example"));
    EXPECT_TRUE(mavhosts::isLoopbackName(XoString(u"BOX.example.:1111")));
    xoNetworkEnv().setLocalhost(before);
    EXPECT_FALSE(mavhosts::isLoopbackName(XoString(u"box.example")));
}

// The application folders a host may use: none that holds the configuration, the
// program or another configured host.
TEST_F(HostFoldersTest, ApplicationFoldersHoldingServerFoldersConflict) {
    XoString oldRoot;
    const bool hadRoot = XoConfigSymbols::find(u"ROOT", oldRoot);
    const fs::path program = conf.dir.parent_path() / (conf.dir.filename().string() + "-prog");
    fs::create_directories(program / "applications");
    XoConfigSymbols::set(u"ROOT", wide(program));
    const std::vector<mavhosts::Host> hosts = mavhosts::listHosts(conf.folder());
    const fs::path own = host("a", "alpha");
    struct Case {
        fs::path folder;
        std::string held;
    } cases[] = {
        {own, ""},
        {own / "apps", ""},
        {own / "..", (conf.dir / "a" / "beta").string()}, // the adaptor folder: beta in it
        {conf.dir, conf.dir.string()},
        {conf.dir.parent_path(), conf.dir.string()},
        {program, program.string()},
        {program / "applications", ""},
        {host("a", "beta"), host("a", "beta").string()},
        {host("a", "plain"), ""}, // no host there
        {host("a", "gamma") / "sub" / "..", host("a", "gamma").string()},
    };
    for (const Case& c : cases) {
        fs::create_directories(c.folder);
        EXPECT_EQ(utf8(mavhosts::appsDirConflict(wide(c.folder), wide(own), conf.folder(), hosts)),
                  c.held)
            << c.folder;
    }
    if (hadRoot)
        XoConfigSymbols::set(u"ROOT", oldRoot);
    else
        XoConfigSymbols::map().erase(XoString(u"ROOT"));
    fs::remove_all(program);
}

// A host whose Vhost.xml names such folders keeps only the others, with a warning.
TEST_F(HostFoldersTest, AVirtualHostIgnoresConflictingApplicationFolders) {
    const fs::path apps = conf.dir / "apps";
    writeFile(apps / "live" / "x", "");
    writeFile(host("a", "alpha") / "Vhost.xml",
              vhostXml("<AppsDir>" + (conf.dir / "a").string() + ";" + conf.dir.string() + ";" +
                       apps.string() + "</AppsDir>"));
    mavtest::ReportCapture capture;
    MavAdminIpcProtocol ipc;
    ipc.setConfFolder(conf.folder());
    MavAdminVHostPtr alpha = ipc.getVHostMgr()->getVHost(XoString(u"a"), XoString(u"alpha"));
    ASSERT_TRUE(alpha);
    ASSERT_EQ(alpha->getAppFolders().size(), 1u);
    EXPECT_EQ(utf8(alpha->getAppFolders()[0]), apps.string());
    int warnings = 0;
    for (const auto& r : capture.records())
        if (r.id == zym::msg::kAppsDirIgnored) ++warnings;
    EXPECT_EQ(warnings, 2);
    EXPECT_EQ(alpha->getAppCount(), 1);
}

// What removeApp may delete: never the configuration or a folder holding its files.
TEST_F(HostFoldersTest, RemovableApplicationFolders) {
    const fs::path apps = conf.dir.parent_path() / (conf.dir.filename().string() + "-apps");
    writeFile(apps / "plainapp" / "streams" / "_definst_" / "a.flv", "x");
    writeFile(apps / "ownconfig" / "Application.xml", "<Application/>");
    writeFile(apps / "nested" / "sub" / "Application.xml", "<Application/>");
    writeFile(apps / "deepvhost" / "x" / "y" / "Vhost.xml", "<VirtualHost/>");
    writeFile(apps / "users" / "Users.xml", "<Root/>");
    writeFile(apps / "server" / "conf" / "Server.xml", "<Root/>");
    writeFile(apps / "disabled" / "Vhost.xml.disabled", "<VirtualHost/>");
    // A link to a host is not followed: removing the link leaves the host alone.
    fs::create_directories(apps / "linked");
    fs::create_directory_symlink(host("a", "alpha"), apps / "linked" / "alpha");
    struct Case {
        fs::path folder;
        bool removable;
    } cases[] = {
        {apps / "plainapp", true},       {apps / "ownconfig", true}, {apps / "linked", true},
        {apps / "missing", true},        {apps / "nested", false},   {apps / "deepvhost", false},
        {apps / "users", false},         {apps / "server", false},   {apps / "disabled", false},
        {host("a", "alpha"), false},     {conf.dir / "a", false},    {conf.dir, false},
        {conf.dir.parent_path(), false},
    };
    for (const Case& c : cases) {
        XoString reason;
        EXPECT_EQ(mavhosts::mayRemoveAppFolder(wide(c.folder), conf.folder(), reason), c.removable)
            << c.folder;
        EXPECT_EQ(reason.isEmpty(), c.removable) << c.folder;
    }
    fs::remove_all(apps);
}

} // namespace
