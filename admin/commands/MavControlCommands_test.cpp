// The control commands through the dispatcher's table, over RTMP and the HTTP API: what
// the administrator gets, which IPC queue messages reach which registrant, and what the
// server processes see.

#include "admin/commands/ClearProxyCache.h"
#include "admin/commands/MavCommandTestSupport_test.h"
#include "admin/commands/MavControlTestSupport_test.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The eleven names that mavRegisterControlCommands() registers, used as the Allow list in
// Users.xml. A command added there needs its name here too before EveryCommandOverHttp can cover
// it.
const char* const kHttpCommands =
    "restartVHost,stopVHost,startVHost,addVHostAlias,removeVHostAlias,stopServer,ping,gc,"
    "getServices,broadcastMsg,clearProxyCache";

// Runs the service against a queue of the test's own. A command's effect shows in four places: the
// reply, the lines of the control and edge registrants, those of the fake server process, and the
// cache folder.
class ControlService : public cmdtest::CommandFixture, protected ctltest::Registry {
protected:
    void SetUp() override {
        // The HTTP API takes the control commands.
        fronttest::writeFile(
            conf.dir / "Users.xml",
            fronttest::users(
                fronttest::user("admin", fronttest::clear("secret")),
                std::string("<AdminServer><HTTPCommands><Enable>true</Enable><Allow>") +
                    kHttpCommands + "</Allow></HTTPCommands></AdminServer>"));
        // Opened first because it creates the queue that registryQueue and the registrants below
        // depend on.
        openRegistry();
        // The program's folder (outside the configuration) with the fallback cache, which is
        // the cache root here.
        std::string pattern = (fs::temp_directory_path() / "zymexeXXXXXX").string();
        // mkdtemp() writes the chosen name over the six X's, so it needs a writable buffer that
        // ends in a null byte.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        exe = ::mkdtemp(name.data());
        // A marker for clearProxyCache: gone after a permitted call, still there after a refused
        // one.
        fronttest::writeFile(exe / "cache" / "old", "data");
        services.exeDir = XoString(exe.string().c_str()) + XoString(u"/");
        services.registryQueue = queue.get();
        // Set again although openRegistry() did so, because exeDir and registryQueue have been
        // filled in since then.
        mavctl::setServicesOverride(&services);
        mavproxy::setCacheRoot(XoString((exe / "cache").string().c_str()));
        startService();
        pid = startProcess({});
        control = registrant(mavctl::kControlRole);
        edge = registrant(mavctl::kVHostRole);
        // Only the data this process registers matters, so its pointer is not kept. getServices
        // must answer it as two entries, Core and Edge.
        ASSERT_TRUE(
            registrant(mavctl::kServicesRole, {"--ipc-value", "1", "--ipc-data", "Core;Edge"}));
        ASSERT_TRUE(pid && control && edge);
    }
    // The cache root and the services override are set through free functions and outlive the
    // fixture, so both are reset here; otherwise the next test could still see this one's folder
    // and queue. The registrants and the queue go before the base fixture, the folder last.
    void TearDown() override {
        mavproxy::setCacheRoot(XoString());
        closeRegistry();
        cmdtest::CommandFixture::TearDown();
        // With an error code, remove_all() reports a file system failure through it and does not
        // throw out of the teardown.
        std::error_code ec;
        fs::remove_all(exe, ec);
    }

