// The sample configuration folder of the repository loads, and saves back unchanged.

#include "config/XoConfigBuffer.h"
#include "config/XoConfigNode.h"
#include "config/XoConfigSymbols.h"
#include "config/XoConfigTestSupport_test.h"
#include "core/XoTestSupport_test.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using namespace configtest;

const fs::path kConf = ZYM_CONF_SOURCE_DIR;

// The path is relative to kConf. A failed load is recorded with its reason, and the caller gets
// null and must cope with it.
XoConfigNodePtr loadSample(const char* relative) {
    XoString error;
    XoConfigNodePtr t =
        XoConfigNode::load(XoString((kConf / relative).string().c_str()), true, &error);
    EXPECT_TRUE(t) << relative << ": " << utf8(error);
    return t;
}

// An absent node gives a marker instead of empty text, so the check on Password proves that the
// element exists and is empty.
std::string value(const XoConfigNodePtr& root, const char16_t* path) {
    XoConfigNodePtr n = findConfigNode(root, path);
    return n ? utf8(n->getValue()) : "<missing>";
}

class ConfigSamplesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Capturing starts before the symbols are loaded, so that a warning from that step is
        // counted too when TearDown expects none.
        capture = std::make_unique<xotest::ReportCapture>();
        ASSERT_TRUE(loadSubstitutionSymbols(XoString(kConf.string().c_str())));
    }
    void TearDown() override {
        EXPECT_EQ(capture->reports().size(), 0u) << "no warning while the samples load";
        capture.reset();
        XoConfigSymbols::clear();
    }
    std::unique_ptr<xotest::ReportCapture> capture;
};

TEST_F(ConfigSamplesTest, EveryFileLoadsAndSavesBackUnchanged) {
    // The process id keeps test runs at the same time from writing into each other's folder.
    fs::path out = fs::temp_directory_path() / ("zym-config-samples-" + std::to_string(::getpid()));
    fs::create_directories(out);
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(kConf)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".xml") continue;
        ++files;
        std::string name = entry.path().lexically_relative(kConf).string();
        XoConfigNodePtr t = loadSample(name.c_str());
        // The failure is already recorded by loadSample, so the loop goes on and reports the other
        // files as well.
        if (!t) continue;
        fs::path copy = out / "copy.xml";
        XoString error;
        ASSERT_TRUE(t->save(XoString(copy.string().c_str()), &error)) << utf8(error);
        // The contents are compared as text, so a sample edited by hand must keep the indentation
        // and order that save() writes.
        EXPECT_EQ(readFile(copy), readFile(entry.path())) << name << " is in the writer's layout";
    }
    fs::remove_all(out);
    // Guards against a loop that finds nothing and so passes. Adding or removing a sample means
    // changing this number.
    EXPECT_EQ(files, 7);
}

TEST_F(ConfigSamplesTest, TheFilesHoldWhatTheServiceReads) {
    XoConfigNodePtr server = loadSample("Server.xml");
    ASSERT_TRUE(server);
    EXPECT_EQ(value(server, u"Server/AdminServer/HostPort"), "127.0.0.1:1111");
    EXPECT_EQ(value(server, u"Server/AdminServer/IpcHostPort"), "127.0.0.1:11110");
    EXPECT_EQ(value(server, u"Server/ResourceLimits/Protocol/RTMP/Admin/CmdHandler/CmdIdleTime"),
              "30");

    // An admin.xml merges into the server tree without replacing anything.
    XoConfigNodePtr admin = loadSample("Admin.xml");
    // With add-only set, the base's values win, so the serialized result can differ only by
    // something Admin.xml has and Server.xml lacks. Equal output shows that there is no such
    // extra.
    XoConfigNodePtr merged = XoConfigNode::merge(server, admin, true);
    ASSERT_TRUE(merged);
    EXPECT_EQ(utf8(merged->toXml()), utf8(server->toXml()));

    // No password is shipped: the administrator's is set when the folder is prepared.
    XoConfigNodePtr users = loadSample("Users.xml");
    ASSERT_TRUE(users);
    XoConfigNodePtr user = findConfigNode(users, u"UserList/User:admin");
    ASSERT_TRUE(user);
    EXPECT_EQ(value(user, u"Password"), "");
    EXPECT_EQ(utf8(user->getChild(u"Password")->getAttribute(u"encrypt")), "true");
    EXPECT_EQ(value(user, u"Deny"), "all");

    XoConfigNodePtr logger = loadSample("Logger.xml");
    EXPECT_EQ(value(logger, u"Diagnostic/Directory"), "logs");

    EXPECT_TRUE(loadSample("_defaultRoot_/Adaptor.xml"));
    XoConfigNodePtr vhost = loadSample("_defaultRoot_/_defaultVHost_/Vhost.xml");
    XoString root;
    // ROOT depends on where the test program lies, so the expected path is built from the symbol
    // that SetUp loaded.
    XoConfigSymbols::find(u"ROOT", root);
    EXPECT_EQ(value(vhost, u"AppsDir"), utf8(root) + "/applications");
    XoConfigNodePtr app = loadSample("_defaultRoot_/_defaultVHost_/Application.xml");
    EXPECT_EQ(value(app, u"Process/Scope"), "vhost");
}

} // namespace
