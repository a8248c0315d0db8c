/*
 * Drives the RTMP administration front end over loopback connections: a client logs in, sends
 * commands and checks the replies, the closing of the connection and the adaptor's counters. Where
 * the dispatch itself matters, a RecordingTable puts recording handlers in place of the real ones,
 * and a test can attach its own function to a lower-case command name to throw, block, flood or
 * keep the command unanswered. Those functions run on the server's worker threads, so they share
 * atomics and a locked list with the test thread. Time-outs and backlog limits are static settings
 * of MavAdminClient that outlast a test, so tests that change them put them back. Time-out sweeps
 * and account checks are called by the tests themselves.
 */
#include "admin/front/rtmp/MavClientSession.h"
#include "admin/front/rtmp/MavFrontTestSupport_test.h"
#include "core/XoTestSupport_test.h"

#include <gtest/gtest.h>

#include "admin/dispatch/MavServiceControl.h"
#include "admin/root/MavTestSupport_test.h"
#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

using fronttest::AdminClient;
using fronttest::member;
using fronttest::nameOf;

using RtmpSession = fronttest::FrontFixture;

// A connect without an object encoding is answered like one asking for 0. Encoding 3 is granted,
// and the unsupported 5 falls back to 0 instead of refusing the login.
TEST_F(RtmpSession, ConnectIsAnsweredWithTheObjectEncoding) {
    struct Case {
        int encoding; // -1: no property
        int answered;
    } cases[] = {{-1, 0}, {0, 0}, {3, 3}, {5, 0}};
    // Each case needs a connection of its own, because the encoding is settled by the connect that
    // opens the session.
    for (const Case& c : cases) {
        AdminClient client(port);
        ASSERT_TRUE(client.handshake());
        ASSERT_TRUE(client.connect("admin", "secret", "rtmp://127.0.0.1:1111/admin", c.encoding));
        std::unique_ptr<XoCommand> reply;
        ASSERT_TRUE(client.nextCommand(reply)) << c.encoding;
        EXPECT_EQ(nameOf(*reply), "_result");
        EXPECT_EQ(reply->getTransactionId().toInt(), 1);
        EXPECT_EQ(member(*reply, "level"), "status");
        EXPECT_EQ(member(*reply, "code"), "NetConnection.Connect.Success");
        EXPECT_EQ(member(*reply, "description"), "Connection succeeded.");
        // The helper hands members back as text, so the expected number is turned into text for
        // the comparison.
        EXPECT_EQ(member(*reply, "objectEncoding"), std::to_string(c.answered)) << c.encoding;
    }
}

} // namespace

namespace {

using fronttest::RecordingHandler;
using fronttest::RecordingTable;

std::string description(const XoCommand& c) {
    return member(c, "description");
}

// Puts the sessions' send time-out and backlog limit back when a test ends, failed or not.
struct SendLimitsRestored {
    // Both values are read when the object is built, so it has to be declared before the test
    // calls the setters; otherwise it would put back the changed values.
    const uint32_t timeoutMs = MavAdminClient::getSendTimeoutMs();
    const uint64_t backlogLimit = MavAdminClient::getBacklogLimit();
    // A failing ASSERT leaves the test by a return, which still runs this destructor. Plain
    // restoring calls at the end of the test would be skipped.
    ~SendLimitsRestored() {
        MavAdminClient::setSendTimeoutMs(timeoutMs);
        MavAdminClient::setBacklogLimit(backlogLimit);
    }
};

// The reply to a call, or a failure.
std::unique_ptr<XoCommand> callAndWait(AdminClient& client, const char* name, double id,
                                       const std::vector<XoAmfValue>& args = {},
                                       XoDataArray* object = nullptr) {
    // Null stands for both a call that could not be sent and a reply that did not come. The next
    // command received is taken as the reply whatever its id, so callers with several calls under
    // way must check the transaction id.
    std::unique_ptr<XoCommand> reply;
    if (!client.call(name, id, args, object) || !client.nextCommand(reply)) return nullptr;
    return reply;
}

// The cases fail at different stages: too few arguments, a number in place of the user or the
// password, a wrong password, and finally a correct login whose tcUrl names a disabled virtual
// host. An unknown user and a wrong password share one text, so the answer does not tell which of
// the two it was.
TEST_F(RtmpSession, RefusedConnectsAreAnsweredThenClosed) {
    struct Case {
        std::vector<XoAmfValue> args;
        const char* tcUrl;
        std::string description;
    } cases[] = {
        {{XoAmfValue("admin")}, "rtmp://127.0.0.1/admin", "Not enough arguments"},
        {{XoAmfValue("admin"), XoAmfValue(5)}, "rtmp://127.0.0.1/admin", "Invalid argument type"},
        {{XoAmfValue(1), XoAmfValue("secret")}, "rtmp://127.0.0.1/admin", "Invalid argument type"},
        {{XoAmfValue("admin"), XoAmfValue("wrong")},
         "rtmp://127.0.0.1/admin",
         "Administrator login failed: unknown user or wrong password."},
        {{XoAmfValue("nopass"), XoAmfValue("")},
         "rtmp://127.0.0.1/admin",
         "Administrator login failed: unknown user or wrong password."},
        {{XoAmfValue("admin"), XoAmfValue("secret")}, "rtmp://closed/admin", "VHost is disabled."},
    };
    // The capture is created before the first connect so that it sees the warnings of all the
    // refused logins in the loop.
    mavtest::ReportCapture capture;
    for (const Case& c : cases) {
        AdminClient client(port);
        ASSERT_TRUE(client.handshake());
        auto* object = new XoDataArray(2);
        object->append("tcUrl", XoAmfValue(c.tcUrl));
        ASSERT_TRUE(client.call("connect", 1, c.args, object));
        std::unique_ptr<XoCommand> reply;
        ASSERT_TRUE(client.nextCommand(reply)) << c.description;
        // A refused connect is answered with _error under the connect's own id 1. This differs
        // from a refused command later in the session, which comes back as _result with the level
        // error.
        EXPECT_EQ(nameOf(*reply), "_error");
        EXPECT_EQ(reply->getTransactionId().toInt(), 1);
        EXPECT_EQ(member(*reply, "level"), "error");
        EXPECT_EQ(member(*reply, "code"), "NetConnection.Connect.Rejected");
        EXPECT_EQ(description(*reply), c.description);
        // The close command follows the refusal as a second message with id 0, since it answers no
        // call. The server does not hang up by itself at this point.
        ASSERT_TRUE(client.nextCommand(reply));
        EXPECT_EQ(nameOf(*reply), "close");
        EXPECT_EQ(reply->getTransactionId().toInt(), 0);
        // Anything further closes the connection without an answer.
        ASSERT_TRUE(client.call("ping", 2, {}));
        EXPECT_TRUE(client.waitClosed());
    }
    // The flag makes sure at least one warning was seen; without it the checks in the loop would
    // pass on an empty capture.
    bool warned = false;
    for (const auto& r : capture.records())
        if (r.id == zym::msg::kLoginRefused) {
            warned = true;
            EXPECT_EQ(r.args.size(), 2u);
            // Two of the cases send secret as the password, so finding that text in the first
            // argument would mean a password had reached the log.
            EXPECT_EQ(r.args.at(0).find("secret"), std::string::npos);
        }
    EXPECT_TRUE(warned);
}

// The user and password are right, but the server configuration cannot be read. The connect must
// still get a proper rejection, with the file's name in the description, and not just a dropped
// connection.
TEST_F(RtmpSession, UnreadableServerConfigurationIsAnsweredWithTheRejection) {
    mavtest::ReportCapture capture;
    adaptor->setServerConfigPath(XoString((conf.dir / "Missing.xml").string().c_str()));
    AdminClient client(port);
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.connect("admin", "secret"));
    std::unique_ptr<XoCommand> reply;
    ASSERT_TRUE(client.nextCommand(reply));
    EXPECT_EQ(member(*reply, "code"), "NetConnection.Connect.Rejected");
    EXPECT_NE(description(*reply).find("Missing.xml"), std::string::npos);
}

