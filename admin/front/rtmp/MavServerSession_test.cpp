#include "admin/processes/MavServerSession.h"

#include "admin/front/rtmp/MavIpcTestSupport_test.h"
#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

using fronttest::AdminClient;
using fronttest::member;
using ipctest::Child;
using mavtest::utf8;

namespace {

const char* const kScope = "_defaultRoot_:_defaultVHost_:live:room1:";

class ServerProcessTest : public ipctest::IpcFixture {
protected:
    void SetUp() override { startAdaptors(); }

    std::unique_ptr<AdminClient> admin() {
        auto client = std::make_unique<AdminClient>(adminPort);
        std::unique_ptr<XoCommand> reply;
        if (!client->handshake() || !client->connect("admin", "secret") ||
            !client->nextCommand(reply) ||
            member(*reply, "code") != "NetConnection.Connect.Success") {
            ADD_FAILURE() << "administrator login failed";
            return nullptr;
        }
        return client;
    }
    // A server process that connected; its pid in pid.
    std::unique_ptr<Child> connected(const std::string& scope, std::vector<std::string> more,
                                     int32_t& pid) {
        auto child = process(scope, std::move(more));
        EXPECT_NE(child->lineWith({"\"ready\":true", "\"connected\":true"}), "") << scope;
        pid = child->getPid();
        EXPECT_TRUE(waitRegistered(pid, true)) << scope;
        return child;
    }
    // A raw client of the IPC port that sends connect with scope and pid.
    std::unique_ptr<AdminClient> rawProcess(const char* scope, XoAmfValue pid, bool& accepted) {
        auto client = std::make_unique<AdminClient>(ipcPort);
        EXPECT_TRUE(client->handshake());
        auto* object = new XoDataArray(2);
        object->append("scope", XoAmfValue(scope));
        object->append("pid", pid);
        EXPECT_TRUE(client->call("connect", 7, {}, object));
        std::unique_ptr<XoCommand> reply;
        accepted = client->nextCommand(reply, 3000) && fronttest::nameOf(*reply) == "_result" &&
                   member(*reply, "code") == "NetConnection.Connect.Success" &&
                   reply->getTransactionId().toInt() == 7;
        return client;
    }
};

TEST_F(ServerProcessTest, FannedOutCommandCompletesByReplyAndByKill) {
    int32_t pidA = 0, pidB = 0;
    auto a = connected(kScope, {"--on", "getLiveStreams reply --delay=20"}, pidA);
    auto b =
        connected("_defaultRoot_:_defaultVHost_:vod::", {"--on", "getLiveStreams ignore"}, pidB);
    MavServerSessionPtr sa;
    ASSERT_TRUE(ipc->getSession(pidA, sa));
    EXPECT_EQ(utf8(sa->getScope()), kScope);
    EXPECT_EQ(utf8(sa->getAdaptorName()), "_defaultRoot_");
    EXPECT_EQ(utf8(sa->getVHostName()), "_defaultVHost_");
    EXPECT_EQ(utf8(sa->getAppName()), "live");
    EXPECT_EQ(utf8(sa->getInstanceName()), "room1");
    EXPECT_EQ(utf8(sa->getProcessSuffix()), "");
    ASSERT_TRUE(sa->getVHost());
    EXPECT_EQ(utf8(sa->getVHost()->getVHostName()), "_defaultVHost_");

    auto client = admin();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->call("getLiveStreams", 5, {}));
    std::string seenA = a->lineWith({"\"cmd\":\"getLiveStreams\"", "reqid"});
    EXPECT_NE(seenA, "");
    EXPECT_NE(b->lineWith({"\"cmd\":\"getLiveStreams\"", "reqid"}), "");
    // A has answered, B never will: the command waits until B goes.
    std::unique_ptr<XoCommand> reply;
    EXPECT_FALSE(client->nextCommand(reply, 500));
    EXPECT_EQ(adaptor->getPendingCount(), 1u);
    b->kill();
    ASSERT_TRUE(client->nextCommand(reply, 10000));
    EXPECT_EQ(fronttest::nameOf(*reply), "_result");
    EXPECT_EQ(reply->getTransactionId().toInt(), 5);
    EXPECT_EQ(member(*reply, "replies"), "1");
    EXPECT_EQ(member(*reply, "pids"), std::to_string(pidA));
    EXPECT_TRUE(waitRegistered(pidB, false));
    // The handler leaves the registry right after its answer.
    EXPECT_TRUE(xotest::eventually([&] { return adaptor->getPendingCount() == 0; }));

