/*
 * Checks how XoServerConfig finds and loads Server.xml and Admin.xml, what it reports when one of
 * them is missing or does not parse, and how a configuration path is handed on as a -conf argument
 * or a registry record. The fixture gives each test a conf folder, a state directory and an
 * XO_CONF_FILE that is put back afterwards; tests write files, set the variable and then load. One
 * test instead copies the running program into a folder of its own and starts it there, and the
 * function at the bottom does the checks in that child.
 */
#include "config/XoServerConfig.h"

#include "config/XoConfigTestSupport_test.h"
#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"
#include "platform/PlProcess.h"
#include "platform/PlRegistry.h"
#include "runtime/XoFileUtils.h"
#include "runtime/XoProcessTestSupport_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace configtest;

// Server.xml also has a UserList, so a look-up of UserList/User:a must match the whole path, not
// just its first element, before it settles on a file.
const char* const kServerXml = "<Root><Server><Name>${CONF}</Name></Server><UserList>"
                               "<Server>no</Server></UserList></Root>";
const char* const kAdminXml = "<Root><UserList><User name=\"a\"><Password>p</Password></User>"
                              "</UserList></Root>";

// The folder is expected to end in a separator, since the tests append "conf/Server.xml" to it
// directly.
std::string exeDir() {
    return utf8(xoGetExecutableDir());
}

// XO_CONF_FILE set for the length of a test, restored afterwards.
class ConfFileVariable {
public:
    // Takes a copy of the old value, because set() replaces the variable while the test runs.
    // wasSet is kept apart from the text so that a variable set to nothing and one not set at all
    // are each restored as they were.
    ConfFileVariable() {
        const char* v = plGetEnv("XO_CONF_FILE");
        if (v) saved = v;
        wasSet = v != nullptr;
    }
    ~ConfFileVariable() {
        if (wasSet)
            plSetEnv("XO_CONF_FILE", saved.c_str());
        else
            plUnsetEnv("XO_CONF_FILE");
    }
    void set(const std::string& value) { plSetEnv("XO_CONF_FILE", value.c_str()); }

private:
    std::string saved;
    bool wasSet = false;
};

class ServerConfigTest : public FolderTest {
protected:
    ServerConfigTest() : FolderTest("srvconf") {}
    // The base class goes first because dir is used right after it. The state directory is moved
    // inside dir so that registry records written by a test land in dir/state/registry and not in
    // the real state.
    void SetUp() override {
        FolderTest::SetUp();
        fs::create_directories(dir / "conf");
        plSetStateDirectory((dir / "state").string());
    }
    void TearDown() override {
        plSetStateDirectory("");
        FolderTest::TearDown();
    }
    // As a member it is built before SetUp and destroyed after TearDown, so the variable is
    // restored even when an ASSERT leaves the test early.
    ConfFileVariable variable;
};

TEST_F(ServerConfigTest, LoadsServerAndAdminFromTheVariableWithSymbolsOfTheFolderFirst) {
    writeFile(dir / "conf" / "Server.xml", kServerXml);
    writeFile(dir / "conf" / "Admin.xml", kAdminXml);
    // Only Server.xml is named; the path of Admin.xml has to be derived from the same folder.
    variable.set((dir / "conf" / "Server.xml").string());
    xotest::ReportCapture capture;
    XoServerConfig config;
    ASSERT_TRUE(config.load());
    EXPECT_TRUE(capture.reports().empty());
    const std::string conf = (dir / "conf").string();
    EXPECT_EQ(utf8(config.getServerPath()), conf + "/Server.xml");
    EXPECT_EQ(utf8(config.getAdminPath()), conf + "/Admin.xml");
    EXPECT_EQ(utf8(config.getConfDir()), conf);
    // ${CONF} names the folder of Server.xml.
    EXPECT_EQ(utf8(getConfigValue(findConfigNode(config.getRoot(0), u"Server"), u"Name")), conf);
    ASSERT_TRUE(config.getRoot(1));
    // Two different nodes show that Admin.xml was loaded as a tree of its own; without that file
    // root 1 would be the Server.xml root.
    EXPECT_NE(config.getRoot(1).get(), config.getRoot(0).get());
    EXPECT_EQ(utf8(config.getRoot(1)->getName()), "Root");

    // Look-ups across both files.
    XoConfigNodePtr user = config.findKey(u"UserList/User:a");
    ASSERT_TRUE(user);
    EXPECT_EQ(config.getKeyRoot(u"UserList/User:a").get(), config.getRoot(1).get());
    EXPECT_EQ(config.findKey(u"Server/Name").get(),
              findConfigNode(config.getRoot(0), u"Server/Name").get());
    EXPECT_EQ(config.getKeyRoot(u"Server/Name").get(), config.getRoot(0).get());
    // Not found anywhere: the file is chosen by the path's element names.
    EXPECT_FALSE(config.findKey(u"Nothing/Here"));
    // No node exists at this path, yet the element name httpcommands is enough to select
    // Admin.xml. The next line has no such name and falls back to Server.xml.
    EXPECT_EQ(config.getKeyRoot(u"Nothing/httpcommands").get(), config.getRoot(1).get());
    EXPECT_EQ(config.getKeyRoot(u"Nothing/Here").get(), config.getRoot(0).get());

    // Any other root number is reported and gives Server.xml.
    EXPECT_EQ(config.getRoot(7).get(), config.getRoot(0).get());
    // Exactly one report: the call with 7 makes it, while the valid root numbers used above and
    // beside it make none.
    EXPECT_EQ(capture.count(zym::msg::kInternalCheckFailed, "XoServerConfig"), 1);
    EXPECT_TRUE(config.save());
}

