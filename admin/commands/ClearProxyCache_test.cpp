#include "admin/commands/ClearProxyCache.h"
#include "admin/commands/MavControlTestSupport_test.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

// A tree in a temporary folder:
//   root/vh/{a, sub/b, sub/out -> outside}   a cache with a link inside it
//   root/linked -> outside                   a link in the cache root
//   outside/{x, deep/y}                      what no clearing may touch
//   conf/_defaultRoot_/{Adaptor.xml, alpha/Vhost.xml, beta/Vhost.xml}
//   exe/cache/{c}                            the fallback beside the program
class CacheTree : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zymcacheXXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        base = ::mkdtemp(name.data());
        file(base / "root" / "vh" / "a");
        file(base / "root" / "vh" / "sub" / "b");
        file(base / "outside" / "x");
        file(base / "outside" / "deep" / "y");
        file(base / "exe" / "cache" / "c");
        fs::create_symlink(base / "outside", base / "root" / "vh" / "sub" / "out");
        fs::create_symlink(base / "outside", base / "root" / "linked");
        fronttest::writeFile(base / "conf" / "_defaultRoot_" / "Adaptor.xml", "<Root/>");
        services.exeDir = XoString((base / "exe").string().c_str()) + XoString(u"/");
        mavctl::setServicesOverride(&services);
        mavproxy::setCacheRoot(path("root"));
    }
    void TearDown() override {
        mavproxy::setCacheRoot(XoString());
        mavctl::setServicesOverride(nullptr);
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    static void file(const fs::path& p) { fronttest::writeFile(p, "data"); }
    XoString path(const std::string& relative) const {
        return XoString((base / relative).string().c_str());
    }
    // A Vhost.xml of _defaultRoot_/vhost with the CacheDir (no Proxy element when null).
    void vhostXml(const char* vhost, const char* cacheDir) {
        std::string text = "<VirtualHost>";
        if (cacheDir) text += std::string("<Proxy><CacheDir>") + cacheDir + "</CacheDir></Proxy>";
        text += "</VirtualHost>";
        fronttest::writeFile(base / "conf" / "_defaultRoot_" / vhost / "Vhost.xml", text);
    }
    // Every path below the base, links not followed.
    std::set<std::string> tree() const {
        std::set<std::string> out;
        for (auto it = fs::recursive_directory_iterator(base); it != fs::end(it); ++it)
            out.insert(fs::relative(it->path(), base).string());
        return out;
    }
    static std::set<std::string> without(std::set<std::string> all,
                                         const std::vector<std::string>& gone) {
        for (const std::string& g : gone)
            all.erase(g);
        return all;
    }
    ctltest::Answer clear(int level, const std::vector<XoAmfValue>& args) {
        return ctltest::run<ClearProxyCache>(ctltest::admin(level, path("conf")), "clearProxyCache",
                                             args);
    }

    fs::path base;
    mavctl::Services services;
};