    // Both answer: the reply comes after the second.
    int32_t pidC = 0;
    auto c = connected("_defaultRoot_:_defaultVHost_", {"--on", "getLiveStreams reply --delay=200"},
                       pidC);
    ASSERT_TRUE(client->call("getLiveStreams", 6, {}));
    ASSERT_TRUE(client->nextCommand(reply, 10000));
    EXPECT_EQ(reply->getTransactionId().toInt(), 6);
    EXPECT_EQ(member(*reply, "replies"), "2");
    EXPECT_EQ(member(*reply, "pids"), std::to_string(pidA) + "," + std::to_string(pidC));
    EXPECT_EQ(ipc->getSessionCount(), 2u);
}

TEST_F(ServerProcessTest, AppLoadAndUnloadKeepTheInstanceMap) {
    int32_t pid = 0;
    auto a = connected(kScope, {}, pid);
    MavServerSessionPtr s;
    ASSERT_TRUE(ipc->getSession(pid, s));
    auto waitFor = [&](const char* key, bool present) {
        const auto deadline = ipctest::Clock::now() + std::chrono::seconds(10);
        while (s->hasInstance(XoString(u"_defaultVHost_"), XoString(key)) != present) {
            if (ipctest::Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    };
    a->write("onAppLoad rtmps://_defaultRoot_/_defaultVHost_/live/room1");
    EXPECT_TRUE(waitFor("live/room1|secure", true));
    // The commands ask by the plain instance text (either case).
    EXPECT_TRUE(s->hasInstance(XoString(u"_defaultVHost_"), XoString(u"LIVE/ROOM1")));
    EXPECT_FALSE(s->hasInstance(XoString(u"_defaultVHost_"), XoString(u"live/room")));
    a->write("onAppLoad rtmp://_defaultRoot_/_defaultVHost_/live/room2");
    EXPECT_TRUE(waitFor("live/room2", true));
    a->write("onAppLoad rtmp://_defaultRoot_/_defaultVHost_/live/a/b/c");
    EXPECT_TRUE(waitFor("live/a/b/c", true));
    EXPECT_TRUE(s->hasInstancePrefix(XoString(u"_DEFAULTVHOST_"), XoString(u"LIVE/")));
    // An unload through either scheme removes the instance.
    a->write("onAppUnload rtmp://_defaultRoot_/_defaultVHost_/live/room1");
    EXPECT_TRUE(waitFor("live/room1|secure", false));
    a->write("onAppUnload rtmp://_defaultRoot_/_defaultVHost_/live/room2");
    EXPECT_TRUE(waitFor("live/room2", false));
    EXPECT_EQ(s->getInstances(XoString(u"_defaultVHost_")).size(), 1u);
    // The process stays connected and registered throughout.
    EXPECT_TRUE(s->isConnected());
}

TEST_F(ServerProcessTest, AppUriForms) {
    struct {
        const char16_t* uri;
        bool ok;
        const char* app;
        const char* inst;
    } cases[] = {
        {u"rtmp://a/v/live/room1", true, "live", "room1"},
        {u"rtmps://a/v/live/", true, "live", ""},
        {u"rtmp://a/v/live/x/y", true, "live", "x/y"},
        {u"rtmp://a/v/live", false, "", ""},
        {u"http://a/v/live/x", false, "", ""},
        {u"", false, "", ""},
    };
    xotest::ReportCapture quiet;
    for (const auto& c : cases) {
        XoString adaptorName, vhost, app, inst;
        EXPECT_EQ(MavServerSession::parseAppUri(XoString(c.uri), adaptorName, vhost, app, inst),
                  c.ok)
            << utf8(XoString(c.uri));
        if (!c.ok) continue;
        EXPECT_EQ(utf8(adaptorName), "a");
        EXPECT_EQ(utf8(vhost), "v");
        EXPECT_EQ(utf8(app), c.app);
        EXPECT_EQ(utf8(inst), c.inst);
    }
}

TEST_F(ServerProcessTest, OnlyLiveProcessesOfThisMachineWithConfiguredHostsAreAccepted) {
    xotest::ReportCapture reports;
    int32_t pidA = 0;
    auto a = connected(kScope, {}, pidA);
    // A dead process id: a child that has ended.
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    struct {
        std::string scope;
        std::vector<std::string> more;
    } cases[] = {
        {kScope, {"--pid", std::to_string(pidA)}}, // another live process's id
        {kScope, {"--pid", std::to_string(dead)}}, // a dead process
        {kScope, {"--pid", "0"}},                  // none
        {kScope, {"--pid", "none"}},               // left out
        {"::_defaultVHost_", {}},                  // no adaptor
        {"_defaultRoot_:nosuch:live", {}},         // not a configured virtual host
        {"_defaultRoot_:..:live", {}},             // not a plain name
        {kScope, {"--connect-name", "onLog"}},     // something else first
    };
    for (const auto& c : cases) {
        auto refused = process(c.scope, c.more);
        EXPECT_NE(refused->lineWith({"\"event\""}), "") << c.scope;
        EXPECT_EQ(refused->wait(), 1) << c.scope;
        MavServerSessionPtr s;
        EXPECT_FALSE(ipc->getSession(refused->getPid(), s)) << c.scope;
    }
    EXPECT_EQ(reports.count(zym::msg::kServerProcessRefused), 4);
    // Refused processes are refused once, by their claim or by their scope, and never
    // logged as disconnected: only an accepted session names its pid there.
    EXPECT_EQ(reports.count(zym::msg::kServerProcessUnknownVHost), 3);
    EXPECT_EQ(reports.count(zym::msg::kServerProcessDisconnected), 0);
    EXPECT_EQ(reports.count(zym::msg::kServerProcessConnected), 1);
    // The foreign claim changed nothing of the live process's registration.
    MavServerSessionPtr s;
    ASSERT_TRUE(ipc->getSession(pidA, s));
    EXPECT_TRUE(s->isConnected());
    EXPECT_EQ(ipc->getSessionCount(), 1u);
    // Six parts: accepted, the sixth ignored.
    int32_t pidSix = 0;
    auto six = connected("_defaultRoot_:_defaultVHost_:live:room1:_2:extra", {}, pidSix);
    ASSERT_TRUE(ipc->getSession(pidSix, s));
    EXPECT_EQ(utf8(s->getProcessSuffix()), "_2");
}

TEST_F(ServerProcessTest, ClosingTheOlderOfTwoSessionsKeepsTheNewerOne) {
    xotest::ReportCapture quiet;
    const int32_t own = static_cast<int32_t>(::getpid());
    bool accepted = false;
    auto first = rawProcess(kScope, XoAmfValue(own), accepted);
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(waitRegistered(own, true));
    MavServerSessionPtr older;
    ASSERT_TRUE(ipc->getSession(own, older));
    // The pid sent as a string is read as a number.
    auto second = rawProcess("_defaultRoot_:_defaultVHost_:vod",
                             XoAmfValue(std::to_string(own).c_str()), accepted);
    ASSERT_TRUE(accepted);
    const auto deadline = ipctest::Clock::now() + std::chrono::seconds(10);
    MavServerSessionPtr newer;
    while ((!ipc->getSession(own, newer) || newer == older) && ipctest::Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_NE(newer.get(), older.get());
    first.reset();
    const auto closing = ipctest::Clock::now() + std::chrono::seconds(10);
    while (older->isConnected() && ipctest::Clock::now() < closing)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    MavServerSessionPtr still;
    ASSERT_TRUE(ipc->getSession(own, still));
    EXPECT_EQ(still.get(), newer.get());
    std::vector<MavServerSessionPtr> all;
    ipc->getSessions(XoString(u"_defaultRoot_"), XoString(u"_defaultVHost_"), XoString(),
                     XoString(), XoString(), all);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].get(), newer.get());

    // A reply for a command that is not pending is dropped and the connection stays; one
    // without a reqid closes it.
    auto* object = new XoDataArray(2);
    object->append("reqid", XoAmfValue(17));
    object->append("pid", XoAmfValue(own));
    ASSERT_TRUE(second->call("_result", 3, {}, object));
    std::unique_ptr<XoCommand> reply;
    EXPECT_FALSE(second->nextCommand(reply, 300));
    EXPECT_FALSE(second->isClosed());
    auto* bare = new XoDataArray(1);
    bare->append("pid", XoAmfValue(own));
    ASSERT_TRUE(second->call("_result", 4, {}, bare));
    EXPECT_TRUE(second->waitClosed());
    EXPECT_TRUE(waitRegistered(own, false));
}

TEST_F(ServerProcessTest, FirstBytesThatAreNoRtmpVersionCloseTheConnection) {
    xotest::ReportCapture quiet;
    for (uint8_t first : {uint8_t(6), uint8_t(0x47)}) {
        int fd = enginetest::connectLoopback(ipcPort);
        ASSERT_GE(fd, 0);
        uint8_t bytes[4] = {first, 'E', 'T', ' '};
        ASSERT_EQ(::send(fd, bytes, sizeof bytes, MSG_NOSIGNAL), 4);
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1) << int(first);
        char c;
        EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << int(first);
        ::close(fd);
    }
}

