/*
 * Tests the connection, its streams and its shared objects, partly against a scripted RTMP server
 * on the loopback interface. ScriptedServer plays the far end from the test's own thread: it
 * accepts, shakes hands, then reads the client's messages one at a time and sends answers built
 * with encode() and object(). The sinks record callbacks as short strings, and eventually() polls
 * for results that arrive on the engine's threads. The shared object and damaged-message tests
 * need no server and feed bytes straight into the engine.
 */
#include "tools/sounder/engine/MavNetConnection.h"

#include "tools/sounder/engine/Amf0Stream.h"
#include "tools/sounder/engine/ChunkTestPeer_test.h"
#include "tools/sounder/engine/NetCommand.h"
#include "tools/sounder/engine/SharedObjectRecords.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace sounder;
using namespace sounder::test;

namespace {

// Checks the condition every 5 ms, so the default of 5000 allows 1000 sleeps, and once more after
// the last one. It returns as soon as the condition holds, so a generous limit costs time only
// when a test fails.
template <class F> bool eventually(F done, int ms = 5000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// Splits a payload into its AMF0 values. For a command that gives the name at 0, the transaction
// id at 1, the command object at 2 and the arguments from 3 on, which is how the tests index the
// result.
std::vector<Amf0Value> values(const Bytes& payload) {
    Amf0Stream in(payload.data(), payload.size());
    std::vector<Amf0Value> out;
    for (;;) {
        Amf0Value v;
        if (in.serialize(v) == Amf0Stream::kEnd) break;
        out.push_back(v);
    }
    return out;
}

// name=value pairs of an object value, in order.
std::string describe(const Amf0Value& v) {
    const Amf0Object* o = v.container();
    if (!o) return "<not an object>";
    std::string s;
    for (size_t i = 0; i < o->count(); ++i) {
        const Amf0Value* x = o->valueAt(i);
        s.append(o->nameAt(i)).append("=");
        // Numbers are cut to whole ones, so 103 reads as "103" and not as "103.000000".
        if (x->kind() == Amf0Value::Number)
            s.append(std::to_string(static_cast<long long>(x->number())));
        else
            s.append(x->stringText());
        s.append(";");
    }
    return s;
}

Bytes encode(std::initializer_list<Amf0Value> list) {
    Amf0Stream s;
    // Copied for each round because the list's elements are const, while serialize() also reads
    // into its argument and so needs one it can change.
    for (Amf0Value v : list)
        s.serialize(v);
    return Bytes(s.data(), s.data() + s.length());
}

// Keeps the given order and repeated names. Both matter: status objects are matched by position,
// and one test sends "description" twice.
Amf0Value object(std::initializer_list<std::pair<const char*, Amf0Value>> entries) {
    auto o = std::make_shared<Amf0Object>();
    for (auto& e : entries)
        o->append(e.first, e.second);
    Amf0Value v;
    v.setContainer(o, Amf0Value::Object);
    return v;
}

// A loopback RTMP server driven by the test: handshake, then whole messages both ways.
struct ScriptedServer {
    int listener = -1, peer = -1, port = 0;
    ServerParser parser;
    Bytes wire;
    std::vector<Message> got;

    ScriptedServer() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, so the system picks a free one and test runs do not collide.
        // getsockname() below reads back which port it was.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 4);
        socklen_t size = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size);
        port = ntohs(a.sin_port);
    }
    ~ScriptedServer() {
        if (peer >= 0) ::close(peer);
        ::close(listener);
    }
    std::string url(const char* path) { return "rtmp://127.0.0.1:" + std::to_string(port) + path; }
    // recv() may return fewer bytes than asked for, hence the loop. On a timeout or a closed
    // connection the result is shorter than n, so callers compare its size.
    Bytes readExactly(size_t n) {
        Bytes b(n);
        size_t at = 0;
        while (at < n) {
            ssize_t r = ::recv(peer, b.data() + at, n - at, 0);
            if (r <= 0) break;
            at += static_cast<size_t>(r);
        }
        b.resize(at);
        return b;
    }
    // The server's half of the RTMP handshake. The client sends a version byte and a block of 1536
    // bytes, 1537 together. The answer is version 3, a block of the server's own and the client's
    // block sent back without its version byte. The client then closes with another 1536 bytes.
    bool acceptAndHandshake() {
        peer = ::accept(listener, nullptr, nullptr);
        // Reads on the accepted socket give up after 5 seconds, so a client that sends nothing
        // fails the test and does not hang it.
        timeval t{5, 0};
        setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        Bytes c0c1 = readExactly(1537);
        if (c0c1.size() != 1537) return false;
        Bytes s = {3};
        Bytes s1 = handshakeBlock(9);
        s.insert(s.end(), s1.begin(), s1.end());
        s.insert(s.end(), c0c1.begin() + 1, c0c1.end());
        send(s);
        return readExactly(1536).size() == 1536;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE could
    // end the whole test process.
    void send(const Bytes& b) { ::send(peer, b.data(), b.size(), MSG_NOSIGNAL); }
    void command(uint32_t streamId, std::initializer_list<Amf0Value> list) {
        send(serverMessage(3, RtmpPacket::Command, streamId, 0, encode(list)));
    }
    // The next message that is not protocol control.
    Message next() {
        // First looks through messages already parsed, then reads more bytes and parses again. A
        // timeout or a closed connection returns an empty Message, which the checks in the tests
        // then reject.
        for (;;) {
            for (auto it = got.begin(); it != got.end(); ++it) {
                if (it->type == RtmpPacket::SetChunkSize || it->type == RtmpPacket::Acknowledgement)
                    continue;
                Message m = *it;
                // Removes the message together with the control messages skipped before it. Later
                // ones stay in got for the next call, since a single read can bring several.
                got.erase(got.begin(), it + 1);
                return m;
            }
            got.clear();
            Bytes more(4096);
            ssize_t r = ::recv(peer, more.data(), more.size(), 0);
            if (r <= 0) return Message{};
            wire.insert(wire.end(), more.begin(), more.begin() + r);
            size_t used = parser.parse(wire, got);
            // parse() tells how many bytes it used up. The rest may be the start of a message and
            // has to stay in wire until more arrives.
            wire.erase(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(used));
        }
    }
};

struct ConnSink : INetConnectionSink {
    // Statuses are added on the engine's threads while the test looks for them, so both sides take
    // this mutex.
    std::mutex mutex;
    std::vector<std::string> statuses;
    Bytes answer;
    bool answerCalls = false;
    void onStatus(const char* code, const char* level, const char* description,
                  const char*) override {
        std::lock_guard<std::mutex> hold(mutex);
        std::string s = code ? code : "";
        // Null texts are recorded as empty ones, which is why the closing status, sent without a
        // description, reads "NetConnection.Connect.Closed|status|".
        s.append("|").append(level ? level : "").append("|").append(description ? description : "");
        statuses.push_back(s);
    }
    void onCommand(const char*, const uint8_t*, size_t, IRetValue* ret) override {
        // With answerCalls off no result is set, and the test expects the server to receive an
        // "_error" for that call.
        if (ret && answerCalls) ret->setResult(answer.data(), answer.size());
    }
    bool has(const std::string& s) {
        std::lock_guard<std::mutex> hold(mutex);
        return std::find(statuses.begin(), statuses.end(), s) != statuses.end();
    }
};

struct Answer : OnResultHandler {
    // A counter and not a flag, so that a handler answered twice would show up as 2.
    std::atomic<int> results{0};
    std::mutex mutex;
    std::string status;
    void onResult(const uint8_t*, size_t) override { ++results; }
    void onStatus(const char* code, const char* level, const char* description) override {
        std::lock_guard<std::mutex> hold(mutex);
        status = std::string(code) + "|" + level + "|" + description;
    }
};

// The properties must stand in this order, because readStatusParts() takes them by position and
// stops at the first name that does not match.
const Amf0Value kSuccess = object({{"level", textValue("status")},
                                   {"code", textValue("NetConnection.Connect.Success")},
                                   {"description", textValue("fine")}});

// Follows one connection from connect to the server's close: the connect object, a refused early
// call, the success answer, calls in both directions and the final status. The steps build on each
// other, as transaction ids count up and server.next() hands out messages in the order of their
// arrival.
TEST(NetConnectionTest, ConnectObjectCallsAndServerCalls) {
    ScriptedServer server;
    ConnSink sink;
    MavNetConnection c(&sink);
    c.setAudioCodecs(103);
    c.setVideoCodecs(12);
    std::string url = server.url("/app/inst");
    EXPECT_TRUE(c.connect(url.c_str(), nullptr, 0));
    ASSERT_TRUE(server.acceptAndHandshake());
    Message connect = server.next();
    auto v = values(connect.payload);
    ASSERT_GE(v.size(), 3u);
    EXPECT_STREQ(v[0].stringText(), "connect");
    EXPECT_EQ(v[1].number(), 1);
    EXPECT_EQ(describe(v[2]), "app=app/inst;tcUrl=" + url + ";swfUrl=" + url +
                                  ";type=nonprivate;vantorVer=Zymc/0.9 (compatible; "
                                  "Zymc/0.9);audioCodecs=103;videoCodecs=12;");
    // The transport is up and the connect command is out, but the connection counts as connected
    // only after the server's answer, so the call below is refused.
    EXPECT_FALSE(c.isConnected());
    Answer unanswered;
    EXPECT_FALSE(c.call("early", nullptr, 0, &unanswered));

    server.command(0, {textValue("_result"), numberValue(1), nullValue(), kSuccess});
    ASSERT_TRUE(eventually([&] { return c.isConnected(); }));
    // The status reaches the sink just after the connection counts as connected.
    EXPECT_TRUE(eventually([&] { return sink.has("NetConnection.Connect.Success|status|fine"); }));
    char uri[128];
    // Four bytes are too few for the address. getUri() then fails and puts the size it needs into
    // size, which is the text plus its terminating zero.
    size_t size = 4;
    EXPECT_FALSE(c.getUri(uri, size));
    EXPECT_EQ(size, url.size() + 1);
    size = sizeof uri;
    ASSERT_TRUE(c.getUri(uri, size));
    EXPECT_EQ(uri, url);

    // Transaction ids: 2 and 3 with handlers, 0 without; raw arguments pass unchanged.
    Answer a, b;
    Bytes args = encode({textValue("x"), numberValue(7)});
    ASSERT_TRUE(c.call("a", args.data(), args.size(), &a));
    ASSERT_TRUE(c.call("b", nullptr, 0, &b));
    ASSERT_TRUE(c.call("c", nullptr, 0, nullptr));
    // The connect used id 1, so calls with a handler continue at 2. The refused "early" call took
    // no number, or "a" would carry 3.
    for (auto [name, id] : {std::pair{"a", 2}, {"b", 3}, {"c", 0}}) {
        auto m = values(server.next().payload);
        ASSERT_GE(m.size(), 3u);
        EXPECT_STREQ(m[0].stringText(), name);
        EXPECT_EQ(m[1].number(), id);
        EXPECT_EQ(m[2].kind(), Amf0Value::Null);
        if (id == 2) {
            ASSERT_EQ(m.size(), 5u);
            EXPECT_STREQ(m[3].stringText(), "x");
        }
    }
    // The answers come in the opposite order to the calls, 3 before 2, so the test shows that
    // handlers are found by id and not by sequence.
    server.command(0, {textValue("_result"), numberValue(3), nullValue(), numberValue(1)});
    server.command(0, {textValue("_error"), numberValue(2), nullValue(),
                       object({{"level", textValue("error")},
                               {"code", textValue("NetConnection.Call.Failed")},
                               {"description", textValue("no such method")}})});
    server.command(0, {textValue("_result"), numberValue(3), nullValue()}); // already answered
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> hold(a.mutex);
        return b.results == 1 && !a.status.empty();
    }));
    EXPECT_EQ(a.status, "NetConnection.Call.Failed|error|no such method");
    EXPECT_EQ(a.results, 0);

    // Server calls: answered with the result, or with an error status object.
    sink.answer = encode({textValue("pong")});
    sink.answerCalls = true;
    server.command(0, {textValue("ask"), numberValue(5), nullValue()});
    auto r = values(server.next().payload);
    // Name, id, null command object and the one value that the sink gave as its result.
    ASSERT_EQ(r.size(), 4u);
    EXPECT_STREQ(r[0].stringText(), "_result");
    EXPECT_EQ(r[1].number(), 5);
    EXPECT_STREQ(r[3].stringText(), "pong");
    sink.answerCalls = false;
    server.command(0, {textValue("ask"), numberValue(6), nullValue()});
    auto e = values(server.next().payload);
    ASSERT_EQ(e.size(), 4u);
    EXPECT_STREQ(e[0].stringText(), "_error");
    EXPECT_EQ(e[1].number(), 6);
    // The same shape that addStatusObject() gives for empty texts: level and code are written
    // regardless, an empty description is left out, and details appears because it is empty but
    // not null.
    EXPECT_EQ(describe(e[3]), "level=;code=;details=;");

    // A status with a fourth property "description" replaces the third.
    server.command(0, {textValue("onStatus"), numberValue(0), nullValue(), nullValue(),
                       object({{"level", textValue("status")},
                               {"code", textValue("Some.Code")},
                               {"description", textValue("first")},
                               {"description", textValue("second")}})});
    EXPECT_TRUE(eventually([&] { return sink.has("Some.Code|status|second"); }));

    // The server's close ends the connection.
    server.command(0, {textValue("close"), numberValue(0), nullValue()});
    // Shutting down takes a moment on the engine's side, so the test waits for the threads as well
    // as for the flag before it looks at the statuses.
    EXPECT_TRUE(
        eventually([&] { return !c.isConnected() && c.connectionCore().link().threadsEnded(); }));
    EXPECT_TRUE(sink.has("NetConnection.Connect.Closed|status|"));
    EXPECT_FALSE(c.call("late", nullptr, 0, nullptr));
}

