/*
 * Checks host creation, folder scanning and path checks against real files in a temporary
 * configuration tree. The fixture writes hosts with differing AppsDir settings, then asks the
 * manager for them by name, which runs the constructor and its first scan. Warnings are counted
 * through a report capture, and lookups and iteration are compared by object identity and by the
 * order of names.
 */
#include "admin/processes/MavAdminVHost.h"

#include "admin/processes/MavAdminIpcProtocol.h"
#include "admin/processes/MavServerSession.h"
#include "admin/root/MavConfTestSupport_test.h"
#include "admin/root/MavTestSupport_test.h"
#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using fronttest::writeFile;
using mavtest::utf8;

namespace {

// Converts to plain UTF-8 strings so that expected sets can be written as literals and a failure
// prints readable names.
std::set<std::string> names(const std::set<XoString>& in) {
    std::set<std::string> out;
    for (const XoString& s : in)
        out.insert(utf8(s));
    return out;
}

class VHostTest : public ::testing::Test {
protected:
    // The tree is written before any host is requested, because a host reads its file and scans
    // its folders when it is made.
    void SetUp() override {
        auto root = conf.dir / "_defaultRoot_";
        // Application folders: the host's own folder.
        auto own = root / "_defaultVHost_";
        writeFile(own / "Vhost.xml", "<VirtualHost/>");
        // Five folders give three applications: both spellings of admin are left out, while live
        // and Live both count, which takes a file system that tells case apart.
        for (const char* app : {"live", "Live", "vod", "admin", "Admin"})
            writeFile(own / app / "main.asc", "");
        // A plain file beside the folders, which must not show up as an application.
        writeFile(own / "notes.txt", "");
        // Two AppsDir folders (";;", blanks), vod in both, and a missing one.
        one = conf.dir / "apps1";
        two = conf.dir / "apps2";
        writeFile(one / "vod" / "x", "");
        writeFile(one / "chat" / "x", "");
        writeFile(two / "vod" / "x", "");
        // Upper case shows that the admin folder is skipped whatever its spelling.
        writeFile(two / "ADMIN" / "x", "");
        writeFile(root / "twodirs" / "Vhost.xml",
                  "<VirtualHost><AppsDir>  " + one.string() + " ;; " + two.string() + ";" +
                      (conf.dir / "missing").string() + " </AppsDir></VirtualHost>");
        writeFile(root / "missingdirs" / "Vhost.xml", "<VirtualHost><AppsDir>" +
                                                          (conf.dir / "missing").string() +
                                                          "</AppsDir></VirtualHost>");
        // Lies in the host's own folder, so it is found only if the scan falls back there when the
        // AppsDir entry does not exist.
        writeFile(root / "missingdirs" / "solo" / "x", "");
        // Disabled: read from its disabled file all the same.
        writeFile(root / "off" / "Vhost.xml.disabled",
                  "<VirtualHost><AppsDir>" + one.string() + "</AppsDir></VirtualHost>");
        // A folder without either file: no host object at all.
        writeFile(root / "nofile" / "live" / "x", "");
        ipc = std::make_unique<MavAdminIpcProtocol>();
        ipc->setConfFolder(conf.folder());
    }
    MavAdminVHostPtr get(const char* adaptor, const char* vhost) {
        return ipc->getVHostMgr()->getVHost(XoString(adaptor), XoString(vhost));
    }