// The fixture's listener helper, for adaptors made outside it.
struct ListenOnLoopback : ipctest::IpcFixture {
    using ipctest::IpcFixture::listen;
};

// Who may be a server process: its user ids must all be the allowed user, or it must be in
// the allowed group (effective or supplementary).
TEST(IpcPeerIdentity, UserIdsAllOrTheGroup) {
    MavAdminIpcProtocol ipc;
    auto ids = [](uint32_t uid, uint32_t gid, std::vector<uint32_t> groups = {}) {
        PlProcessCredentials c;
        for (uint32_t& u : c.uids)
            u = uid;
        for (uint32_t& g : c.gids)
            g = gid;
        c.groups = std::move(groups);
        return c;
    };
    // By default: the service's own user.
    EXPECT_TRUE(ipc.isAllowedPeer(ids(plEffectiveUserId(), 12345)));
    ipc.setAllowedPeer(1000, false, 0);
    EXPECT_TRUE(ipc.isAllowedPeer(ids(1000, 1000)));
    EXPECT_FALSE(ipc.isAllowedPeer(ids(plEffectiveUserId() + 1, 1000)));
    PlProcessCredentials mixed = ids(1000, 1000);
    mixed.uids[0] = 65534; // started by another user, now running as 1000
    EXPECT_FALSE(ipc.isAllowedPeer(mixed));
    mixed = ids(1000, 1000);
    mixed.uids[2] = 0; // may switch back to root
    EXPECT_FALSE(ipc.isAllowedPeer(mixed));
    ipc.setAllowedPeer(1000, true, 4242);
    EXPECT_TRUE(ipc.isAllowedPeer(ids(65534, 4242)));
    EXPECT_TRUE(ipc.isAllowedPeer(ids(65534, 100, {7, 4242})));
    EXPECT_FALSE(ipc.isAllowedPeer(ids(65534, 100, {7, 8})));
    PlProcessCredentials realOnly = ids(65534, 100);
    realOnly.gids[0] = 4242; // only the real group: not running in it
    EXPECT_FALSE(ipc.isAllowedPeer(realOnly));
}

