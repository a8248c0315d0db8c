/*
 * Tests an echoing protocol adaptor, first the settings it takes from a configuration tree and its
 * address rules, then its life from start to stop over real loopback sockets. The settings tests
 * open no connection; they build an adaptor and compare its getters. The running tests share a
 * fixture that opens a listener, starts the adaptor, captures reports and closes the client
 * sockets afterwards. Server threads change the adaptor's counters, so several checks poll through
 * eventually instead of reading once.
 */
#include "net/XoProtocolAdaptor.h"

#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"
#include "net/XoEngineTestSupport_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

using namespace enginetest;
using xotest::eventually;

namespace {

constexpr uint32_t kListeningId = zym::msg::kAdaptorListening;
constexpr uint32_t kNoListenerId = zym::msg::kNoListeningSocket;
constexpr uint32_t kStillListeningId = zym::msg::kListenersStillListening;

std::string serverXml(const std::string& protocolSettings) {
    return "<Root><Server><ResourceLimits><Protocol><ECHO>" + protocolSettings +
           "</ECHO></Protocol></ResourceLimits></Server></Root>";
}

// The gap is 1000 divided by the rate, without the fraction: 3 gives 333 and 1500 gives 0. Zero
// and negative rates mean no gap, and a queue size of 0 falls back to 20. In the last case the
// value nested in Admin wins over the outer one, so the gap is 1000 / 10 = 100 and not 250.
TEST(AdaptorSettings, RateAndBacklog) {
    struct Case {
        const char* settings;
        int32_t gap;
        int32_t backlog;
    } cases[] = {
        {"", 0, 20},
        {"<MaxConnectionRate>4</MaxConnectionRate>", 250, 20},
        {"<MaxConnectionRate>3</MaxConnectionRate>", 333, 20},
        {"<MaxConnectionRate>0.5</MaxConnectionRate>", 2000, 20},
        {"<MaxConnectionRate>1500</MaxConnectionRate>", 0, 20},
        {"<MaxConnectionRate>0</MaxConnectionRate>", 0, 20},
        {"<MaxConnectionRate>-3</MaxConnectionRate>", 0, 20},
        {"<MaxListenQueueSize>50</MaxListenQueueSize>", 0, 50},
        {"<MaxListenQueueSize>0</MaxListenQueueSize>", 0, 20},
        {"<MaxConnectionRate>4</MaxConnectionRate><Admin><MaxConnectionRate>10</MaxConnectionRate>"
         "</Admin>",
         100, 20},
    };
    for (const Case& c : cases) {
        TestRoot root(serverXml(c.settings).c_str());
        EchoAdaptor adaptor;
        EXPECT_EQ(c.gap, adaptor.getAcceptGap()) << c.settings;
        EXPECT_EQ(c.backlog, adaptor.getListenBacklog()) << c.settings;
    }
}

// A DiffServ of 300 does not fit in a byte and is expected to read as 0, while the valid mask
// beside it is kept. The receive buffer is not configured and stays at -1.
TEST(AdaptorSettings, SocketSettingsOfTheProtocol) {
    TestRoot root(serverXml("<SocketSndBuf>65536</SocketSndBuf>"
                            "<DiffServ>300</DiffServ><DiffServMask>12</DiffServMask>")
                      .c_str());
    EchoAdaptor adaptor;
    EXPECT_EQ(65536, adaptor.getSendBufferSize());
    EXPECT_EQ(-1, adaptor.getReceiveBufferSize());
    EXPECT_EQ(0, adaptor.getDiffServ());
    EXPECT_EQ(12, adaptor.getDiffServMask());
}

TEST(AdaptorSettings, WithoutARootNothingIsRead) {
    EchoAdaptor adaptor;
    EXPECT_EQ(0, adaptor.getAcceptGap());
    EXPECT_EQ(20, adaptor.getListenBacklog());
    EXPECT_EQ(-1, adaptor.getSendBufferSize());
}

// List entries are trimmed and lower-cased, and the empty item after the trailing comma is
// dropped, which leaves two. An unknown order still answers true but keeps the order set before,
// here AD.
TEST(AdaptorSettings, AddressRules) {
    EchoAdaptor adaptor;
    EXPECT_EQ("DA", utf8(adaptor.getOrder()));
    EXPECT_TRUE(adaptor.setAllow(XoString(u" 10.0.0.1 , Example.COM,")));
    EXPECT_TRUE(adaptor.setDeny(XoString(u"all")));
    EXPECT_TRUE(adaptor.setOrder(XoString(u"Allow, Deny")));
    ASSERT_EQ(2u, adaptor.getAllow().size()); // no local host name added
    EXPECT_EQ("example.com", utf8(adaptor.getAllow()[1]));
    EXPECT_EQ("all", utf8(adaptor.getDeny()[0]));
    EXPECT_EQ("AD", utf8(adaptor.getOrder()));
    EXPECT_TRUE(adaptor.setOrder(XoString(u"nonsense")));
    EXPECT_EQ("AD", utf8(adaptor.getOrder()));
}

class AdaptorRun : public ::testing::Test {
protected:
    // Runs after tests that have already stopped the adaptor or never got it started, so stop()
    // has to cope with both.
    void TearDown() override {
        for (int c : clients)
            ::close(c);
        if (adaptor) adaptor->stop();
    }
    // Only successful connects are remembered for TearDown; a negative result goes back to the
    // caller to check. A given from address becomes the client's own address.
    int connect(const char* from = nullptr) {
        int c = connectLoopback(port, from);
        if (c >= 0) clients.push_back(c);
        return c;
    }
    // Reads back exactly as many bytes as it sent, so stray bytes queued ahead of the echo make
    // the comparison fail.
    bool echoes(int c, const std::string& text) {
        if (!writeAll(c, text.data(), text.size())) return false;
        std::string got(text.size(), '\0');
        return readAll(c, got.data(), got.size()) && got == text;
    }
    // The listener has to exist before start(), which fails without one. A failed ASSERT here
    // returns from this helper only, not from the test that called it.
    void start() {
        port = adaptor->addLoopbackListener();
        ASSERT_GT(port, 0);
        ASSERT_TRUE(adaptor->start());
    }

