// The application and instance commands end to end: fake server processes answer the
// forwarded commands, the loaded-instance records pick the processes, and addApp and
// removeApp work on a temporary applications tree that refused names leave untouched.

#include "admin/commands/MavAppInstanceCommands.h"
#include "admin/commands/MavCommandTestSupport_test.h"
#include "admin/processes/MavAdminIpcProtocol.h"
#include "admin/processes/MavServerSession.h"
#include "core/XoMessageIds.h"
#include "runtime/DiagnosticMessage.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using cmdtest::CommandFixture;

namespace {

std::string catalogue(uint32_t id) {
    return mavtest::utf8(DiagnosticMessage(1, 0, id, XoString()).getText());
}

// Every entry below top, links not followed: relative path -> kind and content (the
// bytes of a file, the target of a link).
std::map<std::string, std::string> walk(const fs::path& top) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path rel = fs::relative(it->path(), top);
        const fs::file_status status = it->symlink_status();
        std::string value;
        if (fs::is_symlink(status)) {
            value = "link:" + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            value = "dir";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            value = "file:" + bytes.str();
        }
        out[rel.string()] = value;
    }
    return out;
}

// The "data" entries of a reply as "name=text" lines.
std::string dataLines(const XoCommand& reply) {
    const XoDataArray* d = cmdtest::data(reply);
    if (!d) return "<none>";
    std::string out;
    for (int i = 0; i < d->count(); ++i) {
        const XoAmfValue& v = d->getValue(static_cast<unsigned>(i));
        out += std::string(d->getName(static_cast<unsigned>(i)).c_str());
        out += '=';
        out += cmdtest::text(v);
        out += ';';
    }
    return out;
}

// The type of the status object's "data" value.
int dataType(const XoCommand& reply) {
    const XoDataArray* s = cmdtest::status(reply);
    return s ? s->getValue("data").getType() : -1;
}

// Runs a command line; its standard output.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        out.append(chunk, n);
    ::pclose(pipe);
    return out;
}

const char* kCommands[] = {"approveDebugSession",
                           "disconnectUsers",
                           "getGroupMembers",
                           "getGroups",
                           "getGroupStats",
                           "getLiveStreams",
                           "getLiveStreamStats",
                           "getNetStreams",
                           "getNetStreamStats",
                           "getRecordedStreams",
                           "getRecordedStreamStats",
                           "getScriptStats",
                           "getSharedObjects",
                           "getSharedObjectStats",
                           "getUsers",
                           "getUserStats",
                           "logLiveStream",
                           "logNetStream",
                           "getActiveInstances",
                           "unloadApp",
                           "reloadApp",
                           "removeApp",
                           "addApp",
                           "getApps"};

class AppInstanceTest : public CommandFixture {
protected:
    void SetUp() override {
        // Every command of this group over HTTP too.
        std::string allow = "ping";
        for (const char* name : kCommands)
            allow += std::string(",") + name;
        std::ifstream in(conf.dir / "Users.xml");
        std::ostringstream text;
        text << in.rdbuf();
        std::string users = text.str();
        const std::string old = "<Allow>ping,getApps</Allow>";
        users.replace(users.find(old), old.size(), "<Allow>" + allow + "</Allow>");
        fronttest::writeFile(conf.dir / "Users.xml", users);
        startService();
        // The virtual host's applications live in two folders of a temporary tree, beside
        // a folder that no command may touch.
        top = conf.dir / "tree";
        appsA = top / "appsA";
        appsB = top / "appsB";
        outside = top / "outside";
        fronttest::writeFile(appsA / "live" / "main.asc", "live");
        fronttest::writeFile(appsA / "live" / "streams" / "room1" / "a.flv", "a");
        fronttest::writeFile(appsA / "live" / "streams" / "room2" / "b.flv", "b");
        fronttest::writeFile(appsA / "live" / "sharedobjects" / "room1" / "so.fso", "so");
        fronttest::writeFile(appsA / "admin" / "main.asc", "admin");
        fronttest::writeFile(appsA / "plainfile", "not a folder");
        fronttest::writeFile(appsB / "vod" / "media" / "clip.flv", "clip");
        fronttest::writeFile(appsB / "live" / "other.txt", "second live");
        fronttest::writeFile(outside / "keep" / "data.txt", "keep");
        fronttest::writeFile(outside / "room3" / "c.flv", "c");
        fs::create_directory_symlink(outside, appsA / "linked");
        fs::create_directories(appsA / "chat");
        fs::create_directory_symlink(outside, appsA / "chat" / "streams");
        fronttest::writeFile(conf.dir / "_defaultRoot_" / "alpha" / "Application.xml",
                             "<Application/>");
        fronttest::writeFile(conf.dir / "_defaultRoot_" / "_defaultVHost_" / "Vhost.xml",
                             "<VirtualHost><AppsDir>" + appsA.string() + ";" + appsB.string() +
                                 "</AppsDir></VirtualHost>");
    }
    // The loaded-instance record of the process holds key.
    bool loaded(int32_t pid, const char* key) {
        return xotest::eventually([&] {
            MavServerSessionPtr s;
            return ipc->getSession(pid, s) &&
                   s->hasInstance(XoString(u"_defaultVHost_"), XoString(key));
        });
    }
    // The XPath expression's value in the XML answer of an HTTP request.
    std::string xpath(const std::string& commandAndQuery, const std::string& expression) {
        const std::string url = "http://127.0.0.1:" + std::to_string(adminPort) + "/admin/" +
                                commandAndQuery +
                                (commandAndQuery.find('?') == std::string::npos ? "?" : "&") +
                                "auser=admin&apswd=secret";
        std::string value = run("curl -s --max-time 20 '" + url + "' | xmllint --xpath '" +
                                expression + "' - 2>/dev/null");
        while (!value.empty() && value.back() == '\n')
            value.pop_back();
        return value;
    }