// Covers two things: how properties set by the caller end up in the connect object, and what
// remains after the server has refused the connection.
TEST(NetConnectionTest, RejectedConnectAndProperties) {
    ScriptedServer server;
    ConnSink sink;
    MavNetConnection c(&sink);
    EXPECT_FALSE(c.setConnectProperty("x", nullptr));
    EXPECT_TRUE(c.setConnectProperty("first", "1"));
    // Differs from kVersionProperty in case only. The expected object holds one version entry,
    // spelled as given here, so names are compared without regard to case and the new value
    // replaces the default.
    EXPECT_TRUE(c.setConnectProperty("VANTORVER", "V"));
    // Setting a name again replaces its value: the object below has "first=2" once and no
    // "first=1".
    EXPECT_TRUE(c.setConnectProperty("first", "2"));
    c.connect(server.url("").c_str(), nullptr, 0);
    ASSERT_TRUE(server.acceptAndHandshake());
    auto v = values(server.next().payload);
    ASSERT_GE(v.size(), 3u);
    // An address without a path gives an empty app. No codec entries appear, because this test
    // never sets any, unlike the test before it.
    EXPECT_EQ(describe(v[2]), "app=;tcUrl=" + server.url("") + ";swfUrl=" + server.url("") +
                                  ";type=nonprivate;VANTORVER=V (compatible; Zymc/0.9);first=2;");
    // A refused connect still passes its status on to the sink; only the connected flag stays
    // false.
    server.command(0, {textValue("_error"), numberValue(1), nullValue(),
                       object({{"level", textValue("error")},
                               {"code", textValue("C")},
                               {"description", textValue("D")}})});
    EXPECT_TRUE(eventually([&] { return sink.has("C|error|D"); }));
    EXPECT_FALSE(c.isConnected());
    size_t size = 10;
    // Without a connection getUri() reports size 0. The null buffer shows that nothing is written
    // in that case.
    EXPECT_FALSE(c.getUri(nullptr, size));
    EXPECT_EQ(size, 0u);
}