// The command is one that a logged-in administrator may call; what closes the connection is that
// no connect came before it.
TEST_F(RtmpSession, AnythingButConnectFirstClosesWithoutAnswer) {
    AdminClient client(port);
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.call("getServerStats", 1, {}));
    EXPECT_TRUE(client.waitClosed());
}

TEST_F(RtmpSession, PingRequestIsAnsweredWithTheSameTimestamp) {
    auto client = loggedIn("admin", "secret");
    ASSERT_TRUE(client);
    // User control type 3 (buffer length) is ignored, type 6 answered with 7.
    ASSERT_TRUE(client->sendMessage(4, {0, 3, 0, 0, 0, 1, 0, 0, 0, 100}, 2));
    // The first two bytes hold the type, 6, and the next four the timestamp. The reply must change
    // the type to 7 and return 12 34 56 78 untouched.
    ASSERT_TRUE(client->sendMessage(4, {0, 6, 0x12, 0x34, 0x56, 0x78}, 2));
    rtmptest::Bytes answer;
    ASSERT_TRUE(client->nextUserControl(answer));
    // An answer to the buffer length message sent earlier would have arrived first and failed this
    // comparison.
    EXPECT_EQ(answer, (rtmptest::Bytes{0, 7, 0x12, 0x34, 0x56, 0x78}));
    EXPECT_TRUE(client->userControl.empty());
}

TEST_F(RtmpSession, CommandsOutsideTheTableAndStreamCommandsAreRefused) {
    RecordingTable table;
    auto client = loggedIn("admin", "secret");
    ASSERT_TRUE(client);
    // An unknown command does not end the session. It gets a _result whose level is error, so a
    // client has to look at the level and not at the reply's name.
    auto reply = callAndWait(*client, "noSuchCommand", 7);
    ASSERT_TRUE(reply);
    EXPECT_EQ(nameOf(*reply), "_result");
    EXPECT_EQ(reply->getTransactionId().toInt(), 7);
    EXPECT_EQ(member(*reply, "level"), "error");
    EXPECT_EQ(member(*reply, "code"), "NetConnection.Call.Failed");
    EXPECT_EQ(description(*reply), "The command noSuchCommand is not accepted.");
    // Stream commands go to the log streams of the session's virtual host, never to the
    // dispatcher; without an IPC adaptor there is no virtual host and no answer.
    ASSERT_TRUE(client->call("createStream", 8, {}));
    std::unique_ptr<XoCommand> none;
    // That nothing is answered can be shown only by waiting for a while; the short limit keeps the
    // test quick.
    EXPECT_FALSE(client->nextCommand(none, 300));
    // Neither the unknown command nor createStream may have reached a handler.
    EXPECT_TRUE(table.seen().empty());
}

// Follows a command from the client to its handler and checks the stamps the session adds: user,
// password, level and request id. The handler must see the session's values and never those the
// client wrote.
TEST_F(RtmpSession, DispatchedCommandCarriesTheAdministratorOnce) {
    RecordingTable table;
    auto client = loggedIn("admin", "secret");
    ASSERT_TRUE(client);
    // The request's own stamps, in any case of letters, are replaced.
    auto* object = new XoDataArray(4);
    object->append("LEVEL", XoAmfValue("server"));
    object->append("auser", XoAmfValue("someoneElse"));
    object->append("keep", XoAmfValue(1));
    object->append("ReqId", XoAmfValue(3));
    object->append("APSWD", XoAmfValue("x"));
    // The name is sent in capitals: the lookup ignores the case, while the forwarded message keeps
    // the client's spelling.
    auto reply = callAndWait(*client, "GETSERVERSTATS", 9, {XoAmfValue("arg")}, object);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getTransactionId().toInt(), 9);
    std::vector<RecordingHandler::Seen> seen = table.seen();
    ASSERT_EQ(seen.size(), 1u);
    XoCommand forwarded(zym::SingleMessagePtr(seen[0].forwarded), false);
    EXPECT_EQ(nameOf(forwarded), "GETSERVERSTATS");
    const XoDataArray* o = forwarded.getCommandObject().getDataArray();
    ASSERT_NE(o, nullptr);
    std::vector<std::string> names;
    for (int i = 0; i < o->count(); ++i)
        names.emplace_back(o->getName(static_cast<unsigned>(i)).c_str());
    // Five members went in and five come out. LEVEL, auser, ReqId and APSWD are removed, keep
    // stays in front, and the four stamps are appended in this fixed order. A leftover of the
    // client's own would show up here as an extra name.
    EXPECT_EQ(names, (std::vector<std::string>{"keep", "auser", "apswd", "level", "reqid"}));
    // The client wrote someoneElse here; the value must be the user of the login.
    EXPECT_EQ(o->getValue("auser").getText(), "admin");
    EXPECT_EQ(o->getValue("apswd").getText(), "secret");
    EXPECT_EQ(o->getValue("level").getText(), "server");
    // The id in the message has to match the one the handler was registered under, and zero is not
    // a valid id, as the next check demands.
    EXPECT_EQ(o->getValue("reqid").toUInt(), seen[0].requestId);
    EXPECT_NE(seen[0].requestId, 0u);
    ASSERT_EQ(forwarded.getArgCount(), 1);
    EXPECT_EQ(forwarded.getArg(0).getText(), "arg");
    // The reply echoes the forwarded object.
    EXPECT_EQ(member(*reply, "level"), "server");

    // A null command object becomes exactly the four stamps; request ids differ.
    reply = callAndWait(*client, "ping", 10);
    ASSERT_TRUE(reply);
    // The list is fetched again because the earlier copy was taken before the second command ran.
    seen = table.seen();
    ASSERT_EQ(seen.size(), 2u);
    XoCommand second(zym::SingleMessagePtr(seen[1].forwarded), false);
    names.clear();
    o = second.getCommandObject().getDataArray();
    ASSERT_NE(o, nullptr);
    for (int i = 0; i < o->count(); ++i)
        names.emplace_back(o->getName(static_cast<unsigned>(i)).c_str());
    EXPECT_EQ(names, (std::vector<std::string>{"auser", "apswd", "level", "reqid"}));
    EXPECT_NE(seen[0].requestId, seen[1].requestId);
    // Read straight after the last reply without waiting, so a command must have left the registry
    // by the time its reply reaches the client.
    EXPECT_EQ(adaptor->getPendingCount(), 0u);
}

