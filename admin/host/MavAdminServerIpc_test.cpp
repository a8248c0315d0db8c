// The queue messages between the administration server and the server processes: a
// virtual host's statistics (200) and the close of an IPC session (410) in, the stop of
// an unresponsive process (110) out.

#include "admin/dispatch/MavAdminAdaptor.h"
#include "admin/front/rtmp/MavIpcTestSupport_test.h"
#include "admin/host/MavAdminServer.h"
#include "admin/processes/MavAdminIpcProtocol.h"
#include "admin/root/MavSocketTestSupport_test.h"
#include "core/XoMessageIds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

// The names of the virtual hosts the server has made, as adaptor/vhost.
class HostNames : public IVHostIterCallback {
public:
    // forEachVHost calls this for each host it walks. The names go into a set, so two snapshots
    // compare equal whatever the order of the walk.
    void nextVHost(const MavAdminVHostPtr& host) override {
        std::string name = mavtest::utf8(host->getAdaptorName());
        name += '/';
        name += mavtest::utf8(host->getVHostName());
        names.insert(name);
    }
    std::set<std::string> names;
};

// Owns the encoded bytes of one message. An empty payload gives a null pointer with length 0,
// which is how the "no data" case below is sent.
struct Payload {
    std::vector<unsigned char> bytes;
    const void* data() const { return bytes.empty() ? nullptr : bytes.data(); }
    uint32_t size() const { return static_cast<uint32_t>(bytes.size()); }
};

// Encodes the name and then the arguments in order. The bytes are copied out because the command
// and its buffer end with this call, while the payload is posted later.
Payload dataMessage(const char* name, const std::vector<XoAmfValue>& args) {
    XoCommand c;
    c.setName(name);
    for (const XoAmfValue& a : args)
        c.addArg(a);
    c.writeNameAndArgs();
    return Payload{std::vector<unsigned char>(c.getBuffer(), c.getBuffer() + c.getPosition())};
}

// Gives each message its own statistics: 100 bytes in and 200 bytes out. The array is not deleted
// here; it leaves the function held by the returned value.
XoAmfValue statsObject() {
    auto* stats = new XoDataArray(2);
    stats->append("bytes_in", XoAmfValue(100));
    stats->append("bytes_out", XoAmfValue(200));
    return XoAmfValue(stats, XoAmfValue::kObject);
}

// Runs a real server on two free loopback ports over a temporary configuration tree with exactly
// one virtual host, _defaultRoot_/_defaultVHost_. The tests hand queue messages to it directly.
class ServerQueueMessages : public ::testing::Test {
protected:
    // The order matters: the host's files exist before the server, the configuration is set before
    // init, and the configuration folder is set after init has made the IPC adaptor but before
    // start runs it.
    void SetUp() override {
        const auto vhost = conf.dir / "_defaultRoot_" / "_defaultVHost_";
        fronttest::writeFile(vhost / "Vhost.xml", "<VirtualHost/>");
        fronttest::writeFile(vhost / "Application.xml", "<Application/>");
        adminPort = mavtest::freeLoopbackPort();
        ipcPort = mavtest::freeLoopbackPort();
        const std::string xml =
            "<Root><Server><Logging><Diagnostic><Enable>false</Enable></Diagnostic></Logging>"
            "<AdminServer><HostPort>127.0.0.1:" +
            std::to_string(adminPort) +
            "</HostPort><IpcHostPort>127.0.0.1:" + std::to_string(ipcPort) +
            "</IpcHostPort></AdminServer></Server></Root>";
        server = std::make_unique<MavAdminServer>();
        server->setConfigRoots(XoConfigNode::parse(XoString(xml.c_str())));
        char name[] = "ZymAdmin";
        char* argv[] = {name, nullptr};
        // A failed assertion here ends SetUp and skips the test body, yet TearDown still runs, so
        // shutdown is also called on a server that did not start fully.
        ASSERT_TRUE(server->init(1, argv));
        server->getIpcAdaptor()->setConfFolder(conf.folder());
        ASSERT_TRUE(server->start());
    }
    void TearDown() override {
        if (server) server->shutdown();
        server.reset();
    }
    // Answers a copy, so a snapshot taken earlier does not change when the server makes further
    // hosts.
    std::set<std::string> hosts() {
        HostNames names;
        server->getIpcAdaptor()->getVHostMgr()->forEachVHost(&names);
        return names.names;
    }
    // Calls the handler on the test's own thread instead of sending through a queue, so results
    // can be checked on return. 4321 is the sender's process id and turns up again in the logged
    // arguments.
    void post(int32_t type, const Payload& payload) {
        server->onIpcMessage(4321, type, 0, payload.data(), payload.size());
    }

