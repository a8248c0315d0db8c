/*
 * Checks how a scope tree turns Application.xml settings into scopes, process suffixes and process
 * records. The fixture writes a small configuration folder and then builds a tree on it, so each
 * fixture test starts with no records and no cached settings. The tables put inputs beside the
 * values the tree must give, and each failure message names its case. The parse and key tests need
 * no files, because they call static functions. Suffix expectations are computed with the same
 * hash function the test links against, so they hold the hashed text and the modulus, not fixed
 * numbers.
 */
#include "admin/processes/MavScopeTree.h"

#include "admin/root/MavConfTestSupport_test.h"
#include "admin/root/MavTestSupport_test.h"
#include "core/XoMutexGuard.h"
#include "net/XoUri.h"

#include <gtest/gtest.h>

#include <string>

using fronttest::writeFile;
using mavtest::utf8;

namespace {

std::string process(const std::string& inner) {
    return "<Application><Process>" + inner + "</Process></Application>";
}

// A configuration tree of one adaptor with several virtual hosts and applications whose
// Process settings cover the scope and distribution rules.
class ScopeTreeTest : public ::testing::Test {
protected:
    // Each application folder stands for one rule, and the tables in the tests below refer to it
    // by folder name. Changing a file here shifts the expected numbers in several tests at once.
    void SetUp() override {
        auto vhost = conf.dir / "_defaultRoot_" / "_defaultVHost_";
        writeFile(vhost / "Vhost.xml", "<VirtualHost><AppsDir></AppsDir></VirtualHost>");
        writeFile(vhost / "Application.xml", "<Application/>");
        // An application folder without its own Application.xml still counts as an application:
        // its settings come from the virtual host's file. That differs from the name "missing"
        // used below, which has no folder at all and gets no settings.
        writeFile(vhost / "plain" / "main.asc", "");
        writeFile(vhost / "instclients" / "Application.xml",
                  process("<Scope>inst</Scope><Distribute numprocs=\"4\">clients</Distribute>"));
        // The numprocs of 4 has no effect here: with instance scope and an empty distribution the
        // expected count is 1, so no index is appended to the suffix.
        writeFile(vhost / "instnodist" / "Application.xml",
                  process("<Scope>inst</Scope><Distribute numprocs=\"4\"></Distribute>"));
        // Distributing by applications is no finer than application scope, so the distribution is
        // expected to fall back to 0 while numprocs stays 2. The next file shows the same for
        // virtual hosts, with the text in capitals.
        writeFile(vhost / "appapps" / "Application.xml",
                  process("<Scope>app</Scope><Distribute numprocs=\"2\">apps</Distribute>"));
        writeFile(vhost / "appvhosts" / "Application.xml",
                  process("<Scope>app</Scope><Distribute numprocs=\"2\">VHOSTS</Distribute>"));
        // Instances are finer than application scope, so this distribution is kept: scope 3,
        // distribute 2, numprocs 2.
        writeFile(
            vhost / "appinsts" / "Application.xml",
            process("<Scope>application</Scope><Distribute numprocs=\"2\">insts</Distribute>"));
        writeFile(vhost / "adaptorscope" / "Application.xml", process("<Scope>adaptor</Scope>"));
        writeFile(vhost / "upperinst" / "Application.xml", process("<Scope>INSTANCE</Scope>"));
        // An unknown scope text is no error. It gives virtual host scope, exactly as a missing
        // Scope element does.
        writeFile(vhost / "misspelt" / "Application.xml", process("<Scope>vhots</Scope>"));
        writeFile(vhost / "roll" / "Application.xml",
                  process("<Scope>inst</Scope><LifeTime><RollOver>3600</RollOver></LifeTime>"));
        writeFile(vhost / "rollmany" / "Application.xml",
                  process("<Scope>app</Scope><Distribute numprocs=\"5\">insts</Distribute>"
                          "<LifeTime><RollOver>60</RollOver></LifeTime>"));
        // These values must not show up in any result: an application of this name is expected to
        // have application scope and 0 processes whatever its file says.
        writeFile(vhost / "registry" / "Application.xml",
                  process("<Scope>inst</Scope><Distribute numprocs=\"9\">clients</Distribute>"));
        // Without the numprocs attribute the count is expected to be 3, not 1.
        writeFile(vhost / "noattr" / "Application.xml",
                  process("<Scope>app</Scope><Distribute>insts</Distribute>"));
        // Proxy mode other than local: the application's own file is never read.
        auto proxy = conf.dir / "_defaultRoot_" / "proxyhost";
        writeFile(proxy / "Vhost.xml",
                  "<VirtualHost><Proxy><Mode>remote</Mode></Proxy></VirtualHost>");
        writeFile(proxy / "Application.xml", process("<Scope>app</Scope>"));
        writeFile(proxy / "live" / "Application.xml", process("<Scope>inst</Scope>"));
        // Application folders elsewhere (AppsDir), the first that holds the application wins.
        auto elsewhere = conf.dir / "elsewhere";
        auto second = conf.dir / "second";
        auto apps = conf.dir / "_defaultRoot_" / "appshost";
        // The spaces and the empty entry between the two semicolons belong to the test: the list
        // must still yield both folders. The first folder holds only "other", so a lookup of
        // "live" has to go on to the next one.
        writeFile(apps / "Vhost.xml", "<VirtualHost><AppsDir> " + second.string() + " ;; " +
                                          elsewhere.string() + "</AppsDir></VirtualHost>");
        writeFile(apps / "Application.xml", "<Application/>");
        writeFile(elsewhere / "live" / "Application.xml",
                  process("<Scope>inst</Scope><Distribute numprocs=\"2\">clients</Distribute>"));
        writeFile(second / "other" / "x.txt", "");
        // Not enabled: only the disabled file.
        auto disabled = conf.dir / "_defaultRoot_" / "offhost";
        // Application.xml is readable here while Vhost.xml is absent. That separates a host
        // without settings from one that has settings but does not exist, which find reports as
        // state 0.
        writeFile(disabled / "Vhost.xml.disabled", "<VirtualHost/>");
        writeFile(disabled / "Application.xml", "<Application/>");
        // The true argument switches adaptor scope off, which is why the application that asks for
        // it is expected to get scope 4 instead of 5. The tree is built last, when the files are
        // already in place.
        tree = std::make_unique<MavScopeTree>(XoString(u"_defaultRoot_"), true, conf.folder());
    }