// Sends commands as a virtual host administrator. Those that need a server administrator are
// refused with a text naming the command, and the others go through.
TEST_F(RtmpSession, VirtualHostAdministratorMeetsTheGate) {
    RecordingTable table;
    auto client = loggedIn("vadmin", "vpw");
    ASSERT_TRUE(client);
    struct Case {
        const char* name;
        bool passes;
    } cases[] = {{"getServerStats", false}, {"getApps", true},    {"logLiveStream", false},
                 {"getLiveStreams", true},  {"addAdmin", false},  {"changePswd", true},
                 {"startServer", false},    {"getAdmins", false}, {"getAdminContext", true}};
    double id = 20;
    // The ids run from 21 to 29, so each reply can be matched to its own call and a late or
    // doubled one would be noticed.
    for (const Case& c : cases) {
        auto reply = callAndWait(*client, c.name, ++id);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->getTransactionId().toDouble(), id);
        if (c.passes) {
            EXPECT_NE(member(*reply, "level"), "error") << c.name;
        } else {
            EXPECT_EQ(member(*reply, "level"), "error") << c.name;
            EXPECT_EQ(description(*reply), std::string(c.name) + " needs a server administrator.");
        }
    }
    // Refused commands must not appear among those dispatched. The list also leaves out
    // getAdminContext, which passes the gate but is answered by the session itself and so never
    // reaches the table.
    for (const auto& s : table.seen())
        EXPECT_TRUE(s.name == "getapps" || s.name == "getlivestreams" || s.name == "changepswd")
            << s.name;
}

// The two throwing handlers cover the library's own exception and a standard one, which the worker
// has to survive alike.
void throwing(RecordingHandler&, const XoCommand&) {
    throw XoException(XoString(u"handler failure"));
}

void throwingStd(RecordingHandler&, const XoCommand&) {
    throw std::runtime_error("handler failure");
}

// The rounds matter more than the single answer. The getConfig command runs on a pool with one
// worker, so if an exception ended that thread, the second round would get no reply.
TEST_F(RtmpSession, ThrowingHandlerIsAnsweredAndItsWorkerLivesOn) {
    RecordingTable table;
    table.on("gc", &throwing);
    table.on("getconfig", &throwingStd);
    auto client = loggedIn("admin", "secret");
    ASSERT_TRUE(client);
    for (int round = 0; round < 3; ++round) {
        for (const char* name : {"gc", "getConfig"}) {
            auto reply = callAndWait(*client, name, 30 + round);
            ASSERT_TRUE(reply) << name;
            EXPECT_EQ(member(*reply, "level"), "error") << name;
            EXPECT_EQ(member(*reply, "code"), "NetConnection.Call.Failed");
        }
        auto reply = callAndWait(*client, "ping", 40 + round);
        ASSERT_TRUE(reply);
        // The recording handler echoes the stamped object, so a normal answer shows the level
        // server where a failure shows error.
        EXPECT_EQ(member(*reply, "level"), "server");
    }
    // Commands that ended in an exception must leave the registry just like answered ones.
    EXPECT_EQ(adaptor->getPendingCount(), 0u);
}

// These are globals because the table takes plain functions, which cannot carry state of their
// own.
std::atomic<int> configRunning{0};
std::atomic<int> configOverlap{0};
std::atomic<bool> releaseConfig{false};