    // Members are destroyed in reverse order, so ipc and its hosts go before the configuration
    // tree they were read from.
    fronttest::ConfTree conf;
    std::filesystem::path one, two;
    std::unique_ptr<MavAdminIpcProtocol> ipc;
};

TEST_F(VHostTest, FolderScanOfTheFixtureHosts) {
    xotest::ReportCapture reports;
    struct {
        const char* vhost;
        std::vector<std::string> folders;
        std::set<std::string> apps;
        int duplicates;
    } cases[] = {
        {"_defaultVHost_", {}, {"Live", "live", "vod"}, 0},
        {"twodirs", {}, {"chat", "vod"}, 1},
        {"missingdirs", {}, {"solo"}, 0},
        {"off", {}, {"chat", "vod"}, 0},
    };
    // The expected folders depend on the temporary directory, so they are filled in at run time.
    cases[0].folders = {(conf.dir / "_defaultRoot_" / "_defaultVHost_").string()};
    cases[1].folders = {one.string(), two.string()};
    cases[2].folders = {(conf.dir / "_defaultRoot_" / "missingdirs").string()};
    cases[3].folders = {one.string()};
    for (const auto& c : cases) {
        // The capture adds up over the whole test, so each case compares the difference. Only
        // twodirs has vod in two folders, which gives 1.
        int before = reports.count(zym::msg::kDuplicateApplication, "vod");
        MavAdminVHostPtr host = get("_defaultRoot_", c.vhost);
        ASSERT_TRUE(host) << c.vhost;
        std::vector<std::string> folders;
        for (const XoString& f : host->getAppFolders())
            folders.push_back(utf8(f));
        EXPECT_EQ(folders, c.folders) << c.vhost;
        EXPECT_EQ(names(host->getAppNames()), c.apps) << c.vhost;
        EXPECT_EQ(reports.count(zym::msg::kDuplicateApplication, "vod") - before, c.duplicates)
            << c.vhost;
    }
    // Every scan warns again.
    get("_defaultRoot_", "twodirs")->scanApplications();
    // One warning from the scan in the constructor plus one from the explicit rescan.
    EXPECT_EQ(reports.count(zym::msg::kDuplicateApplication, "vod"), 2);
}

TEST_F(VHostTest, OnlyConfiguredHostsAreMadeAndKeptIgnoringCase) {
    MavAdminVHostPtr first = get("_defaultRoot_", "_defaultVHost_");
    ASSERT_TRUE(first);
    // Comparing pointers proves that the second request returns the stored object rather than an
    // equal new one.
    EXPECT_EQ(get("_defaultRoot_", "_defaultVHost_").get(), first.get());
    MavAdminVHostPtr upper = get("_DEFAULTROOT_", "_DEFAULTVHOST_");
    EXPECT_EQ(upper.get(), first.get());
    // The host reports the spelling of the request that made it, not that of the later lookup.
    EXPECT_EQ(utf8(upper->getVHostName()), "_defaultVHost_");
    // Names that are not configured hosts, or not plain names, make nothing.
    for (auto [adaptor, vhost] : std::vector<std::pair<const char*, const char*>>{
             {"_defaultRoot_", "nofile"},
             {"_defaultRoot_", "unknown"},
             {"_defaultRoot_", "../_defaultRoot_/_defaultVHost_"},
             {"_defaultRoot_", ".."},
             {"..", "_defaultVHost_"},
             {"nosuch", "_defaultVHost_"}})
        EXPECT_FALSE(get(adaptor, vhost)) << adaptor << "/" << vhost;

    // Records the visits in order, so that the sequence can be checked as well as the set of
    // hosts.
    struct Visitor : IVHostIterCallback {
        std::vector<std::string> seen;
        void nextVHost(const MavAdminVHostPtr& host) override {
            seen.push_back(utf8(host->getAdaptorName()) + "/" + utf8(host->getVHostName()));
        }
    };
    get("_defaultRoot_", "off");
    get("adp2", "beta");
    Visitor all, empty, one, none;
    ipc->getVHostMgr()->forEachVHost(&all);
    ipc->getVHostMgr()->forEachAdaptorVHost(&empty, XoString());
    ipc->getVHostMgr()->forEachAdaptorVHost(&one, XoString(u"ADP2"));
    ipc->getVHostMgr()->forEachAdaptorVHost(&none, XoString(u"never"));
    // Hosts come out in map order, not in the order they were requested. "_defaultRoot_" precedes
    // "adp2" because the comparison folds to lower case: '_' is 0x5F and 'a' is 0x61, whereas 'A'
    // would be 0x41 and sort first.
    EXPECT_EQ(all.seen, (std::vector<std::string>{"_defaultRoot_/_defaultVHost_",
                                                  "_defaultRoot_/off", "adp2/beta"}));
    EXPECT_EQ(empty.seen, all.seen);
    // The filter was given as "ADP2", so this also shows that adaptor names match without regard
    // to case.
    EXPECT_EQ(one.seen, (std::vector<std::string>{"adp2/beta"}));
    EXPECT_TRUE(none.seen.empty());
}

TEST_F(VHostTest, ApplicationFoldersOfServerProcessesMustLieInsideConfiguredOnes) {
    MavAdminVHostPtr host = get("_defaultRoot_", "twodirs");
    ASSERT_TRUE(host);
    // The folder "anything" does not exist and still counts as inside, since only the position of
    // the path matters. The ".." case leads to a real application in the second folder, yet it is
    // refused for its spelling.
    struct {
        std::string path;
        bool inside;
    } cases[] = {
        {(one / "vod").string(), true},
        {(two / "anything").string() + "/", true},
        {(one / "vod" / "deeper").string(), false},
        {(one / ".." / "apps2" / "vod").string(), false},
        {one.string(), false},
        {(conf.dir / "elsewhere" / "vod").string(), false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host->isInsideAppFolders(XoString(c.path.c_str())), c.inside) << c.path;
    // Without registered processes a broadcast sends nothing and answers true.
    EXPECT_TRUE(host->broadcast(XoMessagePtr(nullptr)));
    // The vector starts empty and must stay so, as no server process has registered with this
    // fixture.
    std::vector<MavServerSessionPtr> sessions;
    host->getAllPids(sessions);
    EXPECT_TRUE(sessions.empty());
}

} // namespace