// IpcUser and IpcGroup of Server.xml, by name or number; a name that is not known is
// ignored with a warning and leaves the service's own user.
TEST(IpcPeerIdentity, SettingsOfServerXml) {
    struct Case {
        const char* user;
        const char* group;
        uint32_t acceptedUid;  // a process of this user is accepted
        int64_t acceptedGroup; // a process in this group is accepted (-1: none tested)
        int warnings;
    } cases[] = {
        {"", "", plEffectiveUserId(), -1, 0},
        {"65534", "", 65534, -1, 0},
        {"root", "4242", 0, 4242, 0},
        {"no-such-user-zq7", "", plEffectiveUserId(), -1, 1},
        {"", "no-such-group-zq7", plEffectiveUserId(), -1, 1},
    };
    for (const Case& c : cases) {
        const std::string xml = std::string("<Server><AdminServer><IpcUser>") + c.user +
                                "</IpcUser><IpcGroup>" + c.group +
                                "</IpcGroup></AdminServer><ResourceLimits><Protocol><ACCP>"
                                "<MaxAppInstances>7</MaxAppInstances></ACCP></Protocol>"
                                "</ResourceLimits></Server>";
        mavtest::TestRoot root(xml.c_str());
        xotest::ReportCapture reports;
        MavAdminIpcProtocol ipc;
        ListenOnLoopback::listen(ipc);
        ASSERT_TRUE(ipc.start()) << c.user;
        PlProcessCredentials p;
        for (uint32_t& u : p.uids)
            u = c.acceptedUid;
        p.gids[1] = 99999;
        EXPECT_TRUE(ipc.isAllowedPeer(p)) << c.user;
        for (uint32_t& u : p.uids)
            u = c.acceptedUid + 1;
        EXPECT_FALSE(ipc.isAllowedPeer(p)) << c.user;
        if (c.acceptedGroup >= 0) {
            p.gids[1] = static_cast<uint32_t>(c.acceptedGroup);
            EXPECT_TRUE(ipc.isAllowedPeer(p)) << c.group;
        }
        EXPECT_EQ(reports.count(zym::msg::kIpcPeerSettingUnknown), c.warnings) << c.user << c.group;
        EXPECT_EQ(ipc.getMaxInstances(), 7);
        ipc.stop();
    }
    mavtest::TestRoot bare("<Server/>");
    MavAdminIpcProtocol defaults;
    ListenOnLoopback::listen(defaults);
    ASSERT_TRUE(defaults.start());
    EXPECT_EQ(defaults.getMaxInstances(), MavAdminIpcProtocol::kDefaultMaxInstances);
    defaults.stop();
}