    // Declared before the server and therefore destroyed after it: the configuration tree outlives
    // the object that reads it.
    fronttest::ConfTree conf;
    std::unique_ptr<MavAdminServer> server;
    int adminPort = 0;
    int ipcPort = 0;
};

// Only a configured virtual host is made; malformed messages change nothing and are
// logged as warnings.
TEST_F(ServerQueueMessages, StatisticsOnlyForConfiguredHosts) {
    mavtest::ReportCapture capture;
    // Compared with later snapshots instead of expecting an empty set, so hosts that exist right
    // after start do not disturb the test.
    const std::set<std::string> before = hosts();
    post(MavAdminServer::kVHostStatsMessage,
         dataMessage("stats", {XoAmfValue("_defaultRoot_"), XoAmfValue("ghost"), statsObject()}));
    // The virtual host name is a configured one, but ".." is a path step and not a configured
    // adaptor, so no host may come of it.
    post(MavAdminServer::kVHostStatsMessage,
         dataMessage("stats", {XoAmfValue(".."), XoAmfValue("_defaultVHost_"), statsObject()}));
    EXPECT_EQ(hosts(), before);
    // Each entry breaks one rule of the message: the number of arguments, their types, the name
    // length (300 bytes against kMaxIpcName, 255) or the encoding itself.
    struct Case {
        const char* what;
        Payload payload;
    } malformed[] = {
        {"two arguments",
         dataMessage("stats", {XoAmfValue("_defaultRoot_"), XoAmfValue("_defaultVHost_")})},
        {"a number for the statistics",
         dataMessage("stats",
                     {XoAmfValue("_defaultRoot_"), XoAmfValue("_defaultVHost_"), XoAmfValue(5)})},
        {"a number for the host",
         dataMessage("stats", {XoAmfValue("_defaultRoot_"), XoAmfValue(7), statsObject()})},
        {"a long name", dataMessage("stats", {XoAmfValue(std::string(300, 'a').c_str()),
                                              XoAmfValue("_defaultVHost_"), statsObject()})},
        {"no data", Payload{}},
        {"garbage", Payload{{0x02, 0xff, 0xff, 'x'}}},
    };
    for (const Case& c : malformed) {
        // Without this a warning left from the case before would satisfy the search below.
        capture.clear();
        post(MavAdminServer::kVHostStatsMessage, c.payload);
        EXPECT_EQ(hosts(), before) << c.what;
        const std::vector<uint32_t> ids = capture.ids();
        EXPECT_NE(std::find(ids.begin(), ids.end(), zym::msg::kIpcMessageMalformed), ids.end())
            << c.what;
    }
    // Sent twice to show both rules at once: the second message finds the host the first one made,
    // and its figures are added, 100 + 100 = 200 in and 200 + 200 = 400 out.
    for (int i = 0; i < 2; ++i)
        post(MavAdminServer::kVHostStatsMessage,
             dataMessage("stats", {XoAmfValue("_defaultRoot_"), XoAmfValue("_defaultVHost_"),
                                   statsObject()}));
    EXPECT_EQ(hosts().count("_defaultRoot_/_defaultVHost_"), 1u);
    // The host's statistics sum what its processes pushed.
    MavAdminVHostPtr host = server->getIpcAdaptor()->getVHostMgr()->getVHost(
        XoString(u"_defaultRoot_"), XoString(u"_defaultVHost_"));
    ASSERT_TRUE(host);
    EXPECT_EQ(host->getStats().bytes_in, 200);
    EXPECT_EQ(host->getStats().bytes_out, 400);
}

