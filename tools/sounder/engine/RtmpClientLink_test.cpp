/*
 * Tests the two static calculations directly, then whole links against loopback ports that are
 * either closed or held by a small scripted server. Recorder takes the place of the connection
 * core and copies what arrives on the link's threads, while the test thread polls it through
 * waitFor(). Dialled redirects the chosen ports to loopback ones and logs each choice, so that the
 * order of the fallbacks can be checked. Each test declares its sink and port map before the link,
 * so that the link's destructor ends the threads while both still exist.
 */
#include "tools/sounder/engine/RtmpClientLink.h"

#include "tools/sounder/ClientTime.h"
#include "tools/sounder/engine/ChunkTestPeer_test.h"
#include "tools/sounder/engine/ClosedPort_test.h"
#include "tools/sounder/engine/PacketQueue.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace sounder;
using namespace sounder::test;

namespace {

// Records what the link reports.
struct Recorder : LinkSink {
    // Guards the vectors and closed, which the link's threads write while the test thread polls.
    std::mutex mutex;
    std::vector<std::string> statuses; // "code|level|description|details"
    std::vector<Message> commands, streams;
    int closed = 0;
    // Read without the mutex, so a test sets it before start().
    bool connected = false;

    bool linkConnected() override { return connected; }
    void linkStatus(const char* code, const char* level, const char* description,
                    const char* details) override {
        std::lock_guard<std::mutex> hold(mutex);
        std::string s = code;
        s.append("|").append(level).append("|").append(description).append("|").append(details);
        statuses.push_back(s);
    }
    void streamMessage(uint32_t streamId, uint32_t timestamp, uint8_t type, const uint8_t* bytes,
                       uint32_t length) override {
        std::lock_guard<std::mutex> hold(mutex);
        Message m;
        m.streamId = streamId;
        m.timestamp = timestamp;
        m.type = type;
        // Copied, because the bytes belong to a packet that the read loop destroys after the call.
        m.payload.assign(bytes, bytes + length);
        streams.push_back(m);
    }
    void sharedObjectMessage(const RtmpPacket&) override {}
    void commandMessage(const RtmpPacket& p) override {
        std::lock_guard<std::mutex> hold(mutex);
        commands.push_back(messageOf(p));
    }
    void linkClosed() override {
        std::lock_guard<std::mutex> hold(mutex);
        ++closed;
    }
    // Runs done with the mutex held, so a predicate may read the records directly but must not
    // lock the mutex again. The sleep is outside the lock to let the link's threads record. The
    // default of 5000 ms gives 500 tries; below 10 ms there is no try and the answer is false.
    template <class F> bool waitFor(F done, int ms = 5000) {
        for (int i = 0; i < ms / 10; ++i) {
            {
                std::lock_guard<std::mutex> hold(mutex);
                if (done()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

struct Dialled {
    std::mutex mutex;
    std::vector<std::pair<int, int>> attempts; // scheme, port as the link chose them
    std::map<int, int> ports;                  // chosen port -> loopback port dialled
    static int map(void* user, int scheme, int port) {
        auto* self = static_cast<Dialled*>(user);
        std::lock_guard<std::mutex> hold(self->mutex);
        // Logged before the lookup, so the list shows the link's own choice and not the port
        // dialled. The lookup goes by port alone, so Rtmp and Rtmpt on 80 share one entry, and a
        // port without an entry is dialled as it is.
        self->attempts.emplace_back(scheme, port);
        auto it = self->ports.find(port);
        return it == self->ports.end() ? port : it->second;
    }
};

TEST(RtmpClientLinkTest, AttemptsFollowTheSchemeAndTheFallbacks) {
    using A = std::vector<std::pair<int, int>>;
    // A given 1935 yields one attempt although it equals the default: the fallbacks depend on the
    // port being absent, not on its value.
    struct Case {
        int scheme, port;
        A expected;
    } cases[] = {
        {RtmpClientLink::Rtmp, -1, {{1, 1935}, {1, 443}, {1, 80}, {3, 80}}},
        {RtmpClientLink::Rtmp, 1935, {{1, 1935}}},
        {RtmpClientLink::Rtmp, 8080, {{1, 8080}}},
        {RtmpClientLink::Rtmpt, -1, {{3, 80}}},
        {RtmpClientLink::Rtmpt, 8081, {{3, 8081}}},
        {RtmpClientLink::Rtmps, -1, {{4, 443}}},
        {RtmpClientLink::Rtmps, 444, {{4, 444}}},
    };
    for (const Case& c : cases) {
        A got;
        for (auto a : RtmpClientLink::attempts(c.scheme, c.port))
            got.emplace_back(a.scheme, a.port);
        EXPECT_EQ(got, c.expected) << c.scheme << " " << c.port;
    }
}

TEST(RtmpClientLinkTest, PacingBudget) {
    // The first row is 250000 * 10 / 1000 = 2500. In the row with 2000 ms, the old credit of 77 is
    // replaced by 250000 / 20 = 12500 and not added to it, while the budget by time is 500000. A
    // zero window also replaces the credit, here 5 by 0.
    struct Case {
        uint32_t window, elapsed;
        int64_t creditBefore, budget, creditAfter;
    } cases[] = {
        {250000, 10, 0, 2500, 0},         // by time
        {250000, 50, 0, 12500, 0},        // 50 ms grants no credit yet
        {250000, 51, 0, 12750, 12500},    // credit W/20 after 50 ms
        {250000, 0, 12500, 12500, 12500}, // a remaining credit is a floor
        {250000, 0, -300, 0, -300},       // an overdrawn credit gives nothing
        {250000, 2000, 77, 500000, 12500}, {0, 100, 5, 0, 0},
    };
    for (const Case& c : cases) {
        // A copy, since budget() changes the credit it is given.
        int64_t credit = c.creditBefore;
        EXPECT_EQ(RtmpClientLink::budget(c.window, c.elapsed, credit), c.budget)
            << c.window << " " << c.elapsed;
        EXPECT_EQ(credit, c.creditAfter);
    }
}

TEST(RtmpClientLinkTest, EveryFallbackFailsAgainstClosedLoopbackPorts) {
    Recorder sink;
    Dialled dialled;
    ClosedPort closed[3];
    int n = 0;
    for (int port : {1935, 443, 80})
        dialled.ports[port] = closed[n++].port;
    {
        // The inner block destroys the link, which ends its threads, so the records below can be
        // read without their mutexes.
        RtmpClientLink link(sink);
        link.setPortMap(&Dialled::map, &dialled);
        EXPECT_EQ(link.start("127.0.0.1", -1, RtmpClientLink::Rtmp), 1);
        ASSERT_TRUE(sink.waitFor([&] { return !sink.statuses.empty(); }));
        // The status is reported from the connect thread while it still runs, so its end needs a
        // wait of its own.
        EXPECT_TRUE(sink.waitFor([&] { return link.threadsEnded(); }));
        EXPECT_TRUE(link.stopped());
        EXPECT_FALSE(link.isRunning());
    }
    using A = std::vector<std::pair<int, int>>;
    // The tunnel attempt is logged too, although this link has no tunnel: attempt() maps the port
    // before it finds the tunnel null.
    EXPECT_EQ(dialled.attempts, (A{{1, 1935}, {1, 443}, {1, 80}, {3, 80}}));
    ASSERT_EQ(sink.statuses.size(), 1u);
    // The details name the first port chosen, not the loopback port dialled. No reason follows,
    // since one is kept only when the first attempt is a tunnel's.
    EXPECT_EQ(sink.statuses[0],
              "NetConnection.Connect.Failed|error|Connection failed|host:127.0.0.1 port:1935");
    EXPECT_EQ(sink.closed, 0);
}

TEST(RtmpClientLinkTest, GivenPortHasNoFallbackAndNamesItself) {
    Recorder sink;
    Dialled dialled;
    ClosedPort closed;
    const int port = closed.port;
    {
        RtmpClientLink link(sink);
        // No ports are entered in the map here, so it only logs and the given port is dialled
        // unchanged.
        link.setPortMap(&Dialled::map, &dialled);
        link.start("localhost", port, RtmpClientLink::Rtmp);
        ASSERT_TRUE(sink.waitFor([&] { return !sink.statuses.empty(); }));
    }
    EXPECT_EQ(dialled.attempts.size(), 1u);
    EXPECT_EQ(sink.statuses[0], "NetConnection.Connect.Failed|error|Connection failed|"
                                "host:localhost port:" +
                                    std::to_string(port));
}

// A loopback server that does the handshake, reads what the client writes and sends
// scripted messages.
struct LoopbackServer {
    int listener = -1, peer = -1;
    int port = 0;
    LoopbackServer() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 4);
        // The address left the port at 0, so the kernel picked a free one; it is read back here
        // for the tests to dial.
        socklen_t size = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size);
        port = ntohs(a.sin_port);
    }
    ~LoopbackServer() {
        if (peer >= 0) ::close(peer);
        ::close(listener);
    }
    bool accept() {
        peer = ::accept(listener, nullptr, nullptr);
        return peer >= 0;
    }
    // Loops because recv may return fewer bytes than asked. A result shorter than n means that the
    // client closed or the read failed, so callers check the size.
    Bytes readExactly(size_t n) {
        Bytes b(n);
        size_t at = 0;
        while (at < n) {
            ssize_t got = ::recv(peer, b.data() + at, n - at, 0);
            if (got <= 0) break;
            at += static_cast<size_t>(got);
        }
        b.resize(at);
        return b;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    void send(const Bytes& b) { ::send(peer, b.data(), b.size(), MSG_NOSIGNAL); }
};

TEST(RtmpClientLinkTest, HandshakeMessagesBothWaysAndClose) {
    LoopbackServer server;
    Recorder sink;
    RtmpClientLink link(sink);
    PacketQueue commands(false, &link.wakeUp());
    ASSERT_TRUE(commands.attach(link.writer(), 10));
    Bytes call = {0x02, 0x00, 0x04, 'p', 'i', 'n', 'g'};
    // Queued before start(), so the command has to wait in the queue until the handshake is over.
    commands.makeAndPush(RtmpPacket::Command, call.data(), static_cast<uint32_t>(call.size()), 0);

    link.start("127.0.0.1", server.port, RtmpClientLink::Rtmp);
    ASSERT_TRUE(server.accept());
    // C0 is the single version byte and C1 a block of 1536, together 1537.
    Bytes c0c1 = server.readExactly(1537);
    ASSERT_EQ(c0c1.size(), 1537u);
    EXPECT_EQ(c0c1[0], 3);
    Bytes s = {3};
    Bytes s1 = handshakeBlock(5);
    s.insert(s.end(), s1.begin(), s1.end());
    s.insert(s.end(), c0c1.begin() + 1, c0c1.end()); // S2 echoes C1
    server.send(s);
    Bytes c2 = server.readExactly(1536);
    ASSERT_EQ(c2.size(), 1536u);
    // Compared from byte 8 on, because the first 8 bytes of a handshake block hold time fields and
    // need not match.
    EXPECT_TRUE(std::equal(c2.begin() + 8, c2.end(), s1.begin() + 8));

    // The queued command follows C2.
    ServerParser parser;
    std::vector<Message> got;
    Bytes wire;
    // Reads one byte at a time to stop at the first whole message; a larger exact read could block
    // on bytes that the client never sends.
    while (got.empty()) {
        Bytes more = server.readExactly(1);
        ASSERT_FALSE(more.empty());
        wire.insert(wire.end(), more.begin(), more.end());
        size_t used = parser.parse(wire, got);
        wire.erase(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(used));
    }
    EXPECT_EQ(got[0].type, RtmpPacket::Command);
    EXPECT_EQ(got[0].payload, call);

    Bytes reply = {0x02, 0x00, 0x07, '_', 'r', 'e', 's', 'u', 'l', 't'};
    server.send(serverMessage(3, RtmpPacket::Command, 0, 0, reply));
    Bytes audio(300, 0x2F);
    server.send(serverMessage(6, RtmpPacket::Audio, 1, 40, audio));
    server.send(serverMessage(3, RtmpPacket::Data, 0, 0, reply)); // dropped: data on stream 0
    ASSERT_TRUE(
        sink.waitFor([&] { return sink.commands.size() == 1 && sink.streams.size() == 1; }));
    EXPECT_EQ(sink.commands[0].payload, reply);
    EXPECT_EQ(sink.streams[0].streamId, 1u);
    EXPECT_EQ(sink.streams[0].timestamp, 40u);
    EXPECT_EQ(sink.streams[0].payload, audio);

    // The server closing ends the read loop, which reports it and stops the link.
    ::shutdown(server.peer, SHUT_RDWR);
    ASSERT_TRUE(sink.waitFor([&] { return sink.closed == 1; }));
    EXPECT_TRUE(sink.waitFor([&] { return link.threadsEnded(); }));
    EXPECT_TRUE(link.stopped());
    EXPECT_TRUE(sink.statuses.empty());
    // The dropped message was sent last and the earlier wait could be over before it was read, so
    // the count is checked again once the threads have ended.
    EXPECT_EQ(sink.commands.size(), 1u);
}

TEST(RtmpClientLinkTest, StopEndsBothLoops) {
    LoopbackServer server;
    Recorder sink;
    // isRunning() needs the core's connected flag as well as a link that has not been stopped.
    sink.connected = true;
    RtmpClientLink link(sink);
    link.start(nullptr, server.port, RtmpClientLink::Rtmp);
    ASSERT_TRUE(server.accept());
    // The server sends nothing after this, so the reader is left without input and stop() has to
    // get it out of its read.
    ASSERT_EQ(server.readExactly(1537).size(), 1537u);
    EXPECT_TRUE(sink.waitFor([&] { return link.isRunning(); }));
    EXPECT_TRUE(link.stop());
    EXPECT_TRUE(sink.waitFor([&] { return link.threadsEnded(); }));
    // A local stop is reported through linkClosed() as well, and just once.
    EXPECT_EQ(sink.closed, 1);
    EXPECT_FALSE(link.isRunning());
}

} // namespace