// A stand-in server process that runs as another user is refused and receives nothing;
// named by IpcUser, the same user is accepted.
TEST_F(ServerProcessTest, ProcessOfAnotherUserIsRefusedUnlessItsUserIsAllowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process of another user";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    xotest::ReportCapture reports;
    const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                               "--clear-groups"};
    auto foreign = [&](std::vector<std::string> more) {
        std::vector<std::string> args = asNobody;
        args.insert(args.end(), {ZYM_FAKE_SERVER_PROCESS, "--port", std::to_string(ipcPort),
                                 "--scope", kScope, "--no-stdin", "--timeout", "20"});
        args.insert(args.end(), more.begin(), more.end());
        return std::make_unique<Child>(args);
    };
    auto refused = foreign({});
    EXPECT_NE(refused->lineWith({"\"event\""}), "");
    EXPECT_EQ(refused->wait(), 1);
    EXPECT_EQ(reports.count(zym::msg::kServerProcessWrongUser), 1);
    EXPECT_EQ(ipc->getSessionCount(), 0u);

    ipc->setAllowedPeer(0, true, 65534);
    auto member = foreign({"--on", "getLiveStreams reply"});
    EXPECT_NE(member->lineWith({"\"ready\":true", "\"connected\":true"}), "");
    EXPECT_TRUE(waitRegistered(member->getPid(), true));
}