    // Every case: the command, its RTMP arguments and HTTP query, the expected level, and
    // the IPC message it sends (type 0: none) with its body and decoded arguments.
    struct Case {
        const char* name;
        std::vector<XoAmfValue> args;
        std::string query;
        const char* level;
        int type;
        std::vector<uint8_t> body;
        std::string amf;
        // True when the edge registrant gets the message as well as control; if false, expectIpc()
        // checks that the edge gets none of that type.
        bool toEdge;
    };
    std::vector<Case> cases() const {
        const XoString root(u"_defaultRoot_"), def(u"_defaultVHost_"), alpha(u"alpha"),
            alias(u"x.org");
        const std::string own = ",\"_defaultRoot_\",\"_defaultVHost_\"";
        const std::string a = ",\"_defaultRoot_\",\"alpha\"";
        // The cases run in this order against one service, so those after stopServer also show
        // that it goes on answering. For stopVHost on alpha the registrant's list reads
        // ["_result","_defaultRoot_","alpha",true]. Without arguments restartVHost takes the
        // administrator's own host, while stopVHost is an error. stopServer sends true for abort
        // and false for normal, and answers an error to the mode later. gc is not in the table;
        // EveryCommandOverRtmp checks it separately.
        return {
            {"restartVHost", {}, "", "status", 100, mavctl::ipcBody({root, def}), own, true},
            {"stopVHost",
             {XoAmfValue("alpha")},
             "vhost=alpha",
             "status",
             101,
             mavctl::ipcBody({root, alpha, true}),
             a + ",true",
             true},
            {"stopVHost", {}, "", "error", 0, {}, "", false},
            {"startVHost",
             {XoAmfValue("alpha")},
             "vhost=alpha",
             "status",
             102,
             mavctl::ipcBody({root, alpha}),
             a,
             false},
            {"addVHostAlias",
             {XoAmfValue("alpha"), XoAmfValue("x.org"), XoAmfValue(true)},
             "vhost=alpha&alias=x.org&persist=true",
             "status",
             108,
             mavctl::ipcBody({root, alpha, alias, true}),
             a + ",\"x.org\",true",
             true},
            {"removeVHostAlias",
             {XoAmfValue("alpha"), XoAmfValue("x.org")},
             "vhost=alpha&alias=x.org",
             "status",
             109,
             mavctl::ipcBody({root, alpha, alias}),
             a + ",\"x.org\"",
             true},
            {"stopServer",
             {XoAmfValue("abort")},
             "mode=abort",
             "status",
             105,
             mavctl::ipcBody({true}),
             ",true",
             false},
            {"stopServer",
             {XoAmfValue("normal")},
             "mode=normal",
             "status",
             105,
             mavctl::ipcBody({false}),
             ",false",
             false},
            {"stopServer", {XoAmfValue("later")}, "mode=later", "error", 0, {}, "", false},
            {"ping", {}, "", "status", 0, {}, "", false},
            {"getServices", {}, "", "status", 0, {}, "", false},
            {"broadcastMsg",
             {XoAmfValue("Server"), XoAmfValue("onNote")},
             "scope=Server&method=onNote",
             "status",
             0,
             {},
             "",
             false},
            {"clearProxyCache", {}, "", "status", 0, {}, "", false},
        };
    }
    void expectIpc(const Case& c) {
        if (c.type == 0) return;
        const std::string expected = ipcText(c.type, c.body, c.amf);
        EXPECT_EQ(ipcLine(control, c.type), expected);
        // A message that should come gets up to 5000 ms. One that should not gets 200 ms, kept
        // short because that wait runs out in full whenever the case passes.
        EXPECT_EQ(ipcLine(edge, c.type, c.toEdge ? 5000 : 200), c.toEdge ? expected : "");
    }

    fs::path exe;
    int32_t pid = 0;
    // Both registrant pointers are owned by registrants and valid only until closeRegistry().
    ipctest::Child* control = nullptr;
    ipctest::Child* edge = nullptr;
};