    // Gives the expected index for a text spread over n processes: "_" and the hash modulo n, so n
    // = 3 yields "_0", "_1" or "_2". Passing n = 0 would divide by zero, so the cases without an
    // index use a literal "" instead.
    static std::string index(const std::string& text, uint32_t n) {
        return "_" + std::to_string(hashString(text.c_str()) % n);
    }
    // Not a pure lookup: for an application distributed by clients each call moves the round robin
    // on, so the number of calls made on one tree matters.
    std::string suffix(const char* vhost, const char* app, const char* inst) {
        XoString out;
        tree->getProcessKey(out, XoString(vhost), XoString(app), XoString(inst));
        return utf8(out);
    }

    fronttest::ConfTree conf;
    std::unique_ptr<MavScopeTree> tree;
};

TEST(MavScopeTreeParse, ScopeAndDistributionTexts) {
    struct {
        const char16_t* text;
        int32_t scope;
        int32_t distribute;
    } cases[] = {
        {u"inst", 2, 2},    {u"Instance", 2, 2},     {u"app", 3, 3},    {u"APPLICATION", 3, 3},
        {u"vhost", 4, 4},   {u"adaptor", 5, 0},      {u"", 4, 0},       {u"vhots", 4, 0},
        {u"clients", 4, 1}, {u"Client", 4, 1},       {u"insts", 4, 2},  {u"instances", 4, 2},
        {u"apps", 4, 3},    {u"applications", 4, 3}, {u"vhosts", 4, 4}, {u"adaptors", 4, 0},
    };
    // Each text goes through both parsers, though it is meant for one of them. "clients" is
    // therefore also an unknown scope and gives 4, and "adaptor" is a scope (5) but no
    // distribution, which gives 0.
    for (const auto& c : cases) {
        EXPECT_EQ(MavDistribution::parseScope(XoString(c.text)), c.scope) << utf8(XoString(c.text));
        EXPECT_EQ(MavDistribution::parseDistribute(XoString(c.text)), c.distribute)
            << utf8(XoString(c.text));
    }
}

// A key has the form vhost:application|instance>suffix. The separators stay even when a part is
// left out, so the key can be split again without knowing the scope it was built with.
TEST(MavScopeTreeKeys, BuildAndSplitProcessKeys) {
    struct {
        int32_t scope;
        const char* key;
        const char* vhost;
        const char* app;
        const char* inst;
    } cases[] = {
        {2, "v:a|i>_1", "v", "a", "i"}, {3, "v:a|>_1", "v", "a", ""}, {4, "v:|>_1", "v", "", ""},
        {5, ":|>_1", "", "", ""},       {7, "v:|>_1", "v", "", ""},
    };
    // The same four parts go in each time and the scope decides which survive: 2 keeps all, 3
    // drops the instance, 4 also the application, 5 also the virtual host. The unknown scope 7 is
    // treated like 4. The suffix is kept in every case.
    for (const auto& c : cases) {
        MavDistribution d;
        d.scope = c.scope;
        XoString key = MavScopeTree::buildProcessKey(d, XoString(u"v"), XoString(u"a"),
                                                     XoString(u"i"), XoString(u"_1"));
        EXPECT_EQ(utf8(key), c.key);
        // Reading the key back gives the parts that were kept, not those passed in: for scope 3
        // the instance comes back empty although "i" went into the build.
        MavCoreInfo info(key, MavCoreInfo::kFromKey);
        EXPECT_EQ(utf8(info.vhost), c.vhost) << c.key;
        EXPECT_EQ(utf8(info.application), c.app) << c.key;
        EXPECT_EQ(utf8(info.instance), c.inst) << c.key;
        EXPECT_EQ(utf8(info.suffix), "_1") << c.key;
    }
}

// A distribution survives when it is finer than the scope, that is when its number is smaller:
// clients (1) under instance scope (2) stays, applications (3) under application scope (3) becomes
// 0. The count is judged apart from that, so the latter case still has 2 processes. An empty
// virtual host name yields the settings of "_defaultVHost_".
TEST_F(ScopeTreeTest, DistributionSettingsOfTheFixtureApplications) {
    struct {
        const char* vhost;
        const char* app;
        int32_t scope;
        int32_t distribute;
        int32_t numprocs;
        int32_t rollover;
    } cases[] = {
        {"_defaultVHost_", "plain", 4, 0, 3, 0},
        {"_defaultVHost_", "instclients", 2, 1, 4, 0},
        {"_defaultVHost_", "instnodist", 2, 0, 1, 0},
        {"_defaultVHost_", "appapps", 3, 0, 2, 0},
        {"_defaultVHost_", "appvhosts", 3, 0, 2, 0},
        {"_defaultVHost_", "appinsts", 3, 2, 2, 0},
        {"_defaultVHost_", "adaptorscope", 4, 0, 3, 0},
        {"_defaultVHost_", "upperinst", 2, 0, 1, 0},
        {"_defaultVHost_", "misspelt", 4, 0, 3, 0},
        {"_defaultVHost_", "roll", 2, 0, 1, 3600},
        {"_defaultVHost_", "Registry", 3, 0, 0, 0},
        {"_defaultVHost_", "noattr", 3, 2, 3, 0},
        {"", "plain", 4, 0, 3, 0},
        {"proxyhost", "live", 3, 0, 3, 0},
        {"appshost", "live", 2, 1, 2, 0},
    };
    // getDistribution leaves the locking to its caller, so one guard covers the whole test. The
    // calls to find, collect and getProcessKey in the other tests take none.
    XoMutexGuard g(*tree);
    for (const auto& c : cases) {
        MavDistribution d;
        ASSERT_TRUE(tree->getDistribution(XoString(c.vhost), XoString(c.app), d))
            << c.vhost << ":" << c.app;
        EXPECT_EQ(d.scope, c.scope) << c.vhost << ":" << c.app;
        EXPECT_EQ(d.distribute, c.distribute) << c.vhost << ":" << c.app;
        EXPECT_EQ(d.numprocs, c.numprocs) << c.vhost << ":" << c.app;
        EXPECT_EQ(d.rollover, c.rollover) << c.vhost << ":" << c.app;
    }
    // No configuration: false and nothing cached, so a later file is read.
    MavDistribution d;
    EXPECT_FALSE(tree->getDistribution(XoString(u"nohost"), XoString(u"live"), d));
    EXPECT_FALSE(tree->getDistribution(XoString(u"_defaultVHost_"), XoString(u"missing"), d));
    writeFile(conf.dir / "_defaultRoot_" / "_defaultVHost_" / "missing" / "Application.xml",
              process("<Scope>app</Scope>"));
    ASSERT_TRUE(tree->getDistribution(XoString(u"_defaultVHost_"), XoString(u"missing"), d));
    EXPECT_EQ(d.scope, 3);
    // Names from outside never leave their folder.
    for (const char16_t* bad : {u"..", u"a/b", u"..\\x", u"."})
        EXPECT_FALSE(tree->getDistribution(XoString(u"_defaultVHost_"), XoString(bad), d))
            << utf8(XoString(bad));
    // The check applies to the virtual host name as well as to the application name.
    EXPECT_FALSE(tree->getDistribution(XoString(u".."), XoString(u"plain"), d));
}

// The hashed text depends on the scope: "vhost|application" for virtual host scope,
// "vhost|application:instance" for application scope. With a count of 1 or 0, or without settings,
// the suffix is empty.
TEST_F(ScopeTreeTest, ProcessSuffixes) {
    const std::string v = "_defaultVHost_";
    struct {
        const char* app;
        const char* inst;
        std::string expected;
    } cases[] = {
        // vhost scope, 3 processes: the hash of vhost "|" application, same for every instance
        {"plain", "room1", index(v + "|plain", 3)},
        {"plain", "room2", index(v + "|plain", 3)},
        {"instnodist", "room1", ""},
        {"appapps", "r", index(v + "|appapps:r", 2)},
        {"appvhosts", "r", index(v + "|appvhosts:r", 2)},
        {"appinsts", "r1", index(v + "|appinsts:r1", 2)},
        {"appinsts", "r2", index(v + "|appinsts:r2", 2)},
        {"adaptorscope", "x", index(v + "|adaptorscope", 3)},
        {"registry", "x", ""},
        {"unknownapp", "x", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(suffix(v.c_str(), c.app, c.inst), c.expected) << c.app << "/" << c.inst;
    // Round robin over clients: _0 _1 _2 _3 _0.
    for (const char* expected : {"_0", "_1", "_2", "_3", "_0"})
        EXPECT_EQ(suffix(v.c_str(), "instclients", "room"), expected);
    // An empty vhost hashes the empty name.
    EXPECT_EQ(suffix("", "plain", "x"), index("|plain", 3));
}

TEST_F(ScopeTreeTest, RollOverGenerationsCountInLocalTime) {
    // Static because the clock is a plain function pointer: a lambda that captured a local
    // variable could not be converted to one.
    static double now;
    tree->setClock([] { return now; });
    tree->setTimeZoneOffset(-3600); // one hour east of UTC
    // The offset is subtracted, so local time is 3601800.5 + 3600 = 3605400.5 seconds. Divided by
    // the rollover of 3600 and rounded down this gives generation 1001. In UTC it would still be
    // 1000.
    now = 1000.0 * 3600 + 1800.5;   // local time 1001:30
    EXPECT_EQ(suffix("_defaultVHost_", "roll", "a"), "1001_");
    now = 1000.0 * 3600 + 3599;
    EXPECT_EQ(suffix("_defaultVHost_", "roll", "a"), "1001_");
    now = 1000.0 * 3600 + 3600;
    EXPECT_EQ(suffix("_defaultVHost_", "roll", "a"), "1002_");
    // Rollover and several processes: generation, "_" and the index.
    now = 600.0;
    // Local time is 600 + 3600 = 4200 seconds, and 4200 / 60 = 70. The helper supplies the "_", so
    // the result runs from "70_0" to "70_4". With one process the underscore stays and no index
    // follows it, as in "1001_" above.
    EXPECT_EQ(suffix("_defaultVHost_", "rollmany", "i"),
              "70" + index("_defaultVHost_|rollmany:i", 5));
}

// Trailing slashes are dropped from the names before the key is built. Without settings the key
// stays empty, and the state tells whether an application was asked for (-2) or just the virtual
// host (-1).
TEST_F(ScopeTreeTest, FindStatesAndStoredRecords) {
    struct {
        const char* vhost;
        const char* app;
        const char* inst;
        int32_t state;
        const char* key;
    } cases[] = {
        {"_defaultVHost_", "plain", "r", 2, "_defaultVHost_:|>"},
        {"_defaultVHost_/", "plain/", "r/", 2, "_defaultVHost_:|>"},
        {"_defaultVHost_", "instclients", "room1", 2, "_defaultVHost_:instclients|room1>"},
        {"_defaultVHost_", "appinsts", "x", 2, "_defaultVHost_:appinsts|>"},
        {"offhost", "", "", 0, "offhost:|>"},
        {"nohost", "", "", -1, ""},
        {"nohost", "live", "", -2, ""},
    };
    for (const auto& c : cases) {
        MavCoreInfo r =
            tree->find(XoString(c.vhost), XoString(c.app), XoString(c.inst), XoString());
        EXPECT_EQ(r.state, c.state) << c.vhost << ":" << c.app;
        EXPECT_EQ(utf8(r.key), c.key) << c.vhost << ":" << c.app;
        EXPECT_FALSE(r.processMap);
    }
    MavCoreInfo r = tree->find(XoString(u"_defaultVHost_"), XoString(u"appinsts"), XoString(u"x"),
                               XoString(u"_1"));
    r.processMap = XoObjectPtr(new XoObject());
    tree->store(r);
    // Another instance name and a trailing slash must still reach the stored record: application
    // scope drops the instance, so both calls build "_defaultVHost_:appinsts|>_1".
    MavCoreInfo again = tree->find(XoString(u"_defaultVHost_"), XoString(u"appinsts/"),
                                   XoString(u"y"), XoString(u"_1"));
    EXPECT_EQ(again.state, MavCoreInfo::kStored);
    EXPECT_EQ(again.processMap.get(), r.processMap.get());
    // Removing through the record that find returned, not the one that was stored, shows that the
    // entry is found by its key.
    tree->remove(again);
    EXPECT_EQ(tree->getRecordCount(), 0u);
    tree->remove(again); // absent: nothing changes
}

TEST_F(ScopeTreeTest, CollectServesNarrowerScopesOfTheSameVHost) {
    auto add = [&](const char* key) {
        MavCoreInfo r{XoString(key), MavCoreInfo::kFromKey};
        r.processMap = XoObjectPtr(new XoObject());
        tree->store(r);
    };
    add("_defaultVHost_:live|room1>");
    add("_defaultVHost_:live|room2>");
    add("_defaultVHost_:live|>_0");
    add("_defaultVHost_:vod|>");
    add("_defaultVHost_:|>_1");
    add("other:live|room1>");
    add(":|>"); // a process without distribution settings: every vhost
    // A record without a process map is stored but must not be collected, so "room3" appears in
    // none of the lists below.
    MavCoreInfo noMap{XoString(u"_defaultVHost_:live|room3>"), MavCoreInfo::kFromKey};
    tree->store(noMap);
    struct {
        const char* vhost;
        const char* app;
        const char* inst;
        std::vector<std::string> keys;
    } cases[] = {
        {"_defaultVHost_",
         "live",
         "",
         {":|>", "_defaultVHost_:live|>_0", "_defaultVHost_:live|room1>",
          "_defaultVHost_:live|room2>", "_defaultVHost_:|>_1"}},
        {"_defaultvhost_/",
         "LIVE/",
         "room1/",
         {":|>", "_defaultVHost_:live|>_0", "_defaultVHost_:live|room1>", "_defaultVHost_:|>_1"}},
        {"other", "", "", {":|>", "other:live|room1>"}},
        {"",
         "",
         "",
         {":|>", "_defaultVHost_:live|>_0", "_defaultVHost_:live|room1>",
          "_defaultVHost_:live|room2>", "_defaultVHost_:vod|>", "_defaultVHost_:|>_1",
          "other:live|room1>"}},
    };
    // The lists are compared in order, which is the order of the keys in the tree's map:
    // "_defaultVHost_:vod|>" comes before "_defaultVHost_:|>_1" because "|" sorts after the
    // letters. An empty name in a query matches every value, and a record with an empty part
    // serves every query for that part.
    for (const auto& c : cases) {
        std::vector<MavCoreInfo> out;
        EXPECT_EQ(tree->collect(XoString(c.vhost), XoString(c.app), XoString(c.inst), out),
                  static_cast<int>(c.keys.size()));
        std::vector<std::string> keys;
        for (const MavCoreInfo& r : out)
            keys.push_back(utf8(r.key));
        EXPECT_EQ(keys, c.keys) << c.vhost << ":" << c.app << ":" << c.inst;
    }
}

} // namespace