// Detects two configuration commands running at once. The first caller finds 0 and passes; a
// second one entering before the first has left finds 1 and is counted as an overlap. Each then
// stays inside until released, which gives an overlap time to happen.
void slowConfig(RecordingHandler& handler, const XoCommand& forwarded) {
    if (configRunning.fetch_add(1) != 0) configOverlap.fetch_add(1);
    while (!releaseConfig.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    configRunning.fetch_sub(1);
    handler.answer(forwarded);
}

TEST_F(RtmpSession, AccountAndConfigurationCommandsRunOneAtATimeOnTheirOwnPool) {
    RecordingTable table;
    for (const char* n : {"addadmin", "removeadmin", "changepswd", "getconfig", "setconfig",
                          "getconfig2", "setconfig2"})
        table.on(n, &slowConfig);
    // The flag outlives the test, so it is cleared before the first call; left set from an earlier
    // run, the handlers would not block and the test would show nothing.
    releaseConfig = false;
    auto client = loggedIn("admin", "secret");
    ASSERT_TRUE(client);
    double id = 50;
    // The calls go out under the ids 51 to 57 without waiting for replies, since none can come
    // while the first handler blocks.
    for (const char* n : {"addAdmin", "removeAdmin", "changePswd", "getConfig", "setConfig",
                          "getConfig2", "setConfig2"})
        ASSERT_TRUE(client->call(n, ++id, {}));
    // The configuration pool is busy: general commands are still answered.
    for (const char* n : {"ping", "gc", "getApps"}) {
        // All the configuration commands are held, so the next reply to arrive can only be that of
        // the general command. That is why the same id can serve for all three.
        auto reply = callAndWait(*client, n, 100);
        ASSERT_TRUE(reply) << n;
        EXPECT_EQ(reply->getTransactionId().toInt(), 100);
    }
    releaseConfig = true;
    // A set is used because a reply that came twice would make it smaller than seven.
    std::set<int> answered;
    for (int i = 0; i < 7; ++i) {
        std::unique_ptr<XoCommand> reply;
        ASSERT_TRUE(client->nextCommand(reply));
        answered.insert(reply->getTransactionId().toInt());
    }
    EXPECT_EQ(answered.size(), 7u);
    EXPECT_EQ(configOverlap.load(), 0);
    std::set<std::thread::id> configThreads, generalThreads;
    // Sorts the threads by the pool flag in the command table itself, so the check follows the
    // table and needs no list of its own. The lookup result is used unchecked, as a command that
    // was dispatched is in the table.
    for (const auto& s : table.seen())
        (IClientSession::findCommand(XoUtf8String(s.name.c_str()))->configPool ? configThreads
                                                                               : generalThreads)
            .insert(s.thread);
    // One thread for all seven commands is what keeps changes to accounts and configuration from
    // running side by side. General commands must never borrow that thread.
    EXPECT_EQ(configThreads.size(), 1u);
    for (const auto& t : generalThreads)
        EXPECT_EQ(configThreads.count(t), 0u);
}

// A command whose AMF does not decode.
rtmptest::Bytes undecodable(const char* name) {
    // The name's length is written into a single byte, so the name must be shorter than 256
    // characters. The name itself is intact; the part that cannot be decoded comes after it.
    rtmptest::Bytes b = {0x02, 0x00, static_cast<uint8_t>(std::strlen(name))};
    b.insert(b.end(), name, name + std::strlen(name));
    rtmptest::Bytes rest = {0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x0E};
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

// Broken input is tried both as the very first command and after a login. In both cases the
// connection that sent it must go, while an administrator logged in beforehand keeps being served.
TEST_F(RtmpSession, UndecodableCommandDropsOnlyThatConnection) {
    RecordingTable table;
    mavtest::ReportCapture capture;
    auto other = loggedIn("admin", "secret");
    ASSERT_TRUE(other);
    {
        // Before the login: the connect itself.
        AdminClient client(port);
        ASSERT_TRUE(client.handshake());
        ASSERT_TRUE(client.sendMessage(20, undecodable("connect")));
        EXPECT_TRUE(client.waitClosed());
    }
    {
        auto client = loggedIn("admin", "secret");
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->sendMessage(20, undecodable("ping")));
        EXPECT_TRUE(client->waitClosed());
    }
    auto reply = callAndWait(*other, "ping", 3);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getTransactionId().toInt(), 3);
    // The drop must be logged, yet without any of the received bytes: the name connect from the
    // broken message would betray them.
    bool dropped = false;
    for (const auto& r : capture.records())
        if (r.id == zym::msg::kConnectionDropped) {
            dropped = true;
            for (const std::string& a : r.args)
                EXPECT_EQ(a.find("connect"), std::string::npos) << "no bytes in the log";
        }
    EXPECT_TRUE(dropped);
}

// The id is answered by the session itself, so a virtual host administrator without further rights
// can ask for it and no recording table is needed.
TEST_F(RtmpSession, ClientIdIsEightSymbolsOfTheSecondAlphabet) {
    auto client = loggedIn("vadmin", "vpw");
    ASSERT_TRUE(client);
    auto reply = callAndWait(*client, "@getClientID", 4);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->getArg(0).getType(), XoAmfValue::kString);
    std::string id(reply->getArg(0).getText());
    ASSERT_EQ(id.size(), 8u);
    // 0x80 0x80 and the id's low byte: the top bits give the first symbol, then the low
    // six bits of 0x80 twice (value 0).
    EXPECT_EQ(id[1], 'A');
    EXPECT_EQ(id[2], 'A');
    auto second = loggedIn("vadmin", "vpw");
    ASSERT_TRUE(second);
    auto other = callAndWait(*second, "@getClientID", 5);
    ASSERT_TRUE(other);
    // Both sessions are open at the same time under the same user, so the id belongs to the
    // connection and not to the account.
    EXPECT_NE(std::string(other->getArg(0).getText()), id);
}