TEST(NetConnectionTest, FailedTransportReportsAndReleaseDeletesAnyway) {
    // The server is built just to obtain a port number that was free a moment ago. Closing its
    // listener makes a connection to that port fail.
    ScriptedServer closed; // its port is listened on, then no longer
    int port = closed.port;
    ::close(closed.listener);
    // Gives the destructor a valid descriptor to close. Otherwise it would close the old number a
    // second time, which could by then belong to something else.
    closed.listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ConnSink sink;
    INetConnection* c = createNetConnection(&sink);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(createNetConnection(nullptr), nullptr);
    std::string url = "rtmp://localhost:" + std::to_string(port) + "/app";
    c->connect(url.c_str(), nullptr, 0);
    EXPECT_TRUE(eventually(
        [&] { return sink.has("NetConnection.Connect.Failed|error|Connection failed"); }));
    EXPECT_FALSE(c->isConnected());
    releaseNetConnection(c); // never connected: deleted all the same (a leak shows under ASan)
}

// Records statuses, data and media messages in a single list, so the tests can check their order
// across the three kinds as well as their content.
struct StreamSink : INetStreamSink {
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string s) {
        std::lock_guard<std::mutex> hold(mutex);
        events.push_back(std::move(s));
    }
    void onStatus(const char* code, const char* level, const char* description,
                  const char*) override {
        add(std::string("status ") + code + "|" + level + "|" + description);
    }
    void onData(const char* name, const uint8_t*, size_t length) override {
        // The length covers the bytes behind the name. One AMF0 number takes 9 of them, a marker
        // and eight bytes of value.
        add(std::string("data ") + name + " " + std::to_string(length));
    }
    void onMessage(uint32_t timestamp, uint8_t type, const uint8_t*, size_t length) override {
        add("message " + std::to_string(type) + " " + std::to_string(timestamp) + " " +
            std::to_string(length));
    }
    size_t count() {
        std::lock_guard<std::mutex> hold(mutex);
        return events.size();
    }
};