// A process may keep so many application instances, each with an address of bounded
// length; past either bound a load is not recorded and warned about once.
TEST_F(ServerProcessTest, LoadedInstancesAreBoundedInNumberAndLength) {
    xotest::ReportCapture reports;
    int32_t pid = 0;
    auto a = connected(kScope, {}, pid);
    MavServerSessionPtr s;
    ASSERT_TRUE(ipc->getSession(pid, s));
    const XoString vhost(u"_defaultVHost_");
    const std::string prefix = "rtmp://_defaultRoot_/_defaultVHost_/live/";
    const std::string longest(MavAdminIpcProtocol::kMaxInstanceUri - prefix.size(), 'x');
    a->write("onAppLoad " + prefix + longest + "y");
    a->write("onAppLoad " + prefix + longest + "z");
    a->write("onAppLoad " + prefix + longest);
    const XoString key(("live/" + longest).c_str());
    ASSERT_TRUE(xotest::eventually([&] { return s->hasInstance(vhost, key); }));
    EXPECT_EQ(s->getInstances(vhost).size(), 1u);
    EXPECT_EQ(reports.count(zym::msg::kServerProcessInstanceTooLong), 1);

    ipc->setMaxInstances(3);
    for (int i = 1; i <= 4; ++i)
        a->write("onAppLoad " + prefix + "r" + std::to_string(i));
    ASSERT_TRUE(reports.waitForCount(zym::msg::kServerProcessInstanceLimit, 1));
    // Loading one that is recorded already changes nothing; an unload makes room, also
    // for another host's instance.
    a->write("onAppLoad " + prefix + "r1");
    a->write("onAppUnload " + prefix + "r1");
    a->write("onAppLoad rtmp://_defaultRoot_/otherHost/live/r5");
    ASSERT_TRUE(xotest::eventually(
        [&] { return s->hasInstance(XoString(u"otherHost"), XoString(u"live/r5")); }));
    a->write("onAppLoad " + prefix + "r6");
    a->write("onAppUnload " + prefix + "r2");
    a->write("onAppLoad " + prefix + "r7");
    ASSERT_TRUE(xotest::eventually([&] { return s->hasInstance(vhost, XoString(u"live/r7")); }));
    EXPECT_FALSE(s->hasInstance(vhost, XoString(u"live/r3")));
    EXPECT_FALSE(s->hasInstance(vhost, XoString(u"live/r4")));
    EXPECT_FALSE(s->hasInstance(vhost, XoString(u"live/r6")));
    EXPECT_EQ(s->getInstances(vhost).size(), 2u);
    EXPECT_EQ(reports.count(zym::msg::kServerProcessInstanceLimit), 1);
    EXPECT_EQ(reports.count(zym::msg::kServerProcessInstanceTooLong), 1);
    EXPECT_TRUE(s->isConnected());
}

// Input that cannot be decoded: after the connect the report carries the first bytes of
// the message (at most 64); before it, the connect's bytes never reach the log.
TEST_F(ServerProcessTest, UndecodableInputIsReportedWithBoundedBytesButNeverAConnect) {
    xotest::ReportCapture reports;
    const int32_t own = static_cast<int32_t>(::getpid());
    // A command whose third value has no AMF0 marker.
    auto undecodable = [](const std::string& name) {
        rtmptest::Bytes body = {2, 0, static_cast<uint8_t>(name.size())};
        body.insert(body.end(), name.begin(), name.end());
        body.insert(body.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1F});
        body.insert(body.end(), 100, 'Q');
        return body;
    };
    bool accepted = false;
    auto client = rawProcess(kScope, XoAmfValue(own), accepted);
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(client->sendMessage(20, undecodable("onLog")));
    EXPECT_TRUE(client->waitClosed());
    ASSERT_TRUE(reports.waitForCount(zym::msg::kServerProcessUndecodable, 1));
    for (const xotest::Report& r : reports.reports()) {
        if (r.id != zym::msg::kServerProcessUndecodable) continue;
        ASSERT_EQ(r.args.size(), 3u);
        EXPECT_EQ(r.args[0], std::to_string(own));
        // Printable bytes shown as themselves, the others in hexadecimal; 64 bytes in all,
        // so the run of Q is cut.
        EXPECT_EQ(r.args[2].rfind("02 00 05 o n L o g 00 00 00 00 00 00 00 00 00 1F Q Q ", 0), 0u)
            << r.args[2];
        const size_t qs = std::count(r.args[2].begin(), r.args[2].end(), 'Q');
        EXPECT_EQ(qs, 64u - 3 - 5 - 10) << r.args[2];
    }

    // The same bytes as the connect: only the peer's address is reported.
    auto early = std::make_unique<AdminClient>(ipcPort);
    ASSERT_TRUE(early->handshake());
    rtmptest::Bytes connect = undecodable("connect");
    const std::string secret = "scope-secret-zq7";
    connect.insert(connect.end(), secret.begin(), secret.end());
    ASSERT_TRUE(early->sendMessage(20, connect));
    EXPECT_TRUE(early->waitClosed());
    ASSERT_TRUE(reports.waitForCount(zym::msg::kConnectionDropped, 1));
    EXPECT_EQ(reports.count(zym::msg::kServerProcessUndecodable), 1);
    for (const xotest::Report& r : reports.reports()) {
        if (r.id != zym::msg::kConnectionDropped) continue;
        for (const std::string& arg : r.args) {
            EXPECT_EQ(arg.find('Q'), std::string::npos) << arg;
            EXPECT_EQ(arg.find(secret), std::string::npos) << arg;
        }
    }
}

} // namespace