    // The process key of an instance by the distribution settings.
    std::string processKey(const char16_t* application, const char16_t* instance) {
        XoString key;
        ipc->getProcessKey(key, XoString(u"_defaultRoot_"), XoString(u"_defaultVHost_"),
                           XoString(application), XoString(instance));
        return mavtest::utf8(key);
    }
    // The scope of a process of the default virtual host under a process key.
    static std::string scopeOf(const std::string& key) {
        std::string scope = cmdtest::kDefaultScope;
        scope.append(":::").append(key);
        return scope;
    }

    fs::path top, appsA, appsB, outside;
};

TEST_F(AppInstanceTest, ActiveInstancesOfTheProcessesInReplyOrder) {
    // Nobody to ask: an empty ECMA array at once.
    auto reply = call("getActiveInstances");
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::level(*reply), "status");
    EXPECT_EQ(cmdtest::code(*reply), catalogue(zym::msg::kCommandSucceeded));
    EXPECT_EQ(dataType(*reply), XoAmfValue::kEcmaArray);
    EXPECT_EQ(dataLines(*reply), "");

    const int32_t a = startProcess({cmdtest::ok("getActiveInstances", R"(["a/x"])")});
    const int32_t b = startProcess(
        {cmdtest::delayed(cmdtest::ok("getActiveInstances", R"(["b/y",7,"c/z"])"), 200)});
    // A process of another virtual host is not asked.
    startProcess({cmdtest::ok("getActiveInstances", R"(["other/q"])")}, "_defaultRoot_:alpha");
    reply = call("getActiveInstances");
    ASSERT_TRUE(reply);
    EXPECT_EQ(dataType(*reply), XoAmfValue::kEcmaArray);
    EXPECT_EQ(dataLines(*reply), "0=a/x;1=b/y;2=;3=c/z;");
    // A number asks that process alone; a string is no filter.
    reply = call("getActiveInstances", {XoAmfValue(b)});
    ASSERT_TRUE(reply);
    EXPECT_EQ(dataLines(*reply), "0=b/y;1=;2=c/z;");
    reply = call("getActiveInstances", {XoAmfValue(a)});
    ASSERT_TRUE(reply);
    EXPECT_EQ(dataLines(*reply), "0=a/x;");
    reply = call("getActiveInstances", {XoAmfValue("1")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(dataLines(*reply), "0=a/x;1=b/y;2=;3=c/z;");
    // No process with that pid: empty.
    reply = call("getActiveInstances", {XoAmfValue(1)});
    ASSERT_TRUE(reply);
    EXPECT_EQ(dataLines(*reply), "");

    // Over HTTP: the same list under _0, _1, ... (pid or processID filter).
    EXPECT_EQ(xpath("getActiveInstances", "string(/result/level)"), "status");
    EXPECT_EQ(xpath("getActiveInstances", "string(/result/data/_0)"), "a/x");
    EXPECT_EQ(xpath("getActiveInstances", "string(/result/data/_3)"), "c/z");
    EXPECT_EQ(xpath("getActiveInstances?processID=" + std::to_string(b), "string(/result/data/_0)"),
              "b/y");
    EXPECT_EQ(xpath("getActiveInstances?pid=" + std::to_string(a), "count(/result/data/*)"), "1");
    EXPECT_TRUE(registryEmpty());
}

TEST_F(AppInstanceTest, ActiveInstancesErrorAndMalformedReplies) {
    startProcess({cmdtest::ok("getActiveInstances", R"(["a/x"])")});
    const int32_t bad = startProcess(
        {cmdtest::delayed(cmdtest::fail("getActiveInstances", "App.Busy", "busy"), 100)});
    auto reply = call("getActiveInstances");
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::level(*reply), "error");
    EXPECT_EQ(cmdtest::code(*reply), "App.Busy");
    EXPECT_EQ(cmdtest::description(*reply), "busy");
    // A success without a container "data", or a bare reply: a failure of the command.
    processes.erase(bad);
    ASSERT_TRUE(waitRegistered(bad, false));
    const int32_t bare = startProcess({"getActiveInstances reply"});
    reply = call("getActiveInstances");
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::level(*reply), "error");
    EXPECT_EQ(cmdtest::code(*reply), catalogue(zym::msg::kCommandFailed));
    processes.erase(bare);
    ASSERT_TRUE(waitRegistered(bare, false));
    startProcess({cmdtest::ok("getActiveInstances", "5")});
    reply = call("getActiveInstances");
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::level(*reply), "error");
    EXPECT_TRUE(registryEmpty());
}

