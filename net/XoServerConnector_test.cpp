/*
 * Checks that a request accepted by queueConnect ends in a connection or a failure notice, also
 * when the peer refuses, the queue is full or the connector stops first. Integer tags travel as
 * holders and tie each outcome to its request; TestConnector records them in createContext under
 * its own lock. Connecting runs on another thread, so the tests poll the records with eventually,
 * and two of them hold the queue lock to freeze the queue in a known state.
 */
#include "net/XoServerConnector.h"

#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "core/XoTestSupport_test.h"
#include "platform/PlPortTestSupport_test.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

using xotest::eventually;

namespace {

class Tag : public XoObject {
public:
    explicit Tag(int n) : n(n) {}
    int n;
};

class Context : public XoObject {
public:
    Context(int32_t id, int tag) : id(id), tag(tag) {}
    int32_t id;
    int tag;
};

// Records connections and failure notices by the holder's tag.
class TestConnector : public XoServerConnector {
public:
    using XoServerConnector::start;
    TestConnector() : XoServerConnector(XoString(u"test"), 0) {}
    // The connector's thread calls the overrides of this class, so it has to end while this object
    // is still whole; the base destructor would run too late for that.
    ~TestConnector() override { stop(); }

    // limit is read here, so a test that wants another queue limit must set it before start().
    bool start() override { return start(1, 2, 1, 2, limit, 1000, 16, 4, 0); }

    // An id of 0 marks a failed request. It still gets a context, with the holder's tag, but is
    // recorded in failed instead of connected.
    void createContext(XoObjectPtr& context, int32_t id, XoObjectPtr& holder, bool,
                       XoMessagePtr&) override {
        // A missing holder is recorded as -1, which no test uses as a tag.
        int tag = holder ? static_cast<Tag*>(holder.get())->n : -1;
        std::lock_guard<std::mutex> g(lock);
        if (id == 0) {
            failed.push_back(tag);
            context = new Context(0, tag);
            return;
        }
        connected.push_back(tag);
        context = new Context(id, tag);
    }
    bool onConnect(XoObjectPtr&) override { return true; }
    void onClose(XoObjectPtr&) override { ++closes; }
    bool onReadReady(XoObjectPtr&) override { return true; }
    bool onWriteReady(XoObjectPtr&) override { return true; }
    XoTransportPtr createTransport(const XoString&, const XoObjectPtr&) override { return {}; }
    bool allowIdleClose(XoObjectPtr&) override { return false; }

    // Returns a copy made under the lock, so a test can compare it while the connector thread goes
    // on recording.
    std::vector<int> failures() {
        std::lock_guard<std::mutex> g(lock);
        return failed;
    }
    std::vector<int> connections() {
        std::lock_guard<std::mutex> g(lock);
        return connected;
    }
    XoThreadOnlyMutex& requestLock() { return queueLock; }
    bool isStopping() const { return stopping.load(); }

    int32_t limit = 1000;
    // Atomic because onClose may count on the connector thread while a test reads.
    std::atomic<int> closes{0};

private:
    std::mutex lock;
    std::vector<int> failed;
    std::vector<int> connected;
};

XoObjectPtr tag(int n) {
    return XoObjectPtr(new Tag(n));
}

// A loopback listener on an ephemeral port.
struct Listener {
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 8);
        // The bind used port 0, which lets the system choose a free port, so the real one has to
        // be read back.
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    int fd;
    int port;
};

// A port on which nothing listens: reserved for this test process.
int closedPort() {
    return porttest::reservePort();
}

TEST(XoServerConnector, ConnectsToALoopbackListener) {
    Listener listener;
    TestConnector c;
    ASSERT_TRUE(c.start());
    EXPECT_TRUE(c.queueConnect("127.0.0.1", listener.port, tag(7), nullptr, 0));
    // Blocks until the connector's connection arrives, so the checks below need no wait for the
    // network itself.
    int peer = ::accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(eventually([&] { return c.connections() == std::vector<int>{7}; }));
    EXPECT_TRUE(c.failures().empty());
    EXPECT_TRUE(c.stop());
    EXPECT_EQ(c.closes.load(), 1);
    ::close(peer);
}

TEST(XoServerConnector, FailedConnectGivesOneFailureNotice) {
    xotest::ReportCapture capture;
    int port = closedPort();
    TestConnector c;
    ASSERT_TRUE(c.start());
    // True means only that the request was queued; the refused connect shows up later as a notice.
    EXPECT_TRUE(c.queueConnect("127.0.0.1", port, tag(3), nullptr, 0));
    ASSERT_TRUE(eventually([&] { return c.failures().size() == 1; }));
    EXPECT_EQ(c.failures()[0], 3);
    EXPECT_EQ(capture.count(zym::msg::kConnectFailed, "127.0.0.1", std::to_string(port)), 1);
    EXPECT_TRUE(c.connections().empty());
}

TEST(XoServerConnector, QueueLimitRefusesTheRequestAfterLimitPlusOne) {
    xotest::ReportCapture capture;
    int port = closedPort();
    TestConnector c;
    c.limit = 2;
    ASSERT_TRUE(c.start());
    {
        // Holding the queue lock keeps the connector thread from taking requests.
        XoMutexGuard g(c.requestLock());
        // With limit 2, the requests tagged 0, 1 and 2 are accepted and the one tagged 3 is
        // refused.
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(c.queueConnect("127.0.0.1", port, tag(i), nullptr, 0));
        EXPECT_FALSE(c.queueConnect("127.0.0.1", port, tag(3), nullptr, 0));
        EXPECT_EQ(capture.count(zym::msg::kConnectQueueFull, "2", "127.0.0.1"), 1);
    }
    EXPECT_TRUE(eventually([&] { return c.failures().size() == 3; }));
}

TEST(XoServerConnector, StopWithRequestsWaitingGivesEachAFailureNotice) {
    xotest::ReportCapture capture;
    int port = closedPort();
    TestConnector c;
    ASSERT_TRUE(c.start());
    std::thread stopper;
    {
        XoMutexGuard g(c.requestLock());
        EXPECT_TRUE(c.queueConnect("127.0.0.1", port, tag(1), nullptr, 0));
        EXPECT_TRUE(c.queueConnect("127.0.0.1", port, tag(2), nullptr, 0));
        // stop() runs on its own thread while this one keeps the queue locked. The lock is
        // released only once stopping is visible, so the connector cannot try the two requests
        // first.
        stopper = std::thread([&] { EXPECT_TRUE(c.stop()); });
        ASSERT_TRUE(eventually([&] { return c.isStopping(); }));
    }
    stopper.join();
    // The notices come in the order in which the requests were queued.
    EXPECT_EQ(c.failures(), (std::vector<int>{1, 2}));
    EXPECT_EQ(capture.count(zym::msg::kConnectFailed), 0); // no connect was attempted
    EXPECT_TRUE(c.stop());                                 // a second stop returns at once
}

// No connector thread exists here, so stop() itself has to see to the notice for the request
// queued before any start.
TEST(XoServerConnector, StopBeforeStartAnswersWaitingRequests) {
    TestConnector c;
    EXPECT_TRUE(c.queueConnect("h", 1, tag(9), nullptr, 0));
    EXPECT_TRUE(c.stop());
    EXPECT_EQ(c.failures(), std::vector<int>{9});
}

} // namespace
