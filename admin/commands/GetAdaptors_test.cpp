// The folder listings on a temporary configuration folder.

#include "admin/commands/ConfigTestSupport_test.h"
#include "admin/commands/GetAdaptors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using namespace cfgtest;

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// Adaptors: alpha, Beta, delta, Gamma count; "broken" (malformed Adaptor.xml), "plain"
// (none) and "disabledA" (a file of another name) do not. Vhosts of alpha: one, Two, zed
// count; "noapp" (no Application.xml), "off" (Vhost.xml.disabled only), "bad" (malformed
// Application.xml) do not.
class ListTree : public TempTree {
public:
    ListTree() {
        // Created in an order unlike the sorted one.
        for (const char* a : {"Gamma", "delta", "alpha", "Beta"})
            write(std::string("conf/") + a + "/Adaptor.xml", "<Root/>");
        write("conf/broken/Adaptor.xml", "<Root>");
        write("conf/plain/readme.txt", "x");
        write("conf/disabledA/Adaptor.xml.disabled", "<Root/>");
        write("conf/Adaptor.xml", "<Root/>"); // a file, not a folder
        for (const char* v : {"zed", "Two", "one"}) {
            write(std::string("conf/alpha/") + v + "/Vhost.xml", "<VirtualHost/>");
            write(std::string("conf/alpha/") + v + "/Application.xml", "<Application/>");
        }
        write("conf/alpha/noapp/Vhost.xml", "<VirtualHost/>");
        write("conf/alpha/off/Vhost.xml.disabled", "<VirtualHost/>");
        write("conf/alpha/off/Application.xml", "<Application/>");
        write("conf/alpha/bad/Vhost.xml", "<VirtualHost/>");
        write("conf/alpha/bad/Application.xml", "<Application>");
        write("conf/Beta/solo/Vhost.xml", "<VirtualHost/>");
        write("conf/Beta/solo/Application.xml", "<Application/>");
    }
    XoString conf() const { return path("conf"); }
};

Items numbered(const std::vector<std::string>& names) {
    Items out;
    for (size_t i = 0; i < names.size(); ++i)
        out.emplace_back(std::to_string(i), names[i]);
    return out;
}

TEST(FolderListTest, AdaptorsAndVHostsSortedByName) {
    ListTree tree;
    const XoAdminInfoPtr server = admin(1, tree.conf(), "alpha", "one");

    Reply r = runHandler<GetAdaptors>(server, "getAdaptors", {});
    EXPECT_EQ(r.level, "status");
    EXPECT_EQ(r.dataType, XoAmfValue::kEcmaArray);
    EXPECT_EQ(r.items, numbered({"alpha", "Beta", "delta", "Gamma"}));

    struct Case {
        std::vector<XoAmfValue> args;
        std::vector<std::string> names;
    } cases[] = {
        {{}, {"one", "Two", "zed"}}, // the administrator's adaptor
        {{XoAmfValue("alpha")}, {"one", "Two", "zed"}},
        {{XoAmfValue("Beta")}, {"solo"}},
        {{XoAmfValue("nosuch")}, {}},
        {{XoAmfValue("")}, {}},
        {{XoAmfValue("..")}, {}},
        {{XoAmfValue("alpha/../Beta")}, {}},
        {{XoAmfValue((tree.dir / "conf" / "Beta").string().c_str())}, {}},
    };
    for (const Case& c : cases) {
        Reply v = runHandler<GetVHosts>(server, "getVHosts", c.args);
        const std::string label = c.args.empty() ? "-" : text(c.args[0]);
        EXPECT_EQ(v.level, "status") << label;
        EXPECT_EQ(v.dataType, XoAmfValue::kEcmaArray) << label;
        EXPECT_EQ(v.items, numbered(c.names)) << label;
    }

    // A folder that cannot be listed: an empty list.
    Reply none =
        runHandler<GetAdaptors>(admin(1, tree.path("missing"), "a", "v"), "getAdaptors", {});
    EXPECT_EQ(none.level, "status");
    EXPECT_TRUE(none.items.empty());
}

TEST(FolderListTest, ServerAdministratorsOnly) {
    ListTree tree;
    const XoAdminInfoPtr vhostAdmin = admin(2, tree.conf(), "alpha", "one");
    for (const char* name : {"getAdaptors", "getVHosts"}) {
        Reply r = std::string(name) == "getAdaptors"
                      ? runHandler<GetAdaptors>(vhostAdmin, name, {})
                      : runHandler<GetVHosts>(vhostAdmin, name, {XoAmfValue(1.0)});
        EXPECT_TRUE(r.refused) << name;
        EXPECT_EQ(r.level, "error") << name;
        EXPECT_FALSE(r.hasData) << name;
        EXPECT_EQ(r.count, 1) << name;
    }
    // After the rights check, a non-string adaptor fails.
    Reply wrong = runHandler<GetVHosts>(admin(1, tree.conf(), "alpha", "one"), "getVHosts",
                                        {XoAmfValue(1.0)});
    EXPECT_FALSE(wrong.refused);
    EXPECT_EQ(wrong.level, "error");
    EXPECT_FALSE(wrong.hasDescription);
}

} // namespace