// Takes one stream through its life: a play kept until the id comes, the buffer length, incoming
// messages, the change from playing to publishing, a media frame and the deletion.
TEST(NetConnectionTest, StreamPlayPublishAndIncomingMessages) {
    ScriptedServer server;
    ConnSink sink;
    MavNetConnection c(&sink);
    c.connect(server.url("/live").c_str(), nullptr, 0);
    ASSERT_TRUE(server.acceptAndHandshake());
    // Takes the connect command off the list, so that the next message read is the first one of
    // the stream.
    server.next();
    server.command(0, {textValue("_result"), numberValue(1), nullValue(), kSuccess});
    // createStream is a call like others, and calls are refused until the connection is up, so the
    // test has to wait here.
    ASSERT_TRUE(eventually([&] { return c.isConnected(); }));

    StreamSink events;
    INetStream* s = c.createStream(&events);
    EXPECT_TRUE(s->play("clip", 0, -1, true, false)); // kept until the id comes
    EXPECT_FALSE(s->seek(1));
    EXPECT_TRUE(s->setBufferTime(3)); // idle: lost
    Message create = server.next();
    auto cv = values(create.payload);
    ASSERT_GE(cv.size(), 2u);
    EXPECT_STREQ(cv[0].stringText(), "createStream");
    // The first transaction after the connect, which used 1. The answer below must repeat this id
    // to reach the stream's handler.
    EXPECT_EQ(cv[1].number(), 2);
    server.command(0, {textValue("_result"), numberValue(2), nullValue(), numberValue(1)});

    Message play = server.next();
    EXPECT_EQ(play.streamId, 1u);
    EXPECT_EQ(play.timestamp, 0u);
    auto pv = values(play.payload);
    // Name, id and null object, then the four arguments of play: stream name, start, duration and
    // flags. The flags are 1 because reset was true and second false.
    ASSERT_EQ(pv.size(), 7u);
    EXPECT_STREQ(pv[0].stringText(), "play");
    EXPECT_STREQ(pv[3].stringText(), "clip");
    EXPECT_EQ(pv[4].number(), 0);
    EXPECT_EQ(pv[5].number(), -1);
    EXPECT_EQ(pv[6].number(), 1);
    // Can be read without waiting: StreamCreate::onResult() tells the sink before created() sends
    // the kept play, and that play has already arrived here.
    EXPECT_EQ(events.events.at(0), "status Success|status|StreamCreated");

    EXPECT_TRUE(s->setBufferTime(3));
    Message buffer = server.next();
    EXPECT_EQ(buffer.type, RtmpPacket::UserControl);
    // Type 3, stream 1 and 3000 ms, which is 0x0BB8. The same call before the play was dropped, so
    // this is the first such event the server sees.
    EXPECT_EQ(buffer.payload, (Bytes{0, 3, 0, 0, 0, 1, 0, 0, 0x0B, 0xB8}));
    EXPECT_DOUBLE_EQ(s->getBufferTime(), 3);

    // Incoming on stream 1: a status, a data message, audio, audio when refused.
    server.command(1, {textValue("onStatus"), numberValue(0), nullValue(),
                       object({{"level", textValue("status")},
                               {"code", textValue("NetStream.Play.Start")},
                               {"description", textValue("go")}})});
    server.send(serverMessage(4, RtmpPacket::Data, 1, 0,
                              encode({textValue("onMetaData"), numberValue(1)})));
    server.send(serverMessage(5, RtmpPacket::Audio, 1, 77, Bytes(10, 0x2F)));
    server.send(serverMessage(5, RtmpPacket::Audio, 7, 78, Bytes(10, 0x2F))); // unknown stream
    // Four events are expected: StreamCreated, the play status, the data message and one audio
    // message. The audio for stream 7 must not add a fifth.
    ASSERT_TRUE(eventually([&] { return events.count() == 4; }));
    EXPECT_EQ(events.events[1], "status NetStream.Play.Start|status|go");
    EXPECT_EQ(events.events[2], "data onMetaData 9");
    // Type 8 is audio, followed by its timestamp 77 and its length 10.
    EXPECT_EQ(events.events[3], "message 8 77 10");

    // Publishing while playing closes the stream instead.
    EXPECT_FALSE(s->publish("out", "live"));
    // The refused publish has closed the stream and left it idle, which is what lets the second
    // publish below succeed.
    auto close = values(server.next().payload);
    EXPECT_STREQ(close.at(0).stringText(), "closeStream");
    uint8_t media[4] = {0x2F, 1, 2, 3};
    EXPECT_TRUE(s->writeMedia(0, 8, media, 4)); // not publishing: nothing queued
    EXPECT_TRUE(s->publish("out", "live"));
    // A frame queued by the writeMedia() call above would arrive here ahead of the publish, so
    // this check also shows that it was dropped.
    auto pub = values(server.next().payload);
    EXPECT_STREQ(pub.at(0).stringText(), "publish");
    EXPECT_STREQ(pub.at(3).stringText(), "out");
    EXPECT_TRUE(s->writeMedia(40, 8, media, 4));
    Message audio = server.next();
    EXPECT_EQ(audio.type, RtmpPacket::Audio);
    EXPECT_EQ(audio.timestamp, 40u); // as given: stream time starts at 0
    EXPECT_EQ(audio.payload, Bytes(media, media + 4));

    EXPECT_TRUE(c.deleteStream(s));
    // The stream is gone after the first call, so deleting it again is refused.
    EXPECT_FALSE(c.deleteStream(s));
    // The stream's channel closes first, so only the connection's deleteStream goes out.
    auto del = values(server.next().payload);
    EXPECT_STREQ(del.at(0).stringText(), "deleteStream");
    // The stream id follows the name, the transaction id and the null object.
    EXPECT_EQ(del.at(3).number(), 1);
    c.close();
    EXPECT_FALSE(c.isConnected());
}