// Messages for a virtual host without a folder are dropped and logged once per host
// (names compared as the hosts are, ignoring case), whichever of the two messages came.
TEST_F(ServerQueueMessages, UnknownHostsAreLoggedOncePerHost) {
    mavtest::ReportCapture capture;
    // Picks the arguments of the unknown-host records out of everything captured. Each call reads
    // the capture anew, so the later call also sees the records of the flood.
    auto unknownHosts = [&] {
        std::vector<std::vector<std::string>> out;
        for (const auto& r : capture.records())
            if (r.id == zym::msg::kIpcMessageUnknownVHost) out.push_back(r.args);
        return out;
    };
    // Three messages, one record: the names differ at most in case, and the record keeps the
    // spelling that came first.
    for (const char* vhost : {"ghost", "GHOST", "ghost"})
        post(MavAdminServer::kVHostStatsMessage,
             dataMessage("stats", {XoAmfValue("_defaultRoot_"), XoAmfValue(vhost), statsObject()}));
    // Logs nothing, since the statistics messages have already noted this host and both message
    // types share one set of noted names.
    post(MavAdminServer::kCloseSessionMessage,
         dataMessage("close", {XoAmfValue("_defaultRoot_"), XoAmfValue("ghost"), XoAmfValue("a"),
                               XoAmfValue("b"), XoAmfValue("c"), XoAmfValue(1)}));
    post(MavAdminServer::kCloseSessionMessage,
         dataMessage("close", {XoAmfValue("_defaultRoot_"), XoAmfValue("other"), XoAmfValue("a"),
                               XoAmfValue("b"), XoAmfValue("c"), XoAmfValue(1)}));
    const auto logged = unknownHosts();
    ASSERT_EQ(logged.size(), 2u);
    // The arguments are the message type, the sender's process id, the virtual host and then the
    // adaptor.
    EXPECT_EQ(logged[0], (std::vector<std::string>{"200", "4321", "ghost", "_defaultRoot_"}));
    EXPECT_EQ(logged[1], (std::vector<std::string>{"410", "4321", "other", "_defaultRoot_"}));
    // A flood of names grows nothing past the bound: later ones are not logged.
    for (size_t i = 0; i < MavAdminServer::kMaxUnknownHostsNoted + 10; ++i)
        post(MavAdminServer::kVHostStatsMessage,
             dataMessage("stats",
                         {XoAmfValue("_defaultRoot_"),
                          XoAmfValue(("flood" + std::to_string(i)).c_str()), statsObject()}));
    // Two names were noted before the flood, so of its 266 new names 254 fit under the bound of
    // 256 and the last 12 go unlogged.
    EXPECT_EQ(unknownHosts().size(), MavAdminServer::kMaxUnknownHostsNoted);
    EXPECT_EQ(hosts().count("_defaultRoot_/ghost"), 0u);
}

// 410 closes the IPC session of the named process, only for a configured virtual host.
TEST_F(ServerQueueMessages, CloseSessionOfAProcess) {
    // A separate process that connects to the IPC port. The test waits for its "connected" line,
    // because a close sent earlier would find no session to end.
    ipctest::Child child({ZYM_FAKE_SERVER_PROCESS, "--port", std::to_string(ipcPort), "--scope",
                          "_defaultRoot_:_defaultVHost_:live::"});
    ASSERT_NE(child.lineWith({"\"ready\":true", "\"connected\":true"}), "");
    const int32_t pid = child.getPid();
    // The process id is the last of six arguments. It is passed as a value, not as a number, so
    // that a call can also send it with the wrong type.
    auto close = [&](const char* adaptor, const char* vhost, XoAmfValue target) {
        post(MavAdminServer::kCloseSessionMessage,
             dataMessage("close", {XoAmfValue(adaptor), XoAmfValue(vhost), XoAmfValue("a"),
                                   XoAmfValue("b"), XoAmfValue("c"), target}));
    };
    close("_defaultRoot_", "", XoAmfValue(pid));
    close("_defaultRoot_", "ghost", XoAmfValue(pid));
    // Right host and right process, but the id is sent as text; only a number is accepted.
    close("_defaultRoot_", "_defaultVHost_", XoAmfValue(std::to_string(pid).c_str()));
    post(MavAdminServer::kCloseSessionMessage, Payload{{0x02, 0x00}});
    // None of the four messages above may close the session. The valid close that follows shows
    // that the child does report the event when it happens.
    EXPECT_EQ(child.lineWith({"\"event\":\"closed\""}, 500), "");
    close("_defaultRoot_", "_defaultVHost_", XoAmfValue(pid));
    EXPECT_NE(child.lineWith({"\"event\":\"closed\""}), "");
}

// The command time-out asks the process named "Master" to stop an unresponsive process
// (110 with an AMF0 data message "StopCore" and the process id).
TEST_F(ServerQueueMessages, StopCoreGoesToTheMaster) {
    // This process stays off the IPC port and takes its message from the queue. It must have
    // registered before stopCore runs, since the server finds it by the name "Master".
    ipctest::Child master(
        {ZYM_FAKE_SERVER_PROCESS, "--no-connect", "--role", "1", "--name", "Master"});
    ASSERT_NE(master.lineWith({"\"ready\":true", "\"registered\":true"}), "");
    // 4711 need not be a running process: the id only travels as an argument, and the Master is
    // the one asked to act on it.
    server->getAdminAdaptor()->stopCore(4711);
    EXPECT_NE(master.lineWith({"{\"ipc\":110,\"value\":0,", "\"amf\":[\"StopCore\",4711]"}), "");
}

} // namespace