TEST_F(ControlService, EveryCommandOverRtmp) {
    for (const Case& c : cases()) {
        // Names the case in failure messages, those from expectIpc() included. The query tells
        // apart the two stopVHost and the three stopServer cases.
        SCOPED_TRACE(std::string(c.name) + " " + c.query);
        auto reply = call(c.name, c.args);
        ASSERT_TRUE(reply);
        EXPECT_EQ(cmdtest::level(*reply), c.level);
        EXPECT_EQ(reply->getTransactionId().toInt(), 2);
        expectIpc(c);
    }
    // What the server process of the default host saw: the vhost commands for its host,
    // stamped by the dispatcher, the broadcast with its scope.
    ipctest::Child& process = processOf(pid);
    EXPECT_NE(process.lineWith({"\"cmd\":\"restartVHost\"", "\"reqid\":"}), "");
    EXPECT_NE(
        process.lineWith({"\"cmd\":\"broadcastMsg\"", "\"args\":[\"\",\"\",\"\",\"\",\"onNote\"]"}),
        "");
    // getServices read the services registration; clearProxyCache emptied the fallback.
    auto services = call("getServices");
    ASSERT_TRUE(services);
    // The registrant gave "Core;Edge": the semicolon separates the entries, which the answer names
    // by index.
    EXPECT_EQ(cmdtest::dataText(*services, "0"), "Core");
    EXPECT_EQ(cmdtest::dataText(*services, "1"), "Edge");
    // The contents go, but the cache folder itself has to stay.
    EXPECT_FALSE(fs::exists(exe / "cache" / "old"));
    EXPECT_TRUE(fs::is_directory(exe / "cache"));
    // gc: 107 with an empty body to every registrant, the request to the process.
    auto gc = call("gc");
    ASSERT_TRUE(gc);
    EXPECT_EQ(cmdtest::level(*gc), "status");
    EXPECT_NE(ipcLine(control, 107), "");
    EXPECT_NE(ipcLine(edge, 107), "");
    EXPECT_NE(process.lineWith({"\"cmd\":\"gc\""}), "");
    EXPECT_TRUE(registryEmpty());
}

TEST_F(ControlService, VirtualHostAdministrator) {
    fronttest::AdminClient* vadmin = admin("vadmin", "vpw");
    ASSERT_TRUE(vadmin);
    // Hides the fixture's call(), so that the requests below come from vadmin and not from the
    // default client.
    auto call = [&](const char* name, const std::vector<XoAmfValue>& args) {
        return CommandFixture::call(*vadmin, name, args, 10000, 3);
    };
    // His own host: restarted; another host, a start, a server broadcast: refused.
    auto own = call("restartVHost", {});
    ASSERT_TRUE(own);
    EXPECT_EQ(cmdtest::level(*own), "status");
    EXPECT_NE(ipcLine(control, 100), "");
    for (auto [name, arg] : {std::pair{"restartVHost", "alpha"}, std::pair{"startVHost", ""},
                             std::pair{"broadcastMsg", "Server"}}) {
        std::vector<XoAmfValue> args;
        // An empty arg sends no argument at all, not an empty string.
        if (*arg) args.push_back(XoAmfValue(arg));
        // broadcastMsg also gets a method name, so the call is complete and the refusal is about
        // the administrator's level, as the description check below confirms.
        if (std::string(name) == "broadcastMsg") args.push_back(XoAmfValue("m"));
        auto refused = call(name, args);
        ASSERT_TRUE(refused) << name;
        EXPECT_EQ(cmdtest::level(*refused), "error") << name;
        EXPECT_NE(cmdtest::description(*refused).find("needs a server administrator"),
                  std::string::npos)
            << name;
    }
    // The server-level gate holds stopServer, gc and clearProxyCache back.
    for (const char* name : {"stopServer", "gc", "clearProxyCache"}) {
        auto refused = call(name, {});
        ASSERT_TRUE(refused) << name;
        EXPECT_EQ(cmdtest::level(*refused), "error") << name;
    }
    // A refused command must not reach the queue either: no 105 from stopServer and no 107 from
    // gc.
    EXPECT_EQ(ipcLine(control, 105, 200), "");
    EXPECT_EQ(ipcLine(control, 107, 200), "");
    EXPECT_TRUE(fs::exists(exe / "cache" / "old"));
}

TEST_F(ControlService, EveryCommandOverHttp) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(std::string(c.name) + " " + c.query);
        std::string target = std::string(c.name) + "?auser=admin&apswd=secret";
        if (!c.query.empty()) target += "&" + c.query;
        const std::string answer = http(target);
        EXPECT_NE(answer.find(std::string("<level>") + c.level + "</level>"), std::string::npos)
            << answer;
        // The same table row serves RTMP and HTTP, so a command must send an identical message
        // whichever way it comes in.
        expectIpc(c);
    }
    const std::string services = http("getServices?auser=admin&apswd=secret");
    EXPECT_NE(services.find("Core"), std::string::npos) << services;
    EXPECT_NE(services.find("Edge"), std::string::npos) << services;
}

} // namespace