// Deletes a stream while its createStream call is still unanswered. The late answer must not reach
// the deleted handler, and a second stream must still receive its own answer, here an error.
TEST(NetConnectionTest, StreamDeletedBeforeItsIdComes) {
    ScriptedServer server;
    ConnSink sink;
    MavNetConnection c(&sink);
    c.connect(server.url("/live").c_str(), nullptr, 0);
    ASSERT_TRUE(server.acceptAndHandshake());
    server.next();
    server.command(0, {textValue("_result"), numberValue(1), nullValue(), kSuccess});
    ASSERT_TRUE(eventually([&] { return c.isConnected(); }));
    StreamSink events;
    INetStream* s = c.createStream(&events);
    EXPECT_TRUE(s->publish("x", "live"));
    EXPECT_FALSE(s->unpublish()); // no id yet
    EXPECT_STREQ(values(server.next().payload).at(0).stringText(), "createStream");
    // The destructor withdraws the handler of call 2, and the kept publish is dropped with the
    // stream.
    EXPECT_TRUE(c.deleteStream(s));
    // The late answer finds no handler; a createStream error of a live stream reaches it.
    server.command(0, {textValue("_result"), numberValue(2), nullValue(), numberValue(1)});
    StreamSink other;
    INetStream* t = c.createStream(&other);
    EXPECT_STREQ(values(server.next().payload).at(0).stringText(), "createStream");
    // Id 3 belongs to the second createStream; the deleted stream's call used 2.
    server.command(0, {textValue("_error"), numberValue(3), nullValue(),
                       object({{"level", textValue("error")},
                               {"code", textValue("NetStream.Failed")},
                               {"description", textValue("no")}})});
    ASSERT_TRUE(eventually([&] { return other.count() == 1; }));
    EXPECT_EQ(other.events[0], "status NetStream.Failed|error|no");
    // An error answer brings no id, so the stream exists but cannot seek.
    EXPECT_FALSE(t->seek(0));
    // Checked last, after the later error has come through, so the late answer sent before it has
    // had its turn.
    EXPECT_EQ(events.count(), 0u);
}