TEST_F(ServerConfigTest, RelativeVariableWithBackslashesIsMadeAbsolute) {
    writeFile(dir / "conf" / "Server.xml", kServerXml);
    const fs::path before = fs::current_path();
    // The current folder belongs to the whole process, so the old one is saved first and put back
    // below.
    fs::current_path(dir);
    variable.set("conf\\Server.xml");
    XoServerConfig config;
    // The result is kept in a variable so that the folder is restored before ASSERT_TRUE can
    // return from the test.
    const bool loaded = config.load();
    fs::current_path(before);
    ASSERT_TRUE(loaded);
    // Resolved against the folder that was current during load(): conf\Server.xml became
    // dir/conf/Server.xml, and it stays so after the folder has changed back.
    EXPECT_EQ(utf8(config.getServerPath()), (dir / "conf" / "Server.xml").string());
    EXPECT_EQ(utf8(config.getConfDir()), (dir / "conf").string());
    // Without Admin.xml, root 1 is the Server.xml root.
    XoConfigNodePtr first = config.getRoot(1);
    EXPECT_EQ(first.get(), config.getRoot(0).get());
    EXPECT_EQ(config.getRoot(0).get(), first.get());
}

struct FailureCase {
    const char* name;
    const char* server; // null: no file
    const char* admin;  // null: no file
    uint32_t id;
    const char* argument; // null: the Server.xml path
    // Whether getRoot(0) gives a node after the failed load.
    bool serverRoot;
    // Whether getRoot(1) differs from getRoot(0). It is also false when both are null, as in the
    // row without Server.xml, although Admin.xml exists there.
    bool adminRoot;
    const char* file;   // the file that does not load (null: none)
    const char* reason; // the reader's reason reported beside with the file's full path
};

