#include "admin/processes/MavAdminStreamMgr.h"

#include "admin/channel/MavAdminClient.h"
#include "admin/front/rtmp/MavIpcTestSupport_test.h"
#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"
#include "runtime/DiagnosticMessage.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

using fronttest::AdminClient;
using fronttest::member;
using fronttest::nameOf;
using ipctest::Child;

namespace {

const char* const kScope = "_defaultRoot_:_defaultVHost_:live:room1:";

std::string catalogue(uint32_t id, const char* argument) {
    return DiagnosticMessage(1, 0, id, XoString(argument)).getText().toUtf8().c_str();
}

// A command on a message stream (createStream's id), transaction id 0.
bool streamCall(AdminClient& client, uint32_t streamId, const char* name,
                const std::vector<XoAmfValue>& args, double transaction = 0) {
    XoCommand c;
    c.setName(name);
    c.setTransactionId(XoAmfValue(transaction));
    XoAmfValue null;
    null.setNull();
    c.setCommandObject(null);
    for (const XoAmfValue& a : args)
        c.addArg(a);
    XoMessagePtr m = c.toMessage();
    rtmptest::Bytes payload(m->getPayloadData(), m->getPayloadData() + m->getLength());
    rtmptest::ChunkWriter w;
    w.message(8, 0, m->getType(), streamId, payload);
    return client.sendAll(w.bytes);
}

// One received log record.
struct Record {
    uint32_t streamId = 0;
    std::string stream;
    int n = 0;
    std::string text;
};

// The next onLog within ms; false when none came (other messages are skipped).
bool nextRecord(AdminClient& client, Record& out, int ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              deadline - std::chrono::steady_clock::now())
                                              .count());
        if (left <= 0) return false;
        XoMessagePtr m = client.next(left);
        if (!m) return false;
        if (m->getType() != 20 && m->getType() != 17) continue;
        XoCommand c(zym::SingleMessagePtr(m), false);
        if (nameOf(c) != "onLog") continue;
        const XoDataArray* object = c.getCommandObject().getDataArray();
        out.streamId = m->getStreamId();
        out.stream = object ? std::string(object->getValue("stream").getText()) : "";
        out.n = object ? object->getValue("n").toInt() : 0;
        out.text = object ? std::string(object->getValue("text").getText()) : "";
        return true;
    }
}

class LogStreamTest : public ipctest::IpcFixture {
protected:
    void SetUp() override {
        fronttest::writeFile(conf.dir / "_defaultRoot_" / "alpha" / "Application.xml",
                             "<Application/>");
        startAdaptors();
    }

    std::unique_ptr<AdminClient> login(const char* user = "admin", const char* password = "secret",
                                       const char* tcUrl = "rtmp://127.0.0.1/admin") {
        auto client = std::make_unique<AdminClient>(adminPort);
        std::unique_ptr<XoCommand> reply;
        if (!client->handshake() || !client->connect(user, password, tcUrl) ||
            !client->nextCommand(reply) ||
            member(*reply, "code") != "NetConnection.Connect.Success") {
            ADD_FAILURE() << "login of " << user << " failed";
            return nullptr;
        }
        return client;
    }
    // createStream's answer; 0 on failure.
    uint32_t createStream(AdminClient& client, double transaction = 2) {
        std::unique_ptr<XoCommand> reply;
        if (!client.call("createStream", transaction, {}) || !client.nextCommand(reply) ||
            nameOf(*reply) != "_result" || reply->getTransactionId().toDouble() != transaction)
            return 0;
        return static_cast<uint32_t>(reply->getArg(0).toDouble());
    }
    // A stream id subscribed to the stream.
    uint32_t subscribe(AdminClient& client, const char* stream, std::vector<XoAmfValue> more = {}) {
        const uint32_t id = createStream(client);
        std::vector<XoAmfValue> args = {XoAmfValue(stream), XoAmfValue(-1)};
        args.insert(args.end(), more.begin(), more.end());
        EXPECT_TRUE(streamCall(client, id, "play", args));
        return id;
    }
    std::unique_ptr<Child> serverProcess(const std::string& scope = kScope) {
        auto child = process(scope);
        EXPECT_NE(child->lineWith({"\"ready\":true", "\"connected\":true"}), "") << scope;
        EXPECT_TRUE(waitRegistered(child->getPid(), true));
        return child;
    }
    MavAdminStreamMgr* streamMgr(const char* vhost = "_defaultVHost_") {
        MavAdminVHostPtr host =
            ipc->getVHostMgr()->getVHost(XoString(u"_defaultRoot_"), XoString(vhost));
        return host ? host->getStreamMgr() : nullptr;
    }
    // Waits until the stream has n subscribers.
    bool subscribers(const char* stream, size_t n, const char* vhost = "_defaultVHost_") {
        return xotest::eventually([&] {
            MavAdminStreamMgr* m = streamMgr(vhost);
            MavAdminStreamPtr s = m ? m->findStream(XoString(stream)) : MavAdminStreamPtr();
            return n == 0 ? !s || s->getSubscriberCount() == 0 : s && s->getSubscriberCount() == n;
        });
    }
};