// Needs no mutex, because these tests never connect and call receive() on their own thread, so the
// callbacks run there too.
struct SoSink : ISharedObjectSink {
    std::vector<std::string> syncs, messages;
    void onSendMessage(const char* handler, const uint8_t*, size_t length) override {
        messages.push_back(std::string(handler) + " " + std::to_string(length));
    }
    void onSync(const char* code, const char* name, const uint8_t* value, size_t length) override {
        Amf0Stream in(value, length);
        Amf0Value v;
        in.serialize(v);
        // The value arrives as AMF0 bytes and becomes text: 2 is "2", an undefined value is
        // "undefined" and others use their string.
        std::string text = v.kind() == Amf0Value::Number
                               ? std::to_string(static_cast<int>(v.number()))
                           : v.kind() == Amf0Value::Undefined ? "undefined"
                                                              : v.stringText();
        syncs.push_back(std::string(code) + " " + name + " " + text);
    }
};

// Builds a shared object message: the name with a two-byte length, three 32-bit zeros, then for
// each event its type byte, a 32-bit length and its data. The high length byte is fixed at 0, so
// names must be shorter than 256 bytes.
Bytes soMessage(const char* name, std::initializer_list<std::pair<uint8_t, Bytes>> events) {
    Bytes m;
    size_t n = std::strlen(name);
    m.push_back(0);
    m.push_back(static_cast<uint8_t>(n));
    m.insert(m.end(), name, name + n);
    put32(m, 0);
    put32(m, 0);
    put32(m, 0);
    for (auto& e : events) {
        m.push_back(e.first);
        put32(m, static_cast<uint32_t>(e.second.size()));
        m.insert(m.end(), e.second.begin(), e.second.end());
    }
    return m;
}