    // Declared before adaptor and therefore destroyed after it.
    xotest::ReportCapture capture;
    std::unique_ptr<EchoAdaptor> adaptor = std::make_unique<EchoAdaptor>();
    int port = 0;
    std::vector<int> clients;
};

TEST_F(AdaptorRun, AcceptsAndServesConnections) {
    start();
    // The report names the requested port 0, not the port the system picked, which is what the
    // port member holds.
    EXPECT_EQ(1, capture.count(kListeningId, "EchoAdaptor", "127.0.0.1:0/v4"));
    int a = connect(), b = connect();
    ASSERT_GE(b, 0);
    EXPECT_TRUE(echoes(a, "hello"));
    EXPECT_TRUE(echoes(b, std::string(100000, 'b')));
    ASSERT_TRUE(eventually([&] { return adaptor->contexts.load() == 2; }));
    XoString peer;
    adaptor->getPeerText(peer, adaptor->sessions[0]->id);
    EXPECT_EQ("127.0.0.1", utf8(peer));
    ::close(a);
    // Removes a, the first entry, so that TearDown does not close the same descriptor number a
    // second time.
    clients.erase(clients.begin());
    EXPECT_TRUE(eventually([&] { return adaptor->closes.load() == 1; }));
}

TEST_F(AdaptorRun, AcceptRateIsLimited) {
    TestRoot root(serverXml("<MaxConnectionRate>4</MaxConnectionRate>").c_str());
    // The fixture built its adaptor before this root existed, so a new one is needed to pick up
    // the rate.
    adaptor = std::make_unique<EchoAdaptor>();
    ASSERT_EQ(250, adaptor->getAcceptGap());
    start();
    for (int i = 0; i < 5; ++i)
        ASSERT_GE(connect(), 0);
    ASSERT_TRUE(eventually([&] { return adaptor->contexts.load() == 5; }));
    // The accepting side appends to acceptTicks, hence the lock. With a gap of 250 the bound below
    // is 4 * 250 - 60 = 940.
    std::lock_guard<std::mutex> g(adaptor->sessionLock);
    // Five accepts need at least four gaps (less what a late wake-up carried over).
    EXPECT_GE(adaptor->acceptTicks.back() - adaptor->acceptTicks.front(), 4u * 250 - 60);
}

TEST_F(AdaptorRun, RefusedPeersDoNotEndTheAcceptLoop) {
    adaptor->setDeny(XoString(u"127.0.0.2"));
    start();
    // The system completes the handshake before the adaptor looks at the peer, so the connect
    // itself succeeds and the refusal only shows in the recv below.
    int refused = connect("127.0.0.2");
    if (refused < 0) GTEST_SKIP() << "127.0.0.2 is not usable here";
    char c;
    EXPECT_LE(::recv(refused, &c, 1, 0), 0); // closed by the server
    EXPECT_TRUE(echoes(connect(), "still there"));
    // The refused peer never got a context; the one counted belongs to the second client.
    EXPECT_EQ(1, adaptor->contexts.load());
}

TEST_F(AdaptorRun, StopsListenersThenSubclassThenEngine) {
    start();
    int c = connect();
    ASSERT_TRUE(echoes(c, "x"));
    EXPECT_TRUE(adaptor->stop());
    ASSERT_EQ(1u, adaptor->events.size());
    // onStop ran with the listeners gone and the workers still running.
    EXPECT_EQ(0u, adaptor->events[0].find("onStop threads="));
    EXPECT_NE(std::string::npos, adaptor->events[0].find(" listeners=0"));
    // The trailing space belongs to the match: the text must not report exactly zero threads,
    // whatever the count is.
    EXPECT_EQ(std::string::npos, adaptor->events[0].find("threads=0 "));
    EXPECT_EQ(0, adaptor->getStats().threads.load());
    EXPECT_EQ(1, adaptor->closes.load());
    char byte;
    // Zero means an orderly close by the server, not a reset.
    EXPECT_EQ(0, ::recv(c, &byte, 1, 0));
    EXPECT_LT(connectLoopback(port), 0);
    EXPECT_EQ(ECONNREFUSED, errno);
}

TEST_F(AdaptorRun, AFalseOnStopEndsTheStopBeforeTheEngine) {
    adaptor->stopAnswer = false;
    start();
    EXPECT_FALSE(adaptor->stop());
    // The engine still has its threads because stop() returned early, so the test has to end it
    // with term().
    EXPECT_GT(adaptor->getStats().threads.load(), 0);
    adaptor->term();
}

TEST_F(AdaptorRun, StartWithoutListenersFails) {
    EXPECT_FALSE(adaptor->start());
    EXPECT_EQ(1, capture.count(kNoListenerId, "EchoAdaptor"));
    EXPECT_EQ(0, adaptor->getStats().threads.load());
}

TEST_F(AdaptorRun, AListenerDroppedByTheStopStaysAliveForItsThread) {
    xotest::Gate release;
    std::atomic<int> blocked{0};
    // Holds the thread that is creating the context until the gate opens. The lambda refers to
    // locals of this test, so that thread must be finished with them before the test returns.
    adaptor->blockInCreate = [&] {
        ++blocked;
        release.wait();
    };
    // Shortens the wait for listener threads, so that stop() gives up while the gate is still
    // closed.
    adaptor->limitListenerWait(300);
    start();
    // A weak pointer shows when the record is freed without keeping it alive itself.
    std::weak_ptr<XoListenerInfo> record = adaptor->getListener(0);
    ASSERT_GE(connect(), 0);
    ASSERT_TRUE(eventually([&] { return blocked.load() == 1; }));

    EXPECT_FALSE(adaptor->stop());
    EXPECT_EQ(1, capture.count(kStillListeningId, "127.0.0.1:0", "EchoAdaptor"));
    EXPECT_EQ(0u, adaptor->getListenerCount());
    EXPECT_FALSE(record.expired()); // its thread still holds it

    release.open();
    // Expiry proves that the listener thread has let go of its record. Only then is the engine
    // ended, and the connection accepted before the stop has by now received its context.
    EXPECT_TRUE(eventually([&] { return record.expired(); }));
    EXPECT_EQ(1, adaptor->contexts.load());
    adaptor->term();
    EXPECT_EQ(1, adaptor->closes.load());
}

TEST_F(AdaptorRun, ImportedConnectionGetsItsInitialDataFirst) {
    start();
    XoCommBridge bridge(XoCommBridge::kStream);
    XoSocketAddress address(XoString(u"127.0.0.1"), XoSocketAddress::kNumeric, 0);
    XoString error;
    ASSERT_TRUE(bridge.createListener(address, error, -1, -1, 0, 0, 4));
    // connect() would go to the adaptor's port, and this client must reach the bridge, so it is
    // added to clients by hand.
    int client = connectLoopback(bridge.getListenAddress().getPort());
    ASSERT_GE(client, 0);
    clients.push_back(client);
    bool refused = false;
    XoStreamSocketPtr accepted = bridge.accept({}, {}, XoString(u"DA"), nullptr, false, &refused);
    ASSERT_TRUE(accepted);

    XoBuffer handoff(XoSocketHandoff::kSize, nullptr);
    // The handoff is written while accepted still owns its socket; releaseSocket() then gives the
    // descriptor to the import.
    ASSERT_TRUE(xoWriteSocketHandoff(accepted->getSocket(), accepted->getPeerAddress(), handoff));
    XoBuffer initial(16, nullptr);
    initial.append("init:", 5);
    XoObjectPtr holder;
    XoMessagePtr message;
    ASSERT_TRUE(
        adaptor->importConnection(handoff, accepted->releaseSocket(), initial, holder, message));
    EXPECT_TRUE(holder);
    char got[5];
    // Reads just the five initial bytes. If more had been sent, the echo check that follows would
    // see them first and fail.
    ASSERT_TRUE(readAll(client, got, 5));
    EXPECT_EQ(0, std::memcmp(got, "init:", 5));
    EXPECT_TRUE(echoes(client, "after"));
}

} // namespace