TEST(MavAdminStreamMgrNames, LogStreamNames) {
    struct Case {
        const char16_t* name;
        bool log;
    } cases[] = {
        {u"/logs/system", true},           {u"/LOGS/System", true},
        {u"/logs/access", true},           {u"/logs/application/", true},
        {u"/logs/application/live", true}, {u"/Logs/application/live", false},
        {u"/logs/applications", false},    {u"logs/system", false},
        {u"/logs/system/x", false},        {u"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MavAdminStreamMgr::isLogStream(XoString(c.name)), c.log)
            << XoString(c.name).toUtf8().c_str();
    MavAdminStreamMgr a, b;
    const uint32_t first = a.createStreamID();
    EXPECT_EQ(b.createStreamID(), first + 1);
    EXPECT_EQ(a.createStreamID(), first + 2);
}

// The commands' answers: createStream ids follow each other across connections; the
// refusals carry their messages; accepted plays, closes and deletes answer nothing.
TEST_F(LogStreamTest, StreamCommandAnswers) {
    auto one = login();
    auto two = login();
    ASSERT_TRUE(one && two);
    const uint32_t a = createStream(*one);
    const uint32_t b = createStream(*two);
    const uint32_t c = createStream(*one);
    EXPECT_GT(a, 0u);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(c, a + 2);

    struct Case {
        const char* name;
        std::vector<XoAmfValue> args;
        std::string description; // empty: no answer
    } cases[] = {
        {"play", {}, catalogue(zym::msg::kBadCommandArgument, "play")},
        {"play", {XoAmfValue("system")}, catalogue(zym::msg::kNotLogStream, "system")},
        {"play", {XoAmfValue("/logs/system")}, catalogue(zym::msg::kBadCommandArgument, "play")},
        {"play",
         {XoAmfValue("/logs/system"), XoAmfValue("-1")},
         catalogue(zym::msg::kBadCommandArgument, "play")},
        {"play",
         {XoAmfValue("/logs/system"), XoAmfValue(0)},
         catalogue(zym::msg::kLogStreamNotLive, "/logs/system")},
        {"play",
         {XoAmfValue("logs/access"), XoAmfValue(5)},
         catalogue(zym::msg::kLogStreamNotLive, "logs/access")},
        {"play",
         {XoAmfValue("/Logs/application/x"), XoAmfValue(-1)},
         catalogue(zym::msg::kNotLogStream, "/Logs/application/x")},
        {"play",
         {XoAmfValue(true), XoAmfValue(false)},
         catalogue(zym::msg::kBadCommandArgument, "play")},
        {"play", {XoAmfValue(7)}, catalogue(zym::msg::kBadCommandArgument, "play")},
        {"deleteStream", {}, catalogue(zym::msg::kBadCommandArgument, "deleteStream")},
        {"deleteStream", {XoAmfValue(0)}, catalogue(zym::msg::kBadCommandArgument, "deleteStream")},
        {"deleteStream",
         {XoAmfValue("3")},
         catalogue(zym::msg::kBadCommandArgument, "deleteStream")},
        {"publish", {XoAmfValue("x")}, catalogue(zym::msg::kCommandNotAccepted, "publish")},
        {"seek", {XoAmfValue(1)}, catalogue(zym::msg::kCommandNotAccepted, "seek")},
        // Accepted, answered with nothing.
        {"play", {XoAmfValue("/logs/application/"), XoAmfValue(-2)}, ""},
        {"play", {XoAmfValue("/logs/system"), XoAmfValue(-1), XoAmfValue(0.5)}, ""},
        {"play", {XoAmfValue(false)}, ""},
        {"deleteStream", {XoAmfValue(7)}, ""},
        {"closeStream", {}, ""},
    };
    double transaction = 10;
    for (const Case& k : cases) {
        transaction += 1;
        ASSERT_TRUE(streamCall(*one, a, k.name, k.args, transaction));
        std::unique_ptr<XoCommand> reply;
        if (k.description.empty()) {
            EXPECT_FALSE(one->nextCommand(reply, 300)) << k.name << " " << transaction;
            continue;
        }
        ASSERT_TRUE(one->nextCommand(reply)) << k.name << " " << transaction;
        EXPECT_EQ(nameOf(*reply), "_result");
        EXPECT_EQ(reply->getTransactionId().toDouble(), transaction);
        EXPECT_EQ(member(*reply, "level"), "error");
        EXPECT_EQ(member(*reply, "description"), k.description) << k.name << " " << transaction;
    }
    // A duration of 0.5 subscribed nothing; /logs/application/ was played (and ended by
    // the lone boolean, which removed the stream with its only subscriber).
    EXPECT_TRUE(subscribers("/logs/application/", 0));
    EXPECT_FALSE(streamMgr()->findStream(XoString(u"/logs/application/")));
    EXPECT_FALSE(streamMgr()->findStream(XoString(u"/logs/system")));
}

// A stream lives while somebody plays it: its last subscriber's end, by any way, removes
// it from the host; a later play makes it anew.
TEST_F(LogStreamTest, StreamLeavesTheHostWithItsLastSubscriber) {
    auto server = serverProcess();
    auto one = login();
    auto two = login();
    ASSERT_TRUE(one && two);
    const uint32_t a = subscribe(*one, "/logs/system");
    const uint32_t b = subscribe(*two, "/LOGS/system");
    subscribe(*one, "/logs/application/live");
    ASSERT_TRUE(subscribers("/logs/system", 2));
    ASSERT_TRUE(subscribers("/logs/application/live", 1));
    EXPECT_EQ(streamMgr()->getStreamCount(), 2u);
    ASSERT_TRUE(streamCall(*one, a, "closeStream", {}));
    ASSERT_TRUE(subscribers("/logs/system", 1));
    EXPECT_EQ(streamMgr()->getStreamCount(), 2u);
    // Played again on another id while the other subscriber stays.
    const uint32_t again = subscribe(*one, "/logs/system");
    ASSERT_TRUE(subscribers("/logs/system", 2));
    ASSERT_TRUE(streamCall(*two, 0, "deleteStream", {XoAmfValue(static_cast<int>(b))}));
    ASSERT_TRUE(streamCall(*one, again, "play", {XoAmfValue(false)}));
    EXPECT_TRUE(xotest::eventually([&] { return streamMgr()->getStreamCount() == 1; }));
    EXPECT_FALSE(streamMgr()->findStream(XoString(u"/logs/system")));
    // The close of the connection ends the rest.
    one.reset();
    EXPECT_TRUE(xotest::eventually([&] { return streamMgr()->getStreamCount() == 0; }));
    // A new play makes the stream again.
    const uint32_t c = subscribe(*two, "/logs/system");
    ASSERT_TRUE(subscribers("/logs/system", 1));
    server->write("onLog stream=/logs/system info after");
    Record r;
    ASSERT_TRUE(nextRecord(*two, r));
    EXPECT_EQ(r.streamId, c);
    EXPECT_EQ(r.text, "after");
}

// A stream name is at most kMaxStreamName characters, and a connection plays at most
// kMaxStreamsPerSession streams; replacing the stream of an id it plays already is fine.
TEST_F(LogStreamTest, PlaysAreBoundedInNameLengthAndInNumberPerConnection) {
    auto one = login();
    auto other = login();
    ASSERT_TRUE(one && other);
    const std::string prefix = "/logs/application/";
    const std::string longest =
        prefix + std::string(MavAdminStreamMgr::kMaxStreamName - prefix.size(), 'n');
    const std::string refusal = catalogue(zym::msg::kLogStreamLimit, "play");
    auto play = [&](AdminClient& client, uint32_t id, const std::string& name) {
        EXPECT_TRUE(streamCall(client, id, "play", {XoAmfValue(name.c_str()), XoAmfValue(-1)}, 9));
        std::unique_ptr<XoCommand> reply;
        if (!client.nextCommand(reply, 300)) return true; // accepted: no answer
        EXPECT_EQ(member(*reply, "description"), refusal) << name.size();
        return false;
    };
    EXPECT_TRUE(play(*one, 1, longest));
    EXPECT_FALSE(play(*one, 2, longest + "n"));
    // Without its leading slash the name grows by one when it is completed.
    EXPECT_FALSE(play(*one, 2, longest.substr(1) + "n"));
    for (uint32_t id = 2; id <= MavAdminStreamMgr::kMaxStreamsPerSession; ++id)
        ASSERT_TRUE(streamCall(
            *one, id, "play", {XoAmfValue((prefix + std::to_string(id)).c_str()), XoAmfValue(-1)}));
    EXPECT_TRUE(xotest::eventually(
        [&] { return streamMgr()->getStreamCount() == MavAdminStreamMgr::kMaxStreamsPerSession; }));
    const uint32_t next = MavAdminStreamMgr::kMaxStreamsPerSession + 1;
    EXPECT_FALSE(play(*one, next, prefix + "one-too-many"));
    EXPECT_FALSE(streamMgr()->findStream(XoString((prefix + "one-too-many").c_str())));
    // An id it plays may change its stream; another connection is not held up.
    EXPECT_TRUE(play(*one, 2, prefix + "replaced"));
    EXPECT_FALSE(streamMgr()->findStream(XoString((prefix + "2").c_str())));
    EXPECT_TRUE(play(*other, 1, prefix + "one-too-many"));
    one.reset();
    EXPECT_TRUE(xotest::eventually([&] { return streamMgr()->getStreamCount() == 1; }));
}

// Records reach the subscribers of the stream they name (ignoring case), each under its
// own stream id and in order; the ends of a subscription stop them.
TEST_F(LogStreamTest, RecordsReachTheirSubscribers) {
    auto server = serverProcess();
    auto one = login();
    auto two = login();
    ASSERT_TRUE(one && two);
    const uint32_t a = subscribe(*one, "logs/system");
    const uint32_t access = subscribe(*one, "/logs/access");
    const uint32_t b = subscribe(*two, "/LOGS/SYSTEM");
    ASSERT_TRUE(subscribers("/logs/system", 2));
    ASSERT_TRUE(subscribers("/logs/access", 1));

    server->write("onLog stream=/Logs/System info first");
    server->write("onLog stream=logs/system info unslashed");
    server->write("onLog stream=/logs/unplayed info nobody");
    server->write("onLog {\"level\":\"info\"}");
    server->write("onLog stream=/logs/access info visit");
    server->write("onLog stream=/logs/system info second");
    Record r;
    ASSERT_TRUE(nextRecord(*one, r));
    EXPECT_EQ(r.streamId, a);
    EXPECT_EQ(r.stream, "/Logs/System");
    EXPECT_EQ(r.text, "first");
    ASSERT_TRUE(nextRecord(*one, r));
    EXPECT_EQ(r.streamId, access);
    EXPECT_EQ(r.text, "visit");
    ASSERT_TRUE(nextRecord(*one, r));
    EXPECT_EQ(r.streamId, a);
    EXPECT_EQ(r.text, "second");
    for (const char* text : {"first", "second"}) {
        ASSERT_TRUE(nextRecord(*two, r));
        EXPECT_EQ(r.streamId, b);
        EXPECT_EQ(r.text, text);
    }

    // A second play on the same id changes nothing; the ends of a subscription, each
    // without an answer: closeStream, deleteStream, a lone boolean.
    ASSERT_TRUE(streamCall(*two, b, "play", {XoAmfValue("/logs/system"), XoAmfValue(-1)}));
    ASSERT_TRUE(streamCall(*one, a, "closeStream", {}));
    ASSERT_TRUE(streamCall(*one, 0, "deleteStream", {XoAmfValue(static_cast<int>(access))}));
    ASSERT_TRUE(subscribers("/logs/system", 1));
    ASSERT_TRUE(subscribers("/logs/access", 0));
    ASSERT_TRUE(streamCall(*two, b, "play", {XoAmfValue(true)}));
    ASSERT_TRUE(subscribers("/logs/system", 0));
    server->write("onLog stream=/logs/system info late");
    server->write("onLog stream=/logs/access info late");
    EXPECT_FALSE(nextRecord(*one, r, 500));
    EXPECT_FALSE(nextRecord(*two, r, 100));

    // A closed connection ends its subscriptions.
    const uint32_t c = subscribe(*two, "/logs/system");
    EXPECT_GT(c, 0u);
    ASSERT_TRUE(subscribers("/logs/system", 1));
    two.reset();
    EXPECT_TRUE(subscribers("/logs/system", 0));
}

// A duration ends the subscription without a message; a duration given as a string
// leaves it without a time limit.
TEST_F(LogStreamTest, DurationEndsTheSubscription) {
    auto server = serverProcess();
    auto admin = login();
    ASSERT_TRUE(admin);
    const uint32_t timed = subscribe(*admin, "/logs/system", {XoAmfValue(1000)});
    const uint32_t open = subscribe(*admin, "/logs/access", {XoAmfValue("1000")});
    ASSERT_TRUE(subscribers("/logs/system", 1));
    ASSERT_TRUE(subscribers("/logs/access", 1));
    MavAdminStreamPtr system = streamMgr()->findStream(XoString(u"/logs/system"));
    MavAdminStreamPtr access = streamMgr()->findStream(XoString(u"/logs/access"));
    ASSERT_TRUE(system && access);
    EXPECT_NE(system->getStopEventId(timed), -1);
    EXPECT_EQ(access->getStopEventId(open), -1);
    server->write("onLog stream=/logs/system info early");
    Record r;
    ASSERT_TRUE(nextRecord(*admin, r));
    EXPECT_EQ(r.streamId, timed);
    EXPECT_TRUE(subscribers("/logs/system", 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server->write("onLog stream=/logs/system info late");
    server->write("onLog stream=/logs/access info still");
    ASSERT_TRUE(nextRecord(*admin, r));
    EXPECT_EQ(r.streamId, open);
    EXPECT_EQ(r.text, "still");
    std::unique_ptr<XoCommand> reply;
    EXPECT_FALSE(admin->nextCommand(reply, 200));
}

// A virtual-host administrator sees only the records of his host's server processes.
TEST_F(LogStreamTest, VirtualHostAdministratorSeesOnlyHisHost) {
    auto defaultHost = serverProcess();
    auto alphaHost = serverProcess("_defaultRoot_:alpha:live::");
    auto server = login();
    auto alpha = login("alphaadmin", "apw", "rtmp://alpha.example.com/admin");
    ASSERT_TRUE(server && alpha);
    const uint32_t s = subscribe(*server, "/logs/system");
    const uint32_t a = subscribe(*alpha, "/logs/system");
    ASSERT_TRUE(subscribers("/logs/system", 1));
    ASSERT_TRUE(subscribers("/logs/system", 1, "alpha"));
    defaultHost->write("onLog stream=/logs/system info default-host");
    alphaHost->write("onLog stream=/logs/system info alpha-host");
    Record r;
    ASSERT_TRUE(nextRecord(*server, r));
    EXPECT_EQ(r.streamId, s);
    EXPECT_EQ(r.text, "default-host");
    ASSERT_TRUE(nextRecord(*alpha, r));
    EXPECT_EQ(r.streamId, a);
    EXPECT_EQ(r.text, "alpha-host");
    EXPECT_FALSE(nextRecord(*server, r, 300));
    EXPECT_FALSE(nextRecord(*alpha, r, 100));
}

// The port of a client's own end of its connection, as the service's messages name it.
std::string clientPort(const AdminClient& client) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(client.socket(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return "?";
    return std::to_string(ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port));
}

// The records that the skip warnings report for the session from that port.
int skippedBy(xotest::ReportCapture& reports, const std::string& port) {
    int n = 0;
    for (const xotest::Report& r : reports.reports())
        if (r.id == zym::msg::kLogRecordsSkipped && r.args.size() == 4 &&
            r.args[1].size() > port.size() &&
            r.args[1].compare(r.args[1].size() - port.size() - 1, std::string::npos, ":" + port) ==
                0) {
            EXPECT_EQ(r.args[0], "admin");
            EXPECT_EQ(r.args[2], "/logs/system");
            n += std::stoi(r.args[3]);
        }
    return n;
}

// A burst outruns any reader. The reading administrator keeps its connection: records
// beyond its output bound are skipped, the others arrive whole and in order, and the
// skips are reported once the connection takes records again. The administrator that
// stops reading is closed by the send time limit, and its skips are reported too.
TEST_F(LogStreamTest, StalledAdministratorDoesNotHoldUpTheOther) {
    struct Limit {
        uint32_t saved = MavAdminClient::getSendTimeoutMs();
        Limit() { MavAdminClient::setSendTimeoutMs(2000); }
        ~Limit() { MavAdminClient::setSendTimeoutMs(saved); }
    } limit;
    xotest::ReportCapture reports;
    auto server = serverProcess();
    auto stalled = login();
    auto reader = login();
    ASSERT_TRUE(stalled && reader);
    int small = 4096;
    ::setsockopt(stalled->socket(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    subscribe(*stalled, "/logs/system");
    const uint32_t id = subscribe(*reader, "/logs/system");
    reader->setAutoAck(256 * 1024);
    ASSERT_TRUE(subscribers("/logs/system", 2));
    constexpr int kRecords = 10000;
    const auto begin = std::chrono::steady_clock::now();
    server->write("logburst " + std::to_string(kRecords) + " size=1000");
    Record r;
    int received = 0;
    int last = 0;
    // Until the burst has drained: nothing for 10 s (a loaded sanitized build may pause
    // for seconds) once the last record was sent.
    while (last < kRecords && nextRecord(*reader, r, 10000)) {
        ++received;
        ASSERT_GT(r.n, last);
        ASSERT_EQ(r.streamId, id);
        ASSERT_EQ(r.text.size(), 1000u);
        last = r.n;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
    while (nextRecord(*reader, r, 500))
        ADD_FAILURE() << "record " << r.n << " after the last";
    // The reader takes records again: its skips are reported, and every record of the
    // burst either reached it or was counted.
    server->write("onLog stream=/logs/system info after");
    ASSERT_TRUE(nextRecord(*reader, r)) << "the reading administrator lost its connection";
    EXPECT_EQ(r.text, "after");
    const std::string readerPort = clientPort(*reader);
    EXPECT_TRUE(xotest::eventually([&] {
        return received + skippedBy(reports, readerPort) == kRecords;
    })) << received
        << " received, " << skippedBy(reports, readerPort) << " skipped";
    // The service closed the stalled connection, which ended its subscription and
    // reported what it skipped.
    EXPECT_TRUE(subscribers("/logs/system", 1));
    const std::string stalledPort = clientPort(*stalled);
    EXPECT_TRUE(xotest::eventually([&] { return skippedBy(reports, stalledPort) > 0; }));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(40));
    EXPECT_EQ(reports.count(zym::msg::kOutputBacklogFull), 0);
    EXPECT_EQ(reports.count(zym::msg::kInternalCheckFailed), 0);
    std::cout << "[ figures  ] the reader got " << received << " of " << kRecords
              << " records of the burst\n";
}

} // namespace