// A property name with a two-byte length, followed by the encoded values. An empty list gives the
// name alone, which is what the success (5) and delete (9) events below carry.
Bytes property(const char* name, std::initializer_list<Amf0Value> value) {
    Bytes b = {0, static_cast<uint8_t>(std::strlen(name))};
    b.insert(b.end(), name, name + std::strlen(name));
    Bytes v = encode(value);
    b.insert(b.end(), v.begin(), v.end());
    return b;
}

// The cases mark the edges of the path rule: "../" is refused at the start, with or without a
// slash before it, while "/.." at the end and names that merely begin with two dots are accepted.
TEST(SharedObjectTest, NamesByTable) {
    struct Case {
        const char* name;
        bool valid;
    } cases[] = {
        {"chat", true},  {"room/chat", true}, {"", false},     {"a//b", false},
        {"../x", false}, {"/../x", false},    {"/..", true},   {"/..x", true},
        {"a:b", false},  {"a?b", false},      {"a~b", false},  {"a\\b", false},
        {"a,b", false},  {"a\tb", false},     {"..x/y", true}, {"a b", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isValidSharedObjectName(c.name), c.valid) << c.name;
}

// Feeds server messages straight into the records, without a server, so results are there as soon
// as receive() returns and nothing has to be polled.
TEST(SharedObjectTest, EventsChangesRejectsAndSuccesses) {
    ConnSink sink;
    MavNetConnection c(&sink);
    SoSink so;
    ISharedObject* o = c.getSharedObject("room", 0, &so);
    ISharedObject* invalid = c.getSharedObject("a//b", 0, &so);
    // A bad name still yields an object; it shows when connect() refuses.
    EXPECT_FALSE(invalid->connect());
    // The temporary from encode() lives until the end of the whole expression, so its data()
    // pointer is good during the call. A number takes 9 bytes.
    EXPECT_TRUE(invalid->setProperty("x", encode({numberValue(1)}).data(), 9));
    EXPECT_TRUE(o->connect());
    auto& records = c.connectionCore().sharedObjects();
    const std::string url = c.connectionCore().url().str();

    // Before use success every event is skipped.
    Bytes change = soMessage("room", {{4, property("a", {numberValue(1)})}});
    records.receive(change.data(), change.size(), url);
    EXPECT_TRUE(so.syncs.empty());
    // Event 11 reports use success, and the change behind it in the same message already counts.
    // The sync for it carries undefined and not the new value 1.
    Bytes use = soMessage("room", {{11, {}}, {4, property("a", {numberValue(1)})}});
    records.receive(use.data(), use.size(), url);
    EXPECT_EQ(so.syncs, std::vector<std::string>{"change a undefined"});

    // A local change not yet confirmed: the server's change of it is a reject.
    Bytes two = encode({numberValue(2)});
    EXPECT_TRUE(o->setProperty("a", two.data(), two.size()));
    Bytes b = encode({textValue("bee")});
    EXPECT_TRUE(o->setProperty("b", b.data(), b.size()));
    so.syncs.clear();
    Bytes remote = soMessage("room", {{4, property("a", {numberValue(5)})},
                                      {5, property("b", {})},
                                      {6, property("hello", {numberValue(1)})},
                                      {9, property("a", {})},
                                      {9, property("zz", {})}});
    records.receive(remote.data(), remote.size(), url);
    // The syncs do not follow the order of the events: the delete comes first and the reject last.
    // The server's 5 for "a" is reported as a reject with the local value 2, and deleting the
    // unknown "zz" reports nothing.
    EXPECT_EQ(so.syncs,
              (std::vector<std::string>{"delete a undefined", "success b bee", "reject a 2"}));
    EXPECT_EQ(so.messages, std::vector<std::string>{"hello 9"});
    uint8_t buffer[32];
    size_t n = o->getProperty("a", buffer, sizeof buffer);
    ASSERT_EQ(n, 9u);
    // One byte short of the 9 needed: the result is 0, the same as for a property that does not
    // exist.
    EXPECT_EQ(o->getProperty("a", buffer, 8), 0u);
    EXPECT_EQ(o->getProperty("none", buffer, sizeof buffer), 0u);

    // Another name, persistence or a cut message changes nothing.
    Bytes other = soMessage("hall", {{8, {}}});
    records.receive(other.data(), other.size(), url);
    Bytes cut = soMessage("room", {{4, property("c", {numberValue(1)})}});
    // The cut removes the end of the last value, so the event's stated length reaches past the
    // message.
    cut.resize(cut.size() - 3);
    records.receive(cut.data(), cut.size(), url);
    EXPECT_NE(o->getProperty("a", buffer, sizeof buffer), 0u);
    // The same clear event (8) that had no effect under the name "hall" empties the object when
    // the name fits.
    Bytes clear = soMessage("room", {{8, {}}});
    records.receive(clear.data(), clear.size(), url);
    EXPECT_EQ(o->getProperty("a", buffer, sizeof buffer), 0u);

    // Outgoing: use, request change (3) and send message (6), queued as type 19.
    EXPECT_GE(c.connectionCore().commandQueue().size(), 3u);
    EXPECT_TRUE(c.releaseSharedObject(o));
    EXPECT_FALSE(c.releaseSharedObject(o));
}

} // namespace