// Three processes answer each command by their rules, A first, then B, then C; the
// merge rules decide the answer.
TEST_F(AppInstanceTest, ForwardedInstanceCommandsMergeByTheRules) {
    const int32_t a = startProcess(
        {cmdtest::echo("getNetStreams"), cmdtest::ok("getUsers", R"({"u":1})"),
         cmdtest::fail("getLiveStreams", "A.Error"), cmdtest::ok("approveDebugSession", "{}"),
         cmdtest::ok("getGroups", "{}"), cmdtest::fail("getSharedObjects", "A.Error"),
         cmdtest::ok("getGroupStats", "[]"), cmdtest::ok("getUserStats", R"({"only":"a"})")});
    // Only A: its reply as it is.
    auto reply = call("getUserStats", {XoAmfValue("live/room1"), XoAmfValue("u1")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(dataLines(*reply), "only=a;");
    reply = call("getSharedObjects", {XoAmfValue("live/room1")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::code(*reply), "A.Error");

    auto later = [](const std::string& rule, int ms) { return cmdtest::delayed(rule, ms); };
    const int32_t b = startProcess({later(cmdtest::echo("getNetStreams"), 80),
                                    later(cmdtest::ok("getUsers", R"({"u":2})"), 80),
                                    later(cmdtest::ok("getLiveStreams", R"({"l":"b"})"), 80),
                                    later(cmdtest::ok("approveDebugSession", R"({"d":1})"), 80),
                                    later(cmdtest::ok("getGroups", "{}"), 80),
                                    later(cmdtest::fail("getSharedObjects", "B.Error"), 80),
                                    later(cmdtest::ok("getGroupStats", "{}"), 80)});
    const int32_t c = startProcess(
        {later(cmdtest::echo("getNetStreams"), 160),
         later(cmdtest::ok("getUsers", R"({"u":3})"), 160), later("getLiveStreams reply", 160),
         later(cmdtest::ok("approveDebugSession", R"({"d":2})"), 160),
         later(cmdtest::ok("getGroups", "{}"), 160), later("getSharedObjects reply", 160),
         later(cmdtest::ok("getGroupStats", "7"), 160)});
    // A process of another virtual host is not asked.
    const int32_t other = startProcess({cmdtest::echo("getNetStreams")}, "_defaultRoot_:alpha");
    (void)other;

    const std::string failed = catalogue(zym::msg::kCommandFailed);
    struct Row {
        const char* command;
        const char* level;
        std::string code;
        std::string data; // dataLines of the answer
    };
    const Row rows[] = {
        // Three with data: an object of the three "data" values.
        {"getUsers", "status", catalogue(zym::msg::kCommandSucceeded),
         "0=<other>;1=<other>;2=<other>;"},
        // One error, one success with data, one bare: the success as it is.
        {"getLiveStreams", "status", "NetConnection.Call.Success", "l=b;"},
        // The first with empty data answers an approval.
        {"approveDebugSession", "status", "NetConnection.Call.Success", ""},
        // Successes with empty data only: a failure.
        {"getGroups", "error", failed, "<none>"},
        // Errors only: the first error as it is.
        {"getSharedObjects", "error", "A.Error", "<none>"},
        // Empty array, empty object, no container: a failure.
        {"getGroupStats", "error", failed, "<none>"},
        // No rule anywhere: bare replies, a failure.
        {"getScriptStats", "error", failed, "<none>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        reply = call(row.command, {XoAmfValue("live/room1")});
        ASSERT_TRUE(reply);
        EXPECT_EQ(cmdtest::level(*reply), row.level);
        EXPECT_EQ(cmdtest::code(*reply), row.code);
        EXPECT_EQ(dataLines(*reply), row.data);
    }
    reply = call("getUsers", {XoAmfValue("live/room1")});
    ASSERT_TRUE(reply);
    const XoDataArray* merged = cmdtest::data(*reply);
    ASSERT_TRUE(merged);
    EXPECT_EQ(dataType(*reply), XoAmfValue::kObject);
    for (int i = 0; i < 3; ++i) {
        const XoDataArray* one = merged->getValue(static_cast<unsigned>(i)).getDataArray();
        ASSERT_TRUE(one);
        EXPECT_EQ(cmdtest::text(one->getValue("u")), std::to_string(i + 1));
    }

    // The request reaches every process of the virtual host unchanged, and no other.
    reply = call("getNetStreams", {XoAmfValue("live/room1")});
    ASSERT_TRUE(reply);
    merged = cmdtest::data(*reply);
    ASSERT_TRUE(merged);
    std::vector<int32_t> pids;
    for (int i = 0; i < merged->count(); ++i) {
        const XoDataArray* echo = merged->getValue(static_cast<unsigned>(i)).getDataArray();
        ASSERT_TRUE(echo);
        pids.push_back(echo->getValue("pid").toInt());
        const XoDataArray* args = echo->getValue("args").getDataArray();
        ASSERT_TRUE(args);
        EXPECT_EQ(cmdtest::text(args->getValue(0u)), "live/room1");
    }
    EXPECT_EQ(pids, (std::vector<int32_t>{a, b, c}));

    // A first argument that is not a string fails at once; no argument is forwarded.
    reply = call("getUsers", {XoAmfValue(5)});
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::level(*reply), "error");
    reply = call("getUsers");
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::level(*reply), "status");

    // Over HTTP.
    EXPECT_EQ(xpath("getUsers?appInst=live/room1", "string(/result/data/_1/u)"), "2");
    EXPECT_EQ(xpath("getLiveStreams?appInst=live/room1", "string(/result/data/l)"), "b");
    EXPECT_EQ(xpath("getSharedObjects?appInst=live/room1", "string(/result/code)"), "A.Error");
    EXPECT_TRUE(registryEmpty());
}

// Each forwarded command reaches the process under its own name, over RTMP and HTTP.
TEST_F(AppInstanceTest, EveryForwardedCommandReachesTheProcesses) {
    const int32_t a = startProcess({cmdtest::echo()});
    const struct {
        const char* name;
        const char* query;
    } rows[] = {
        {"approveDebugSession", "appInst=live/i&pin=12"},
        {"disconnectUsers", "appInst=live/i&clients=1,2"},
        {"getGroupMembers", "appInst=live/i&gid=g"},
        {"getGroups", "appInst=live/i"},
        {"getGroupStats", "appInst=live/i&groupid=g"},
        {"getLiveStreams", "appInst=live/i"},
        {"getLiveStreamStats", "appInst=live/i&stream=s"},
        {"getNetStreams", "appInst=live/i"},
        {"getNetStreamStats", "appInst=live/i&sids=1"},
        {"getRecordedStreams", "appInst=live/i"},
        {"getRecordedStreamStats", "appInst=live/i&stream=s"},
        {"getScriptStats", "appInst=live/i"},
        {"getSharedObjects", "appInst=live/i"},
        {"getSharedObjectStats", "appInst=live/i&so=x&persistent=true"},
        {"getUsers", "appInst=live/i"},
        {"getUserStats", "appInst=live/i&uid=3"},
        {"logLiveStream", "appInst=live/i&stream=s&mode=a"},
        {"logNetStream", "appInst=live/i&clientid=c&streamid=1&mode=a"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto reply = call(row.name, {XoAmfValue("live/i")});
        ASSERT_TRUE(reply);
        EXPECT_EQ(cmdtest::dataText(*reply, "cmd"), row.name);
        EXPECT_EQ(cmdtest::dataText(*reply, "pid"), std::to_string(a));
        // The HTTP API hands the command on under its name in lower case.
        std::string lower = row.name;
        for (char& ch : lower)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(xpath(std::string(row.name) + "?" + row.query,
                        "translate(string(/result/data/cmd),"
                        "\"ABCDEFGHIJKLMNOPQRSTUVWXYZ\",\"abcdefghijklmnopqrstuvwxyz\")"),
                  lower);
    }
    EXPECT_TRUE(registryEmpty());
}

TEST_F(AppInstanceTest, UnloadGoesToTheProcessesWithTheInstanceLoaded) {
    const int32_t a = startProcess({cmdtest::echo("unloadApp")});
    const int32_t b = startProcess({cmdtest::delayed(cmdtest::echo("unloadApp"), 300)});
    processOf(a).write("onAppLoad live/room1");
    processOf(a).write("onAppLoad shared/i");
    processOf(b).write("onAppLoad rtmps://_defaultRoot_/_defaultVHost_/vod/x");
    processOf(b).write("onAppLoad shared/i");
    ASSERT_TRUE(loaded(a, "live/room1"));
    ASSERT_TRUE(loaded(a, "shared/i"));
    ASSERT_TRUE(loaded(b, "vod/x|secure"));
    ASSERT_TRUE(loaded(b, "shared/i"));

    struct Row {
        XoAmfValue arg;
        int32_t from; // 0: a failure
    };
    const Row rows[] = {
        {XoAmfValue("live/room1"), a},
        {XoAmfValue("LIVE/ROOM1"), a},
        // Loaded over rtmps: found by its plain text.
        {XoAmfValue("vod/x"), b},
        // The application alone: any of its instances.
        {XoAmfValue("vod"), b},
        {XoAmfValue("live/room2"), 0},
        {XoAmfValue("none"), 0},
        {XoAmfValue(""), 0},
        {XoAmfValue(3), 0},
        // Both have it: the first reply (A answers at once) answers.
        {XoAmfValue("shared/i"), a},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(cmdtest::text(row.arg));
        auto reply = call("unloadApp", {row.arg});
        ASSERT_TRUE(reply);
        if (row.from == 0) {
            EXPECT_EQ(cmdtest::level(*reply), "error");
            EXPECT_EQ(cmdtest::code(*reply), catalogue(zym::msg::kCommandFailed));
        } else {
            EXPECT_EQ(cmdtest::level(*reply), "status");
            EXPECT_EQ(cmdtest::dataText(*reply, "pid"), std::to_string(row.from));
        }
        EXPECT_TRUE(registryEmpty());
    }
    // B's late answer to the shared instance finds nobody; the next command is unaffected.
    EXPECT_FALSE(processOf(b).lineWith({"\"cmd\":\"unloadApp\"", "shared/i"}).empty());
    auto reply = call("unloadApp", {XoAmfValue("vod/x")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::dataText(*reply, "pid"), std::to_string(b));

    EXPECT_EQ(xpath("unloadApp?appInst=live/room1", "string(/result/data/pid)"), std::to_string(a));
    EXPECT_EQ(xpath("unloadApp?appInst=none/x", "string(/result/level)"), "error");
    EXPECT_TRUE(registryEmpty());
}

// The process that has the instance goes away before answering: a failure.
TEST_F(AppInstanceTest, UnloadFailsWhenTheProcessGoesAway) {
    const int32_t a = startProcess({cmdtest::drop("unloadApp")});
    processOf(a).write("onAppLoad live/room1");
    ASSERT_TRUE(loaded(a, "live/room1"));
    auto reply = call("unloadApp", {XoAmfValue("live/room1")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::level(*reply), "error");
    EXPECT_EQ(cmdtest::code(*reply), catalogue(zym::msg::kCommandFailed));
    EXPECT_TRUE(registryEmpty());
}

TEST_F(AppInstanceTest, ReloadGoesToTheServingProcesses) {
    // Without a master process and with nobody serving: a failure at once.
    auto reply = call("reloadApp", {XoAmfValue("live/room1")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::level(*reply), "error");
    reply = call("reloadApp", {XoAmfValue(1)});
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::level(*reply), "error");

    // A process of another process key does not serve the instance; the one whose key the
    // distribution settings give for it does.
    const std::string key = processKey(u"live", u"room1");
    ASSERT_FALSE(key.empty());
    const int32_t other = startProcess({cmdtest::echo("reloadApp")});
    const int32_t serving = startProcess({cmdtest::echo("reloadApp")}, scopeOf(key));
    (void)other;
    reply = call("reloadApp", {XoAmfValue("live/room1")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::level(*reply), "status");
    EXPECT_EQ(cmdtest::dataText(*reply, "pid"), std::to_string(serving));
    EXPECT_EQ(xpath("reloadApp?appInst=live/room1", "string(/result/data/pid)"),
              std::to_string(serving));
    EXPECT_TRUE(registryEmpty());
}

// Nobody serves the instance: the master process (IPC role 1) is asked to load it with
// message 112, and a process that connects within the looks gets the request.
TEST_F(AppInstanceTest, ReloadAsksTheMasterAndLooksAgain) {
    root->makeIpcQueue();
    ASSERT_TRUE(root->getIpcQueue()->start());
    ReloadApp::setPauseMs(600);
    const std::string key = processKey(u"vod", u"_definst_");
    auto master =
        process(scopeOf(key), {"--role", "1", "--no-connect", "--on", cmdtest::echo("reloadApp")});
    ASSERT_FALSE(master->lineWith({"\"ready\""}).empty());
    fronttest::AdminClient* client = admin();
    ASSERT_TRUE(client);
    // The application alone: its instance _definst_.
    ASSERT_TRUE(client->call("reloadApp", 2, {XoAmfValue("vod")}));
    const std::string line = master->lineWith({"\"ipc\":112"});
    ASSERT_FALSE(line.empty());
    EXPECT_NE(line.find(R"("amf":["_result","_defaultRoot_","_defaultVHost_","vod","_definst_",")" +
                        key + "\"]"),
              std::string::npos)
        << line;
    master->write("connect");
    std::unique_ptr<XoCommand> reply;
    ASSERT_TRUE(client->nextCommand(reply, 15000));
    EXPECT_EQ(cmdtest::level(*reply), "status");
    EXPECT_EQ(cmdtest::dataText(*reply, "pid"), std::to_string(master->getPid()));
    EXPECT_TRUE(registryEmpty());
    ReloadApp::setPauseMs(1000);
}

TEST_F(AppInstanceTest, AddAppCreatesOneFolderAndRefusesOtherNames) {
    auto reply = call("getApps");
    ASSERT_TRUE(reply);
    EXPECT_EQ(dataType(*reply), XoAmfValue::kEcmaArray);
    // Names of both folders, each once; admin, files and the link's target are no
    // applications of their own (the link counts as a folder name).
    EXPECT_EQ(dataLines(*reply), "total_apps=4;0=chat;1=linked;2=live;3=vod;");

    const auto before = walk(top);
    XoAmfValue nul;
    nul.setString(std::string_view("x\0y", 3));
    XoAmfValue onlyNul;
    onlyNul.setString(std::string_view("\0", 1));
    const std::vector<XoAmfValue> refused = {XoAmfValue(""),
                                             XoAmfValue("."),
                                             XoAmfValue(".."),
                                             XoAmfValue("a/b"),
                                             XoAmfValue("a\\b"),
                                             XoAmfValue("../x"),
                                             XoAmfValue("/abs"),
                                             XoAmfValue("..\\x"),
                                             XoAmfValue("new/"),
                                             XoAmfValue("plainfile"),
                                             XoAmfValue("tab\tname"),
                                             nul,
                                             onlyNul,
                                             XoAmfValue(7),
                                             XoAmfValue(true)};
    for (const XoAmfValue& name : refused) {
        SCOPED_TRACE(cmdtest::text(name));
        reply = call("addApp", {name});
        ASSERT_TRUE(reply);
        EXPECT_EQ(cmdtest::level(*reply), "error");
        EXPECT_EQ(cmdtest::code(*reply), catalogue(zym::msg::kCommandFailed));
    }
    reply = call("addApp");
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::level(*reply), "error");
    EXPECT_EQ(walk(top), before);

    // A new name: one folder in the first applications folder; an existing one succeeds.
    reply = call("addApp", {XoAmfValue("fresh")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::level(*reply), "status");
    EXPECT_EQ(cmdtest::data(*reply), nullptr);
    auto expected = before;
    expected["appsA/fresh"] = "dir";
    EXPECT_EQ(walk(top), expected);
    reply = call("addApp", {XoAmfValue("vod")}); // exists in the second folder only
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::level(*reply), "status");
    expected["appsA/vod"] = "dir";
    EXPECT_EQ(walk(top), expected);
    reply = call("addApp", {XoAmfValue("fresh")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::level(*reply), "status");
    EXPECT_EQ(walk(top), expected);
    reply = call("getApps", {XoAmfValue(false)});
    ASSERT_TRUE(reply);
    EXPECT_EQ(dataLines(*reply), "total_apps=5;");

    // Over HTTP.
    EXPECT_EQ(xpath("addApp?app=viahttp", "string(/result/level)"), "status");
    EXPECT_TRUE(fs::is_directory(appsA / "viahttp"));
    EXPECT_EQ(xpath("addApp?app=..", "string(/result/level)"), "error");
    EXPECT_EQ(xpath("getApps", "string(/result/data/total_apps)"), "6");
    EXPECT_TRUE(registryEmpty());
}

TEST_F(AppInstanceTest, RemoveAppRefusedNamesLeaveTheTreeAlone) {
    const auto before = walk(top);
    XoAmfValue nul;
    nul.setString(std::string_view("\0", 1));
    XoAmfValue nulInstance;
    nulInstance.setString(std::string_view("live/\0", 6));
    const std::vector<XoAmfValue> refused = {
        XoAmfValue(""), XoAmfValue("."), XoAmfValue(".."), XoAmfValue("/"), XoAmfValue("/x"),
        XoAmfValue("/live"), XoAmfValue("./live"), XoAmfValue("a\\b"), XoAmfValue("..\\appsA"),
        XoAmfValue("admin"), XoAmfValue("ADMIN"), XoAmfValue("Admin/room1"), XoAmfValue("live/.."),
        XoAmfValue("live/."), XoAmfValue("live/room1/.."), XoAmfValue("live/a\\..\\.."),
        XoAmfValue("live/../../outside"),
        // A link in place of the application folder is not followed (nor removed).
        XoAmfValue("linked"),
        // Nothing of that name: the removal fails.
        XoAmfValue("missing"), XoAmfValue("plainfile"), nul, nulInstance, XoAmfValue(4),
        XoAmfValue(false)};
    for (const XoAmfValue& name : refused) {
        SCOPED_TRACE(cmdtest::text(name));
        auto reply = call("removeApp", {name});
        ASSERT_TRUE(reply);
        EXPECT_EQ(cmdtest::level(*reply), "error");
        EXPECT_EQ(cmdtest::code(*reply), catalogue(zym::msg::kCommandFailed));
        EXPECT_EQ(walk(top), before);
    }
    auto reply = call("removeApp");
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::level(*reply), "error");
    // The streams folder of chat is a link to the outside: an instance removal of chat
    // follows it nowhere and succeeds with nothing removed.
    reply = call("removeApp", {XoAmfValue("chat/room3")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::level(*reply), "status");
    EXPECT_EQ(walk(top), before);
    EXPECT_EQ(xpath("removeApp?app=..", "string(/result/level)"), "error");
    EXPECT_EQ(xpath("removeApp?app=", "string(/result/level)"), "error");
    EXPECT_EQ(walk(top), before);
    EXPECT_TRUE(registryEmpty());
}

TEST_F(AppInstanceTest, RemoveAppDeletesOnlyWhatItNames) {
    auto reply = call("getApps");
    ASSERT_TRUE(reply);
    auto expected = walk(top);
    // An instance: its streams and shared-object folders only.
    reply = call("removeApp", {XoAmfValue("live/room1")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::level(*reply), "status");
    EXPECT_EQ(cmdtest::data(*reply), nullptr);
    for (const char* gone :
         {"appsA/live/streams/room1", "appsA/live/streams/room1/a.flv",
          "appsA/live/sharedobjects/room1", "appsA/live/sharedobjects/room1/so.fso"})
        expected.erase(gone);
    EXPECT_EQ(walk(top), expected);
    // An instance with no folders: nothing to do.
    reply = call("removeApp", {XoAmfValue("live/nosuch")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::level(*reply), "status");
    EXPECT_EQ(walk(top), expected);

    // The application folder of the first applications folder that has it.
    reply = call("removeApp", {XoAmfValue("live")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::level(*reply), "status");
    for (auto it = expected.begin(); it != expected.end();)
        it = it->first.rfind("appsA/live", 0) == 0 ? expected.erase(it) : std::next(it);
    EXPECT_EQ(walk(top), expected);
    // Over HTTP: the next one (in the second folder); the list is rescanned.
    EXPECT_EQ(xpath("removeApp?app=live", "string(/result/level)"), "status");
    for (auto it = expected.begin(); it != expected.end();)
        it = it->first.rfind("appsB/live", 0) == 0 ? expected.erase(it) : std::next(it);
    EXPECT_EQ(walk(top), expected);
    reply = call("getApps", {XoAmfValue(true), XoAmfValue(false)});
    ASSERT_TRUE(reply);
    EXPECT_EQ(dataLines(*reply), "total_apps=3;0=chat;1=linked;2=vod;");
    // The link in place of an application: only the link would go, and it is refused.
    EXPECT_TRUE(fs::exists(outside / "keep" / "data.txt"));
    EXPECT_TRUE(registryEmpty());
}

// A process with the application or the instance loaded removes it itself; the folders
// stay.
TEST_F(AppInstanceTest, RemoveAppGoesToTheProcessesWithItLoaded) {
    const int32_t a = startProcess({cmdtest::echo("removeApp")});
    const int32_t b = startProcess({cmdtest::delayed(cmdtest::fail("removeApp", "B.Busy"), 100)});
    processOf(a).write("onAppLoad live/room1");
    processOf(b).write("onAppLoad live/room2");
    processOf(b).write("onAppLoad rtmps://_defaultRoot_/_defaultVHost_/vod/x");
    ASSERT_TRUE(loaded(a, "live/room1"));
    ASSERT_TRUE(loaded(b, "live/room2"));
    ASSERT_TRUE(loaded(b, "vod/x"));
    const auto before = walk(top);

    // One process with the instance: its success answers (no data).
    auto reply = call("removeApp", {XoAmfValue("live/room1")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::level(*reply), "status");
    EXPECT_EQ(cmdtest::data(*reply), nullptr);
    EXPECT_FALSE(processOf(a).lineWith({"\"cmd\":\"removeApp\""}).empty());
    // The application: both have it, B's error answers.
    reply = call("removeApp", {XoAmfValue("live")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::code(*reply), "B.Busy");
    // Loaded over rtmps: found by its plain text.
    reply = call("removeApp", {XoAmfValue("vod/x")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(cmdtest::code(*reply), "B.Busy");
    EXPECT_EQ(walk(top), before);
    EXPECT_TRUE(registryEmpty());
}

TEST_F(AppInstanceTest, GetAppsArguments) {
    auto reply = call("getApps", {XoAmfValue(false)});
    ASSERT_TRUE(reply);
    EXPECT_EQ(dataType(*reply), XoAmfValue::kEcmaArray);
    EXPECT_EQ(dataLines(*reply), "total_apps=4;");
    fs::create_directories(appsB / "late");
    reply = call("getApps", {XoAmfValue(true)});
    ASSERT_TRUE(reply);
    EXPECT_EQ(dataLines(*reply), "total_apps=4;0=chat;1=linked;2=live;3=vod;");
    // Rescanned on request.
    reply = call("getApps", {XoAmfValue(true), XoAmfValue(true)});
    ASSERT_TRUE(reply);
    EXPECT_EQ(dataLines(*reply), "total_apps=5;0=chat;1=late;2=linked;3=live;4=vod;");
    for (const auto& args : std::vector<std::vector<XoAmfValue>>{
             {XoAmfValue("true")}, {XoAmfValue(true), XoAmfValue(1)}, {XoAmfValue(1)}}) {
        reply = call("getApps", args);
        ASSERT_TRUE(reply);
        EXPECT_EQ(cmdtest::level(*reply), "error");
    }
    EXPECT_EQ(xpath("getApps?verbose=false", "count(/result/data/*)"), "1");
    EXPECT_EQ(xpath("getApps", "string(/result/data/_1)"), "late");
    EXPECT_TRUE(registryEmpty());
}

} // namespace