// The cache folder named by Vhost.xml, against what is removed.
TEST_F(CacheTree, OnlyFoldersInsideTheCacheRootAreEmptied) {
    const std::string b = base.string();
    const std::vector<std::string> vhCache = {"root/vh/a", "root/vh/sub", "root/vh/sub/b",
                                              "root/vh/sub/out"};
    struct Row {
        std::string cacheDir;
        std::string root; // relative to the base; empty: root
        bool ok;
        std::vector<std::string> gone;
    };
    const Row rows[] = {
        // Inside the root: emptied, the link inside removed but not followed.
        {b + "/root/vh", "", true, vhCache},
        {b + "/root/vh/", "", true, vhCache},
        {b + "\\root\\vh", "", true, vhCache},
        // Nothing there: nothing to do.
        {b + "/root/none", "", true, {}},
        // Refused: the file system root, outside the cache root, a link in the cache
        // root to a folder outside, a way out with "..", the server's configuration.
        {"/", "", false, {}},
        {b + "/outside", "", false, {}},
        {b + "/root/linked", "", false, {}},
        {b + "/root/linked/deep", "", false, {}},
        {b + "/root/vh/../../outside", "", false, {}},
        {b + "/conf", "", false, {}},
        {b + "/conf", "conf", false, {}},
        {b + "/conf/_defaultRoot_", "conf", false, {}},
        // A cache root that holds the server's folders is no cache itself.
        {b, ".", false, {}},
        {b + "/exe", "exe", false, {}},
        // A relative folder is the one beside the program, emptied only when it is in the
        // cache root.
        {"cache", "", false, {}},
        {"cache", "exe/cache", true, {"exe/cache/c"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.cacheDir + " in root " + row.root);
        mavproxy::setCacheRoot(path(row.root.empty() ? "root" : row.root));
        vhostXml("alpha", row.cacheDir.c_str());
        const std::set<std::string> before = tree();
        const ctltest::Answer answer = clear(1, {XoAmfValue("_defaultRoot_/alpha")});
        EXPECT_EQ(answer.level, row.ok ? "status" : "error");
        EXPECT_EQ(tree(), without(before, row.gone));
        if (row.ok && !row.gone.empty()) {
            EXPECT_TRUE(fs::is_directory(base / fs::path(row.gone.front()).parent_path()));
        }
        // Put back what went, for the next row.
        file(base / "root" / "vh" / "a");
        file(base / "root" / "vh" / "sub" / "b");
        file(base / "exe" / "cache" / "c");
        if (!fs::is_symlink(base / "root" / "vh" / "sub" / "out"))
            fs::create_symlink(base / "outside", base / "root" / "vh" / "sub" / "out");
    }
}

TEST_F(CacheTree, ScopesAndRights) {
    vhostXml("alpha", (base.string() + "/root/vh").c_str());
    fronttest::writeFile(base / "root" / "beta" / "z", "data");
    vhostXml("beta", (base.string() + "/root/beta").c_str());
    // A virtual-host administrator of alpha may not clear beta's cache, nor the server's.
    EXPECT_EQ(clear(2, {XoAmfValue("beta")}).description.empty(), false);
    EXPECT_EQ(clear(2, {XoAmfValue("server")}).level, "error");
    EXPECT_TRUE(fs::exists(base / "root" / "beta" / "z"));
    EXPECT_TRUE(fs::exists(base / "root" / "vh" / "a"));
    // His own, named or not.
    EXPECT_EQ(clear(2, {}).level, "status");
    EXPECT_FALSE(fs::exists(base / "root" / "vh" / "a"));
    EXPECT_TRUE(fs::exists(base / "root" / "beta" / "z"));
    // The server administrator clears every virtual host with " / ".
    file(base / "root" / "vh" / "a");
    EXPECT_EQ(clear(1, {XoAmfValue(" / ")}).level, "status");
    EXPECT_FALSE(fs::exists(base / "root" / "vh" / "a"));
    EXPECT_FALSE(fs::exists(base / "root" / "beta" / "z"));
    EXPECT_TRUE(fs::exists(base / "outside" / "deep" / "y"));
    // One refused vhost fails the whole-server clearing; the others are still cleared.
    file(base / "root" / "vh" / "a");
    vhostXml("beta", "/");
    EXPECT_EQ(clear(1, {XoAmfValue("Server")}).level, "error");
    EXPECT_FALSE(fs::exists(base / "root" / "vh" / "a"));
    // A vhost without its Vhost.xml, and a malformed one, fail.
    EXPECT_EQ(clear(1, {XoAmfValue("_defaultRoot_/nothere")}).level, "error");
    fronttest::writeFile(base / "conf" / "_defaultRoot_" / "alpha" / "Vhost.xml", "<Virtual");
    EXPECT_EQ(clear(1, {}).level, "error");
}

TEST_F(CacheTree, CacheFolderOfVhostXml) {
    struct Row {
        const char* xml;
        std::string expected;
    };
    const std::string fallback = (base / "exe" / "cache").string();
    const Row rows[] = {
        {"<VirtualHost/>", fallback},
        {"<VirtualHost><Proxy/></VirtualHost>", fallback},
        {"<VirtualHost><Proxy><CacheDir>rel/dir</CacheDir></Proxy></VirtualHost>", fallback},
        {"<VirtualHost><Proxy><CacheDir> /var/c </CacheDir></Proxy></VirtualHost>", "/var/c"},
        {"<VirtualHost><Proxy><CacheDir>\\var\\c</CacheDir></Proxy></VirtualHost>", "/var/c"},
    };
    for (const Row& row : rows) {
        XoConfigNodePtr tree = XoConfigNode::parse(XoString(row.xml));
        ASSERT_TRUE(tree) << row.xml;
        EXPECT_EQ(mavtest::utf8(mavproxy::cacheFolderOf(tree, services.exeDir)), row.expected)
            << row.xml;
    }
}

TEST_F(CacheTree, DeepTreesAreBounded) {
    fs::path deep = base / "root" / "vh";
    for (int i = 0; i <= mavproxy::kMaxDepth + 1; ++i)
        deep /= "d";
    file(deep / "f");
    mavproxy::Policy policy{path("root"), {path("exe")}, {path("conf")}};
    EXPECT_NE(mavproxy::emptyCacheFolder(path("root/vh"), policy), mavproxy::Outcome::kEmptied);
    EXPECT_TRUE(fs::exists(base / "outside" / "x"));
}

} // namespace