TEST_F(RtmpSession, AdminContextAndAdmins) {
    // The host in the address picks the virtual host: alpha.example.com leads to the one called
    // alpha, against whose accounts the login is checked.
    auto vhost = loggedIn("alphaadmin", "apw", "rtmp://alpha.example.com:1111/admin");
    ASSERT_TRUE(vhost);
    auto reply = callAndWait(*vhost, "getAdminContext", 2);
    ASSERT_TRUE(reply);
    EXPECT_EQ(member(*reply, "admin_type", true), "vhost");
    EXPECT_EQ(member(*reply, "adaptor", true), "_defaultRoot_");
    EXPECT_EQ(member(*reply, "vhost", true), "alpha");
    EXPECT_EQ(member(*reply, "connected", true), "true");
    // Asking about oneself is open to a virtual host administrator; naming a user in the argument
    // turns the same command into one for server administrators.
    reply = callAndWait(*vhost, "getAdminContext", 3, {XoAmfValue("admin")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(description(*reply), "getAdminContext needs a server administrator.");

    auto server = loggedIn("admin", "secret");
    ASSERT_TRUE(server);
    // The arguments are the user, the adaptor and the virtual host to look in.
    reply = callAndWait(*server, "getAdminContext", 4,
                        {XoAmfValue("alphaadmin"), XoAmfValue(""), XoAmfValue("alpha")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(member(*reply, "admin_type", true), "vhost");
    // The answer is false although alphaadmin's own session is still open at this point, so the
    // member must not be read as telling whether the named user is logged in.
    EXPECT_EQ(member(*reply, "connected", true), "false");
    reply = callAndWait(*server, "getAdminContext", 5, {XoAmfValue("nobody")});
    ASSERT_TRUE(reply);
    // An unknown user is a valid question with the answer none, not an error.
    EXPECT_EQ(member(*reply, "admin_type", true), "none");

    reply = callAndWait(*server, "getAdmins", 6);
    ASSERT_TRUE(reply);
    // The lists are nested objects under data. Server administrators are keyed by position from 0,
    // while those of virtual hosts are keyed by the host's name first and by position below it.
    const XoDataArray* data = reply->getArg(0).getDataArray()->getValue("data").getDataArray();
    ASSERT_NE(data, nullptr);
    const XoDataArray* servers = data->getValue("server_admins").getDataArray();
    ASSERT_NE(servers, nullptr);
    EXPECT_EQ(servers->getValue("0").getText(), "admin");
    const XoDataArray* vhosts = data->getValue("vhost_admins").getDataArray();
    ASSERT_NE(vhosts, nullptr);
    EXPECT_EQ(vhosts->getValue("alpha").getDataArray()->getValue("0").getText(), "alphaadmin");
    // An adaptor with an account file without UserList: no reply at all.
    ASSERT_TRUE(server->call("getAdmins", 7, {XoAmfValue("adp3")}));
    reply = callAndWait(*server, "getAdmins", 8, {XoAmfValue("adp2")});
    ASSERT_TRUE(reply);
    // The call with id 7 was sent just before and gets no reply. Had one come, it would have been
    // read here first and the id would not match.
    EXPECT_EQ(reply->getTransactionId().toInt(), 8);
}

// A recording stand-in for the service-control program.
class ServiceStub {
public:
    // Writes a small shell script that logs its arguments, one line per call, and keeps the
    // service's state as a file: present means active. With it, start creates the file, stop
    // removes it, and is-active exits with 0 or 3 accordingly. A later is-active therefore
    // reflects the calls before it, as a caller that polls the state needs.
    explicit ServiceStub(const std::filesystem::path& dir, bool running) : dir(dir) {
        log = dir / "control.log";
        state = dir / "active";
        script = dir / "control.sh";
        fronttest::writeFile(script, "#!/bin/sh\necho \"$*\" >> '" + log.string() +
                                         "'\ncase \"$1\" in\n"
                                         "is-active) [ -f '" +
                                         state.string() +
                                         "' ] && exit 0; exit 3;;\n"
                                         "stop) rm -f '" +
                                         state.string() +
                                         "'; exit 0;;\n"
                                         "start) touch '" +
                                         state.string() +
                                         "'; exit 0;;\n"
                                         "esac\nexit 1\n");
        // The script is run as a program, so it needs the execute permission that a freshly
        // written file lacks.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        if (running) fronttest::writeFile(state, "");
        ::setenv("ZYM_SERVICE_CONTROL", script.c_str(), 1);
    }
    // The variable belongs to the whole process; left set, it would point later tests to a script
    // in this test's directory.
    ~ServiceStub() { ::unsetenv("ZYM_SERVICE_CONTROL"); }
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        // When no call has been made there is no log file. The stream then fails to open, the loop
        // does not run and the list comes back empty.
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    // Removing a log that does not exist is no error, so this may be called at any time.
    void clear() const { std::filesystem::remove(log); }

private:
    std::filesystem::path dir, log, state, script;
};

TEST_F(RtmpSession, StartServerControlsOnlyTheConfiguredService) {
    ServiceStub stub(conf.dir, true);
    // The service part of the login text is not used for the service.
    auto server = loggedIn("evil:_defaultRoot_/admin", "secret");
    ASSERT_TRUE(server);
    // The argument is accepted in any case of letters.
    auto reply = callAndWait(*server, "startServer", 2, {XoAmfValue("RESTART")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(member(*reply, "level"), "status");
    EXPECT_EQ(member(*reply, "data"), "success");
    // The trace of a restart: the service is active, stop removes the state file, is-active
    // confirms it is down, start creates the file again and the last is-active confirms it is up.
    // Each call names the configured ZYM, although the login text began with evil.
    EXPECT_EQ(stub.calls(), (std::vector<std::string>{"is-active ZYM", "stop ZYM", "is-active ZYM",
                                                      "start ZYM", "is-active ZYM"}));
    stub.clear();
    reply = callAndWait(*server, "startServer", 3);
    ASSERT_TRUE(reply);
    EXPECT_EQ(member(*reply, "data"), "success");
    // Without an argument the service is only started and checked, never stopped first.
    EXPECT_EQ(stub.calls(), (std::vector<std::string>{"start ZYM", "is-active ZYM"}));
    stub.clear();
    // One bad value is a word the command does not know, the other a number where text belongs.
    for (const XoAmfValue& bad : {XoAmfValue("bogus"), XoAmfValue(1)}) {
        reply = callAndWait(*server, "startServer", 4, {bad});
        ASSERT_TRUE(reply);
        EXPECT_EQ(description(*reply), "startServer: invalid argument.");
        EXPECT_EQ(member(*reply, "code"), "NetConnection.Call.BadArgument");
    }
    // A bad argument must be turned down before the control program is run at all.
    EXPECT_TRUE(stub.calls().empty());
    auto vhost = loggedIn("vadmin", "vpw");
    ASSERT_TRUE(vhost);
    reply = callAndWait(*vhost, "startServer", 5);
    ASSERT_TRUE(reply);
    EXPECT_EQ(description(*reply), "startServer needs a server administrator.");
    // The refusal of the virtual host administrator also has to come before any call of the
    // control program.
    EXPECT_TRUE(stub.calls().empty());
}

// Needs no server, so it does without the fixture and calls the service functions directly.
TEST(ServiceControl, UnitNamesAndFailures) {
    for (const char* good : {"ZYM", "zym-media.service", "a@b", "x_y:z"})
        EXPECT_TRUE(mavservice::isValidUnitName(good)) << good;
    // Rejected are the empty name, a leading dash or dot, and names holding a space, a slash, a
    // semicolon or shell syntax.
    for (const char* bad : {"", "-x", ".x", "a b", "a/b", "a;b", "$(x)"})
        EXPECT_FALSE(mavservice::isValidUnitName(bad)) << bad;
    ::setenv("ZYM_SERVICE_CONTROL", "/bin/false", 1);
    // The short polling interval keeps the failing start from holding up the test.
    mavservice::Limits quick;
    quick.pollMs = 1;
    // The control program is /bin/false here, which exits with 1 whatever it is asked, so the
    // start cannot succeed. The second call fails with a name that is not a valid unit name.
    EXPECT_FALSE(mavservice::startService("ZYM", false, quick));
    EXPECT_FALSE(mavservice::startService("a;b", false, quick));
    ::setenv("ZYM_SERVICE_CONTROL", "/nonexistent/control", 1);
    // A program that cannot be run gives -1, which sets it apart from the exit codes of one that
    // did run.
    EXPECT_EQ(mavservice::runControl({"start", "ZYM"}, 1000), -1);
    ::unsetenv("ZYM_SERVICE_CONTROL");
}

// An "onData" command carrying the text.
zym::SingleMessagePtr onData(const std::string& text) {
    // The message answers no call, hence the transaction id 0 and the null command object. The
    // text is its one argument.
    XoCommand m;
    m.setName("onData");
    m.setTransactionId(XoAmfValue(0));
    XoAmfValue null;
    null.setNull();
    m.setCommandObject(null);
    m.addArg(XoAmfValue(text.c_str()));
    return zym::SingleMessagePtr(m.toMessage());
}

void flood(RecordingHandler& handler, const XoCommand& forwarded) {
    // Far more than the socket buffers hold; the sends must not block this worker.
    std::string chunk(60000, 'x');
    // Up to 200 messages of 60000 characters make about 12 million bytes. That stays below the 64
    // MiB limit of the time-out test but far exceeds the 200000 of the backlog test, so the same
    // handler serves both. A refused send ends the loop early.
    for (int i = 0; i < 200; ++i)
        if (!handler.sendRaw(onData(chunk))) break;
    handler.answer(forwarded);
}

// One client asks for a flood and never reads it. Its sends must pile up in its own queue without
// holding up another administrator, until the send time-out closes it.
TEST_F(RtmpSession, ClientThatStopsReadingIsClosedWhileOthersAreServed) {
    RecordingTable table;
    table.on("getappstats", &flood);
    SendLimitsRestored restored;
    MavAdminClient::setSendTimeoutMs(1000);
    // Raised well above the 12 million bytes of the flood, so that the time-out closes the
    // connection and not the size of the backlog.
    MavAdminClient::setBacklogLimit(64u << 20);
    auto slow = loggedIn("admin", "secret");
    auto fast = loggedIn("admin", "secret");
    ASSERT_TRUE(slow && fast);
    // Taken after both logins, so that the count rises only for connections closed from here on.
    int before = adaptor->getStats().closed.load();
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(slow->call("getAppStats", 2, {}));
    // The other administrator is answered at once while the slow one's queue is full.
    for (int i = 0; i < 5; ++i) {
        auto reply = callAndWait(*fast, "ping", 10 + i, {}, nullptr);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->getTransactionId().toInt(), 10 + i);
    }
    // The sweep (run by the root's scheduler in the service) closes the slow reader.
    while (adaptor->getStats().closed.load() == before &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
        // No scheduler runs in the test, so the sweep is called by hand every 100 ms until the
        // count changes or 10 seconds have passed.
        MavAdminClient::closeStalled();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto elapsed = std::chrono::steady_clock::now() - started;
    // Exactly one more: a sweep that also closed the fast client would make it two.
    EXPECT_EQ(adaptor->getStats().closed.load(), before + 1);
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    auto reply = callAndWait(*fast, "ping", 20);
    ASSERT_TRUE(reply);
}

// A handshake cut short and left silent is closed once the connect time is over; a
// logged-in administrator stays.
TEST_F(RtmpSession, SilentHandshakeIsClosedAfterTheConnectTime) {
    const uint32_t saved = MavAdminClient::getConnectTimeoutMs();
    auto admin = loggedIn("admin", "secret");
    ASSERT_TRUE(admin);
    // Shortened once logged in: a login on a loaded machine may itself take longer.
    MavAdminClient::setConnectTimeoutMs(500);
    // A bare socket is used because the handshake has to break off partway, which the client class
    // would complete.
    const int silent = enginetest::connectLoopback(port);
    ASSERT_GE(silent, 0);
    // The 3 is the RTMP version byte. The block of 1536 bytes that should follow stops after 99,
    // so the server keeps waiting for the rest.
    const uint8_t start[100] = {3};
    ASSERT_TRUE(enginetest::writeAll(silent, start, sizeof start));
    const int before = adaptor->getStats().closed.load();
    const auto started = std::chrono::steady_clock::now();
    while (adaptor->getStats().closed.load() == before &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
        MavAdminClient::closeStalled();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(adaptor->getStats().closed.load(), before + 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    // The administrator has by now been connected for longer than the shortened time, which shows
    // that the limit ends with the login.
    EXPECT_TRUE(callAndWait(*admin, "ping", 5));
    ::close(silent);
    MavAdminClient::setConnectTimeoutMs(saved);
}

// A refused login whose peer stays silent after the refusal is closed at the connect time.
TEST_F(RtmpSession, RefusedPeerThatStaysIsClosedAfterTheConnectTime) {
    const uint32_t saved = MavAdminClient::getConnectTimeoutMs();
    // Unlike the refused clients in the earlier test, this one sends nothing after the refusal, so
    // no further message can trigger the close and the time-out has to.
    AdminClient refused(port);
    ASSERT_TRUE(refused.handshake());
    ASSERT_TRUE(refused.connect("admin", "wrong"));
    std::unique_ptr<XoCommand> reply;
    ASSERT_TRUE(refused.nextCommand(reply));
    EXPECT_EQ(member(*reply, "code"), "NetConnection.Connect.Rejected");
    // Shortened only now: a refusal on a loaded machine may itself take longer.
    MavAdminClient::setConnectTimeoutMs(500);
    const auto started = std::chrono::steady_clock::now();
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - started < std::chrono::seconds(5)) {
        MavAdminClient::closeStalled();
        // The wait of 100 doubles as the pause between two sweeps and ends the loop as soon as the
        // close is seen.
        closed = refused.waitClosed(100);
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    MavAdminClient::setConnectTimeoutMs(saved);
}

// An administrator who announces a message and trickles it is closed once no message has
// completed for the message time; one whose messages complete stays.
TEST_F(RtmpSession, TrickledMessageIsClosedAfterTheMessageTime) {
    const uint32_t saved = MavAdminClient::getMessageTimeoutMs();
    MavAdminClient::setMessageTimeoutMs(500);
    auto trickler = loggedIn("admin", "secret");
    auto other = loggedIn("admin", "secret");
    ASSERT_TRUE(trickler && other);
    rtmptest::ChunkWriter w;
    // The header announces a message of 100000 bytes, of which ten follow at once and one more in
    // each round. At one byte per 100 ms the message cannot complete within the test, yet the
    // connection is never silent.
    w.fmt0(3, 0, 100000, 20, 0);
    w.raw(rtmptest::Bytes(10, 2));
    ASSERT_TRUE(trickler->sendAll(w.bytes));
    const int before = adaptor->getStats().closed.load();
    const auto started = std::chrono::steady_clock::now();
    int pings = 0;
    while (adaptor->getStats().closed.load() == before &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
        (void)trickler->sendAll(rtmptest::Bytes(1, 2));
        // These pings complete all the time, so the other session must not be touched by the same
        // sweeps. Each gets an id of its own.
        EXPECT_TRUE(callAndWait(*other, "ping", 10 + pings++));
        MavAdminClient::closeStalled();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(adaptor->getStats().closed.load(), before + 1);
    // The lower bound lies under the 500 ms set because the clock here starts after the trickler's
    // last complete message, so part of the time has already passed.
    EXPECT_GE(took, std::chrono::milliseconds(400));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_TRUE(trickler->waitClosed(2000));
    EXPECT_TRUE(callAndWait(*other, "ping", 5));
    MavAdminClient::setMessageTimeoutMs(saved);
}

// A connection that sends nothing is closed by the idle sweep after the connect time; an
// idle administrator who logged in is not.
TEST_F(RtmpSession, SilentConnectionIsClosedByTheIdleSweep) {
    const uint32_t saved = MavAdminClient::getConnectTimeoutMs();
    auto admin = loggedIn("admin", "secret");
    ASSERT_TRUE(admin);
    // Shortened once logged in (the sweep: after the next whole second).
    MavAdminClient::setConnectTimeoutMs(900);
    // Connects without starting the handshake, so the server has not received a single byte from
    // it.
    AdminClient silent(port);
    ASSERT_GE(silent.socket(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int before = adaptor->getStats().closed.load();
    const auto started = std::chrono::steady_clock::now();
    while (adaptor->getStats().closed.load() == before &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
        // The result is expected above zero even in the first round, when the connection is only
        // about 100 ms old and cannot be due yet. It is therefore not the number closed; the
        // statistics tell that.
        EXPECT_GT(adaptor->closeIdleConnections(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(adaptor->getStats().closed.load(), before + 1);
    // The 900 ms become due at the next whole second and the sweep comes every 100 ms, so 2.5
    // seconds leave room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
    EXPECT_TRUE(silent.waitClosed(2000));
    // Idle for more than a second: the sweep leaves the administrator alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The administrator has been idle for longer than the 900 ms, so only its login keeps it from
    // being closed; the ping that follows proves the connection still works.
    adaptor->closeIdleConnections();
    EXPECT_TRUE(callAndWait(*admin, "ping", 5));
    MavAdminClient::setConnectTimeoutMs(saved);
}

// Waits until the handler's connection holds nothing unsent, so that the bound meets the
// next message with an empty backlog however the I/O threads are scheduled.
void waitUntilDrained(RecordingHandler& handler) {
    // The backlog belongs to the connection's endpoint, which is reached through the RTMP session
    // type. If the handler's session is of another kind, the cast gives null and there is nothing
    // to wait for.
    IClientSessionPtr session = handler.currentSession();
    auto* client = dynamic_cast<MavClientSession*>(session.get());
    if (!client) return;
    MavAdminClientPtr endpoint = client->getEndpoint();
    auto started = std::chrono::steady_clock::now();
    // The loop gives up after 10 seconds, so a client that has stopped reading cannot hold the
    // worker thread for good.
    while (endpoint && endpoint->getBacklog() > 0 &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// One answer larger than the whole bound, sent to a connection that holds nothing unsent.
void oneLargeAnswer(RecordingHandler& handler, const XoCommand& forwarded) {
    waitUntilDrained(handler);
    handler.sendRaw(onData(std::string(300000, 'y')));
    // Without this second wait the short answer could meet up to 300000 unsent bytes, more than
    // the bound of 200000, and would close the connection the test wants to keep.
    waitUntilDrained(handler);
    handler.answer(forwarded);
}

// The backlog bound counts what is already waiting, not the size of one message. The first half
// sends a single message above the bound to an idle connection, which must survive; the second
// lets messages pile up, which must close it.
TEST_F(RtmpSession, BacklogBeyondTheLimitClosesTheConnection) {
    RecordingTable table;
    table.on("getappstats", &flood);
    table.on("getconfig", &oneLargeAnswer);
    SendLimitsRestored restored;
    // The service's default.
    EXPECT_EQ(restored.backlogLimit, 1u << 20);
    // Smaller than the one answer of 300000 characters and larger than a single flood message of
    // 60000, so each half of the test meets the case it is after.
    MavAdminClient::setBacklogLimit(200000);
    xotest::ReportCapture reports;
    // A connection that has taken everything gets a message of any size.
    auto large = loggedIn("admin", "secret");
    ASSERT_TRUE(large);
    ASSERT_TRUE(large->call("getConfig", 2, {}));
    // Read as a raw message because its length is what counts; the answer to the call itself comes
    // right behind it.
    XoMessagePtr got = large->next(10000);
    ASSERT_TRUE(got);
    EXPECT_GT(got->getLength(), 300000u);
    std::unique_ptr<XoCommand> result;
    ASSERT_TRUE(large->nextCommand(result));
    EXPECT_EQ(result->getTransactionId().toInt(), 2);
    EXPECT_TRUE(callAndWait(*large, "ping", 3));

    auto slow = loggedIn("admin", "secret");
    ASSERT_TRUE(slow);
    int before = adaptor->getStats().closed.load();
    // This client never reads. Once the socket buffers are full, three waiting messages of 60000
    // still fit under the bound, while a fourth brings the total to 240000.
    ASSERT_TRUE(slow->call("getAppStats", 2, {}));
    auto started = std::chrono::steady_clock::now();
    // No sweep is called here, unlike in the time-out tests: going past the bound has to close the
    // connection by itself.
    while (adaptor->getStats().closed.load() == before &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(adaptor->getStats().closed.load(), before + 1);
    // Closed with a warning that names the peer and the bound.
    EXPECT_TRUE(reports.waitForCount(zym::msg::kOutputBacklogFull, 1));
    // Exactly one warning is expected, though the handler may try to send again after the close.
    EXPECT_EQ(reports.count(zym::msg::kOutputBacklogFull, "", "200000"), 1);
    for (const xotest::Report& r : reports.reports()) {
        if (r.id == zym::msg::kOutputBacklogFull) {
            EXPECT_NE(r.args[0].find("127.0.0.1"), std::string::npos);
        }
    }
    EXPECT_TRUE(callAndWait(*large, "ping", 4));
}

} // namespace

namespace {

using fronttest::AdminClient;
using fronttest::member;
using fronttest::RecordingHandler;
using fronttest::RecordingTable;

// Handlers kept unanswered until the test answers them.
std::mutex heldLock;
// The pointers keep the handlers alive after their function has returned, since an unanswered
// command still needs its handler for the reply.
std::vector<XoPtr<RecordingHandler>> held;

// Returns without answering, so the command stays outstanding while its worker is free again. That
// is how far more commands can be held than there are workers.
void hold(RecordingHandler& handler, const XoCommand&) {
    std::lock_guard<std::mutex> g(heldLock);
    held.emplace_back(&handler);
}

size_t heldCount() {
    std::lock_guard<std::mutex> g(heldLock);
    return held.size();
}

// Answers every handler held so far (with a failure); answers how many.
size_t answerHeld() {
    // The list is emptied under the lock but answered outside it. Each answer may let the session
    // read on and bring new handlers into hold, which needs the same lock. Handlers arriving
    // meanwhile go into the emptied list and are left for the next call.
    std::vector<XoPtr<RecordingHandler>> now;
    {
        std::lock_guard<std::mutex> g(heldLock);
        now.swap(held);
    }
    for (const auto& h : now)
        h->sendFailure(nullptr);
    return now.size();
}

// At most kMaxOutstanding commands of one session are outstanding: the session reads
// nothing further at the bound, so the rest wait unread (not queued) until commands have
// been answered, while another administrator is served.
TEST_F(RtmpSession, OutstandingCommandsAreBoundedAndReadingPausesAtTheBound) {
    RecordingTable table;
    table.on("getappstats", &hold);
    // The list is global, so anything left by an earlier run is cleared first; it would be counted
    // against the bound.
    answerHeld();
    auto client = loggedIn("admin", "secret");
    ASSERT_TRUE(client);
    constexpr int kBound = MavClientSession::kMaxOutstanding;
    // With the bound at 64 this makes 100 commands, of which 36 have to wait.
    constexpr int kTotal = kBound + 36;
    for (int i = 0; i < kTotal; ++i)
        ASSERT_TRUE(client->call("getAppStats", 1000 + i, {}));
    ASSERT_TRUE(xotest::eventually([&] { return heldCount() == size_t(kBound); }));
    // The count passes through 64 even when there is no bound. The pause gives a 65th command time
    // to show up before the count is checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(size_t(kBound), heldCount());
    // The registry holds the same 64, so the other 36 are not queued somewhere behind the handlers
    // either.
    EXPECT_EQ(size_t(kBound), adaptor->getPendingCount());

    auto other = loggedIn("admin", "secret");
    ASSERT_TRUE(other);
    auto reply = callAndWait(*other, "ping", 7);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getTransactionId().toInt(), 7);

    // Answers let the rest in.
    EXPECT_EQ(size_t(kBound), answerHeld());
    // The 36 commands come in without the client sending anything more, so the answers alone must
    // have made the session take up its input again.
    ASSERT_TRUE(xotest::eventually([&] { return heldCount() == size_t(kTotal - kBound); }));
    EXPECT_EQ(size_t(kTotal - kBound), answerHeld());
    std::set<int> answered;
    for (int i = 0; i < kTotal; ++i) {
        std::unique_ptr<XoCommand> r;
        ASSERT_TRUE(client->nextCommand(r)) << i;
        answered.insert(r->getTransactionId().toInt());
    }
    // 100 different ids, the lowest 1000 and the highest 1099, leave no gap: each command was
    // answered exactly once.
    EXPECT_EQ(size_t(kTotal), answered.size());
    EXPECT_EQ(1000, *answered.begin());
    EXPECT_EQ(1000 + kTotal - 1, *answered.rbegin());
    EXPECT_EQ(0u, adaptor->getPendingCount());
}

std::atomic<bool> releaseBlocked{false};

// In contrast to hold, this keeps the worker itself busy, so commands behind it on the same pool
// cannot start.
void blockUntilReleased(RecordingHandler& handler, const XoCommand& forwarded) {
    while (!releaseBlocked.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    handler.answer(forwarded);
}

// Commands still queued on a pool when their session's connection closes are dropped
// unrun and leave the registry.
TEST_F(RtmpSession, QueuedCommandsOfAClosedSessionAreDropped) {
    RecordingTable table;
    table.on("getconfig2", &blockUntilReleased);
    releaseBlocked = false;
    auto client = loggedIn("admin", "secret");
    ASSERT_TRUE(client);
    // The one worker of the configuration pool is taken, then 20 more commands wait.
    ASSERT_TRUE(client->call("getConfig2", 10, {}));
    // Waits until the first command is really running; otherwise the commands sent next might not
    // be queued behind a busy worker.
    ASSERT_TRUE(xotest::eventually([&] { return table.seen().size() == 1; }));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(client->call("getConfig", 100 + i, {}));
    // One running and 20 waiting make 21. This is below the bound of 64, so the session has read
    // all of them and none is left in the socket.
    ASSERT_TRUE(xotest::eventually([&] { return adaptor->getPendingCount() == 21; }));
    const int closedBefore = adaptor->getStats().closed.load();
    // Destroying the client closes its socket. The server notices this on its own time, so the
    // close is awaited before the worker is let go.
    client.reset();
    ASSERT_TRUE(
        xotest::eventually([&] { return adaptor->getStats().closed.load() == closedBefore + 1; }));
    // Released any earlier, the worker could go on to queued commands while their session still
    // counts as open, and they would rightly run.
    releaseBlocked = true;
    ASSERT_TRUE(xotest::eventually([&] { return adaptor->getPendingCount() == 0; }));
    // Only the command that was already running has been seen. The 20 others left the registry
    // without reaching a handler.
    ASSERT_EQ(1u, table.seen().size());
    EXPECT_EQ("getconfig2", table.seen()[0].name);
}

// A logged-in RTMP session is checked again when its account files change: it is closed
// once its account is gone, while a session whose login still holds goes on.
TEST_F(RtmpSession, AccountFileChangesAreCheckedAgainstTheSessions) {
    mavtest::ReportCapture capture;
    auto server = loggedIn("admin", "secret");
    auto vhost = loggedIn("vadmin", "vpw");
    ASSERT_TRUE(server && vhost);
    EXPECT_EQ(0, adaptor->checkClientAccounts()); // nothing changed
    // The new file no longer lists vadmin, so that login cannot hold any more.
    fronttest::writeFile(conf.dir / "_defaultRoot_" / "_defaultVHost_" / "Users.xml",
                         fronttest::users(fronttest::user("someoneelse", fronttest::clear("x"))));
    // This file changes as well but keeps admin with the same password. The server administrator
    // is therefore checked again and must pass, which shows that a changed file alone does not end
    // a session.
    fronttest::writeFile(conf.dir / "Users.xml",
                         fronttest::users(fronttest::user("admin", fronttest::clear("secret")) +
                                          fronttest::user("added", fronttest::clear("y"))));
    // One check is queued for each of the two sessions, since each had its own account file
    // changed.
    EXPECT_EQ(2, adaptor->checkClientAccounts());
    // The watch (here the test) closes the session whose login no longer holds.
    auto withdrawn = [&] {
        int n = 0;
        for (const auto& r : capture.records())
            n += r.id == zym::msg::kLoginWithdrawn;
        return n;
    };
    // The check runs on another thread, so its outcome is not there at once. The condition
    // therefore calls the watch again in each round, which drives the closing as well as waiting
    // for it.
    EXPECT_TRUE(xotest::eventually([&] {
        adaptor->checkClientAccounts();
        return withdrawn() == 1;
    }));
    EXPECT_TRUE(vhost->waitClosed());
    // The session answers this command itself, so the reply shows that the checked session still
    // takes input, without a dispatched handler being involved.
    auto reply = callAndWait(*server, "@getClientID", 3);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getTransactionId().toInt(), 3);
    for (const auto& r : capture.records()) {
        if (r.id != zym::msg::kLoginWithdrawn) continue;
        EXPECT_EQ("vadmin", r.args.at(0));
    }
    // Still one after all the repeated rounds: a withdrawn login is logged once, however often the
    // watch looks at it.
    EXPECT_EQ(1, withdrawn());
    // Checked: nothing more to check until the files change again.
    EXPECT_TRUE(xotest::eventually([&] { return adaptor->checkClientAccounts() == 0; }));
}

} // namespace