namespace {

// Every cut and every single-byte change of well-formed incoming messages is read within
// its bounds (AddressSanitizer) and never ends the process.
TEST(NetConnectionTest, DamagedIncomingMessagesStayInBounds) {
    // No connect is made here; the damaged bytes go directly into the functions that would receive
    // them from the link.
    ConnSink sink;
    MavNetConnection c(&sink);
    SoSink so;
    ASSERT_TRUE(c.getSharedObject("room", 0, &so));
    std::vector<Bytes> commands = {
        encode({textValue("_result"), numberValue(1), nullValue(), kSuccess}),
        encode({textValue("onStatus"), numberValue(0), nullValue(), kSuccess}),
        encode({textValue("_error"), numberValue(9), nullValue(), kSuccess}),
        encode({textValue("serverCall"), numberValue(0), nullValue(), numberValue(3)}),
    };
    // Has one event of each type used in these tests. The use success (11) must lead, because
    // events before it are skipped and the code behind them would not be reached.
    Bytes so1 = soMessage("room", {{11, {}},
                                   {4, property("a", {numberValue(1)})},
                                   {5, property("a", {})},
                                   {6, property("h", {textValue("x")})},
                                   {7, Bytes{0, 1, 'a', 0, 1, 'b'}},
                                   {9, property("a", {})},
                                   {8, {}}});
    auto& core = c.connectionCore();
    const std::string url = core.url().str();
    // Round 0 passes each beginning of a message, from no bytes to the whole. Round 1 passes
    // full-length copies with one byte changed. The final step of either round uses the intact
    // message.
    for (int round = 0; round < 2; ++round) {
        for (const Bytes& whole : commands) {
            for (size_t cut = 0; cut <= whole.size(); ++cut) {
                Bytes b(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
                if (round == 1 && cut < whole.size()) {
                    b = whole;
                    // XOR with a value other than zero changes the byte whatever it was, so no
                    // step repeats the intact message by accident.
                    b[cut] ^= 0xA5;
                }
                core.dispatchCommand(b.data(), b.size());
                // The same bytes also go through the path for stream messages, with an id that no
                // stream has here.
                c.onStreamMessage(1, 0, RtmpPacket::Command, b.data(), b.size());
            }
        }
        for (size_t cut = 0; cut <= so1.size(); ++cut) {
            Bytes b(so1.begin(), so1.begin() + static_cast<std::ptrdiff_t>(cut));
            if (round == 1 && cut < so1.size()) {
                b = so1;
                b[cut] ^= 0x5A;
            }
            core.sharedObjects().receive(b.data(), b.size(), url);
        }
    }
    EXPECT_FALSE(so.syncs.empty()); // the well-formed message went through
}

} // namespace