TEST_F(ServerConfigTest, FailuresAreReportedOnceWithTheirArgument) {
    const FailureCase cases[] = {
        {"missing Server.xml", nullptr, kAdminXml, zym::msg::kConfigFileMissing, nullptr, false,
         false, nullptr, nullptr},
        {"Server.xml does not parse", "<Root>\n  <Open></Root>", kAdminXml,
         zym::msg::kConfigFileLoadFailed, "Server.xml", false, true, "Server.xml",
         "line 2, column 11: mismatched tag"},
        {"Server.xml has text before a child", "<Root>\n  x <A/></Root>", kAdminXml,
         zym::msg::kConfigFileLoadFailed, "Server.xml", false, true, "Server.xml",
         "line 2, column 5: text before a child element"},
        {"Server.xml declares an entity", "<!DOCTYPE Root [<!ENTITY e \"x\">]>\n<Root>&e;</Root>",
         kAdminXml, zym::msg::kConfigFileLoadFailed, "Server.xml", false, true, "Server.xml",
         "line 1, column 28: entity declarations are not accepted"},
        {"Admin.xml does not parse", kServerXml, "<Root>", zym::msg::kConfigFileLoadFailed,
         "Admin.xml", true, false, "Admin.xml", "line 1, column 7: no element found"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the files of the row before, so that a null server or admin really means no file.
        fs::remove_all(dir / "conf");
        fs::create_directories(dir / "conf");
        if (c.server) writeFile(dir / "conf" / "Server.xml", c.server);
        if (c.admin) writeFile(dir / "conf" / "Admin.xml", c.admin);
        const std::string serverPath = (dir / "conf" / "Server.xml").string();
        variable.set(serverPath);
        xotest::ReportCapture capture;
        XoServerConfig config;
        EXPECT_FALSE(config.load());
        // The file's full path and the reader's reason, beside the message by name.
        ASSERT_EQ(capture.reports().size(), c.file ? 2u : 1u);
        if (c.file) {
            // The order matters: the detailed message comes first and the general one last, which
            // is why the code below uses back().
            const xotest::Report detail = capture.reports()[0];
            EXPECT_EQ(detail.id, zym::msg::kConfigFileUnreadable);
            EXPECT_EQ(detail.category, zym::msgcat::kConfiguration);
            EXPECT_EQ(detail.type, 3);
            EXPECT_TRUE(detail.eventLog);
            EXPECT_EQ(detail.args,
                      (std::vector<std::string>{(dir / "conf" / c.file).string(), c.reason}));
        }
        const xotest::Report r = capture.reports().back();
        EXPECT_EQ(r.id, c.id);
        EXPECT_EQ(r.category, zym::msgcat::kRuntime);
        EXPECT_EQ(r.type, 3);
        EXPECT_TRUE(r.eventLog);
        ASSERT_EQ(r.args.size(), 1u);
        // A load failure names just the file, such as Admin.xml, while a missing Server.xml is
        // reported with its full path.
        EXPECT_EQ(r.args[0], c.argument ? c.argument : serverPath);
        EXPECT_EQ(static_cast<bool>(config.getRoot(0)), c.serverRoot);
        EXPECT_EQ(config.getRoot(1).get() != config.getRoot(0).get(), c.adminRoot);
    }
}

TEST(ServerConfigPaths, DefaultPathIsTheProgramFoldersConfServerXml) {
    EXPECT_EQ(utf8(getDefaultConfigPath()), exeDir() + "conf/Server.xml");
}

TEST(ServerConfigPaths, ConfArgument) {
    const std::string base = exeDir();
    struct Case {
        std::string path;
        std::string argument;
    };
    // Relative paths are taken from the program's folder, not the current one, and ".." is kept as
    // written. Outer blanks and quotes are dropped and backslashes become slashes. The default
    // path needs no argument, and a.xm gives none either, bare or quoted.
    const Case cases[] = {
        {"", ""},
        {utf8(getDefaultConfigPath()), ""},
        {"a.xm", ""},
        {"  \" a.xm \"  ", ""},
        {"\"conf2\\s.xml\"", " -conf \"" + base + "conf2/s.xml\""},
        {" conf2/s.xml ", " -conf \"" + base + "conf2/s.xml\""},
        {"../up/Server.xml", " -conf \"" + base + "../up/Server.xml\""},
        {"/etc/zym/Server.xml", " -conf \"/etc/zym/Server.xml\""},
        {"\\etc\\zym\\Server.xml", " -conf \"/etc/zym/Server.xml\""},
        {"\"/srv/my conf/Server.xml\"", " -conf \"/srv/my conf/Server.xml\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8(makeConfArgument(XoString(c.path.c_str()))), c.argument) << c.path;
        // The file the service reads: the argument's path, else the default.
        const std::string read = c.argument.empty() ? utf8(getDefaultConfigPath())
                                                    : c.argument.substr(8, c.argument.size() - 9);
        // The expected path is cut out of the argument: 8 characters go in front (blank, -conf,
        // blank, quote) and one quote at the end. For /etc/zym/Server.xml the argument has 28
        // characters, and 28 - 9 leaves the 19 of the path.
        EXPECT_EQ(utf8(serviceConfigPath(XoString(c.path.c_str()))), read) << c.path;
    }

    // The argument comes back as two words on a command line.
    const std::vector<std::string> words =
        plSplitCommandLine("ZymAdmin" + utf8(makeConfArgument(u"\"/srv/my conf/Server.xml\"")));
    // The leading blank of the argument separates it from the program name, and its quotes keep
    // "my conf" in one word.
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[1], "-conf");
    EXPECT_EQ(words[2], "/srv/my conf/Server.xml");
}

TEST_F(ServerConfigTest, ServiceRecordIsWrittenReadAndRemoved) {
    char16_t buffer[64];
    // Size goes in as the buffer's bytes and comes out as the bytes of the value, so it is set
    // again before the later reads.
    uint32_t size = sizeof buffer;
    EXPECT_FALSE(readRegistryConfig(u"svc", buffer, size));
    EXPECT_FALSE(deleteRegistryConfig(u"svc"));

    const XoString path(u"/srv/zym/conf/Server.xml");
    ASSERT_TRUE(writeRegistryConfig(u"svc", path));
    ASSERT_TRUE(writeRegistryConfig(u"other", u"/x"));
    EXPECT_EQ(readFile(dir / "state" / "registry"),
              "Software\\\\Oradel\\\\Vantor Media Server\\\\1\\\\svc\tConf\t2\t"
              "/srv/zym/conf/Server.xml\n"
              "Software\\\\Oradel\\\\Vantor Media Server\\\\1\\\\other\tConf\t2\t/x\n");

    // A program path gives its base name.
    for (const char16_t* name : {u"svc", u"/usr/sbin/svc.exe", u"C:\\srv\\svc.exe", u"/opt/svc"}) {
        size = sizeof buffer;
        // A marker, so that a call which answers true without filling the buffer is noticed.
        buffer[0] = u'x';
        ASSERT_TRUE(readRegistryConfig(name, buffer, size)) << utf8(name);
        EXPECT_EQ(utf8(XoString(buffer)), utf8(path));
        EXPECT_EQ(size, 2u * path.length() + 2);
    }
    // Too small a buffer: false, with the size needed.
    size = 2u * path.length() + 1;
    buffer[0] = u'x';
    EXPECT_FALSE(readRegistryConfig(u"svc", buffer, size));
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(size, 2u * path.length() + 2);
    // A value of another type is not a configuration path.
    ASSERT_TRUE(plRegistryWrite("Software\\Oradel\\Vantor Media Server\\1\\svc", "Conf", kPlRegSz,
                                "/plain"));
    size = sizeof buffer;
    EXPECT_TRUE(readRegistryConfig(u"svc", buffer, size));

    EXPECT_TRUE(deleteRegistryConfig(u"svc"));
    size = sizeof buffer;
    EXPECT_FALSE(readRegistryConfig(u"svc", buffer, size));
    // A second removal finds nothing, and the record of the other service must survive both.
    EXPECT_FALSE(deleteRegistryConfig(u"svc"));
    size = sizeof buffer;
    EXPECT_TRUE(readRegistryConfig(u"other", buffer, size));
}

// The program copied into a folder with conf/Server.xml and conf/Admin.xml beside it finds
// both without the variable.
TEST_F(ServerConfigTest, WithoutTheVariableTheProgramFoldersConfIsRead) {
    std::string self;
    int error = 0;
    ASSERT_TRUE(plExecutablePath(self, error));
    // The child compares paths as text with the folder of its own executable, so symbolic links in
    // the test folder are resolved beforehand.
    const fs::path srv = fs::canonical(dir) / "srv";
    fs::create_directories(srv / "conf");
    // The default path follows the executable, so the program itself has to sit beside the conf
    // folder.
    fs::copy_file(self, srv / "config_tests");
    writeFile(srv / "conf" / "Server.xml", kServerXml);
    writeFile(srv / "conf" / "Admin.xml", kAdminXml);
    const std::string program = (srv / "config_tests").string();
    const int32_t child = plSpawn(
        program, {program, "--gtest_filter=XoProcessChild.Run", "--gtest_brief=1"},
        {"ZYM_CHILD_MODE=load", "XO_CONF_FILE=", "ZYM_CHILD_EXPECT=" + srv.string()}, false, error);
    // Without a started process there is nothing to wait for.
    ASSERT_GT(child, 0);
    EXPECT_EQ(proctest::waitChild(child), 0);
}

} // namespace

// Run by the copied program (see above): loads the configuration and checks the paths.
// C linkage: XoServerStats_test.cpp calls it by name, whatever unit each file lands in.
extern "C" int xoServerConfigChildLoad() {
    // Each check returns its own number, so the result alone tells which one failed first; 2 means
    // that no expected folder was passed in.
    const char* expect = plGetEnv("ZYM_CHILD_EXPECT");
    if (!expect) return 2;
    const std::string conf = std::string(expect) + "/conf";
    XoServerConfig config;
    if (!config.load()) return 3;
    if (utf8(config.getServerPath()) != conf + "/Server.xml") return 4;
    if (utf8(config.getAdminPath()) != conf + "/Admin.xml") return 5;
    if (config.getRoot(1).get() == config.getRoot(0).get()) return 6;
    if (utf8(getDefaultConfigPath()) != conf + "/Server.xml") return 7;
    return 0;
}
