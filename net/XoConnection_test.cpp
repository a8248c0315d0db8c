/*
 * Tests a connection against real sockets: a local pair where just the bytes matter, and a
 * loopback TCP connection where addresses, resets or the handoff record do. Report captures check
 * which failures are logged and which stay quiet. Tests of asynchronous requests attach the
 * connection to a queue of their own and, where a request was really started, collect its
 * completion before the queue goes away.
 */
#include "net/XoConnection.h"

#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"
#include "net/XoCommBridge.h"
#include "net/XoEngineTestSupport_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

using namespace enginetest;

namespace {

constexpr uint32_t kAssertId = zym::msg::kInternalCheckFailed;
constexpr uint32_t kSocketErrorId = zym::msg::kIoEngineError;

// A connection on one end of a local socket pair.
struct LocalPair {
    // The first descriptor passes to the connection, which closes it; the second stays with this
    // struct and is closed by its destructor.
    LocalPair() {
        int fds[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        connection = std::make_unique<XoConnection>(kPlAfInet);
        connection->setSocket(fds[0]);
        peer = fds[1];
    }
    ~LocalPair() { ::close(peer); }
    bool peerHasNothing() {
        char c;
        // EAGAIN means that the stream is open but empty. An ended stream would give 0 and fail
        // the check, so this also relies on closeSocket neither shutting down nor closing the
        // descriptor.
        return ::recv(peer, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }

    std::unique_ptr<XoConnection> connection;
    int peer = -1;
};

// A connection on the accepted end of a loopback TCP connection.
struct TcpPair {
    TcpPair() {
        XoCommBridge bridge(XoCommBridge::kStream);
        XoSocketAddress address(XoString(u"127.0.0.1"), XoSocketAddress::kNumeric, 0);
        XoString error;
        EXPECT_TRUE(bridge.createListener(address, error, -1, -1, 0, 0, 4));
        // The listener was created with port 0, so the port the system chose is read back. The
        // connect can finish before accept is called, because the listener's backlog holds the
        // connection; one thread is enough.
        client = connectLoopback(bridge.getListenAddress().getPort());
        bool refused = false;
        XoStreamSocketPtr s = bridge.accept({}, {}, XoString(u"DA"), nullptr, false, &refused);
        EXPECT_TRUE(s);
        if (s) connection = std::make_unique<XoConnection>(*s);
    }
    ~TcpPair() {
        // A test that closes the client itself sets it to -1, so that it is not closed twice.
        if (client >= 0) ::close(client);
    }

    std::unique_ptr<XoConnection> connection;
    int client = -1;
};

TEST(QuietSocketError, ExpectedEndsAreQuiet) {
    for (int code :
         {EPIPE, EINTR, EINVAL, ENOTSOCK, ECONNABORTED, ECONNRESET, ESHUTDOWN, ECANCELED})
        EXPECT_TRUE(quietSocketError(code)) << code;
    // These codes are not expected ends of a connection and must still be reported.
    for (int code : {EAGAIN, ENOBUFS, ETIMEDOUT, EALREADY, ENOMEM})
        EXPECT_FALSE(quietSocketError(code)) << code;
}

TEST(Connection, BlockingWritesOnAClosedSocketSendNothingAndAnswerZero) {
    xotest::ReportCapture capture;
    LocalPair p;
    p.connection->closeSocket();
    EXPECT_FALSE(p.connection->isSocketOpen());

    EXPECT_EQ(0, p.connection->send("abc", 3, 0));
    XoBuffer buffer(16, nullptr);
    buffer.append("12345", 5);
    EXPECT_EQ(0, p.connection->writeBufferSync(buffer, 0));
    XoGatherBuffer gather(16, nullptr);
    gather.append("wxyz", 4, nullptr, XoGatherBuffer::kCopy);
    EXPECT_EQ(0, p.connection->writeSync(gather));
    // Three calls with data were made, and none of their bytes may have reached the other end.
    EXPECT_TRUE(p.peerHasNothing());
}

TEST(Connection, BlockingWritesWithNothingToSend) {
    LocalPair p;
    // The pointer is valid and only the length is 0, so it is the length that ends the call.
    EXPECT_EQ(0, p.connection->send("abc", 0, 0));
    XoBuffer empty(16, nullptr);
    EXPECT_EQ(0, p.connection->writeBufferSync(empty, 0));
    XoGatherBuffer gather(16, nullptr);
    EXPECT_EQ(0, p.connection->writeSync(gather));
    EXPECT_TRUE(p.peerHasNothing());
}

TEST(Connection, BlockingSendWaitsForRoomOnAnAttachedSocket) {
    PlCompletionQueue queue;
    ASSERT_TRUE(queue.open());
    LocalPair p;
    ASSERT_TRUE(p.connection->attachToPort(&queue)); // now non-blocking
    // 2 << 20 is 2097152 bytes, more than a local socket normally buffers. As the reader sleeps
    // for 30 ms first, send runs into a full socket and has to go through its waiting path.
    std::vector<char> data(2 << 20, 'q');
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::vector<char> got(data.size());
        EXPECT_TRUE(readAll(p.peer, got.data(), got.size()));
    });
    // The whole length is expected, although it takes many partial sends.
    EXPECT_EQ(static_cast<int32_t>(data.size()),
              p.connection->send(data.data(), static_cast<int32_t>(data.size()), 0));
    reader.join();
}

// Covers the three kinds of result: bytes that arrived (2), the end of the stream after the peer
// shut down its sending side (0), and a reset (-1).
TEST(Connection, ReadSyncEndsOnEveryOutcome) {
    {
        TcpPair t;
        ASSERT_TRUE(writeAll(t.client, "hi", 2));
        char buf[8];
        EXPECT_EQ(2, t.connection->readSync(buf, sizeof buf));
    }
    {
        TcpPair t;
        ::shutdown(t.client, SHUT_WR);
        char buf[8];
        EXPECT_EQ(0, t.connection->readSync(buf, sizeof buf));
    }
    {
        // A reset is a hard error: answered once, not retried.
        TcpPair t;
        resetAndClose(t.client);
        t.client = -1;
        char buf[8];
        EXPECT_EQ(-1, t.connection->readSync(buf, sizeof buf));
    }
}

TEST(Connection, ExportSocketNeedsRoomForTheWholeRecord) {
    xotest::ReportCapture capture;
    TcpPair t;
    XoBuffer exact(XoSocketHandoff::kSize, nullptr);
    EXPECT_TRUE(t.connection->exportSocket(1, exact));
    EXPECT_EQ(0u, exact.space());
    // One byte too small: the export is refused, the buffer stays empty and one failed check is
    // reported.
    XoBuffer small(XoSocketHandoff::kSize - 1, nullptr);
    EXPECT_FALSE(t.connection->exportSocket(1, small));
    EXPECT_EQ(0u, small.size());
    EXPECT_EQ(1, capture.count(kAssertId));
}

TEST(Connection, AttachesToOneQueueOnce) {
    xotest::ReportCapture capture;
    PlCompletionQueue queue;
    ASSERT_TRUE(queue.open());
    LocalPair p;
    EXPECT_TRUE(p.connection->attachToPort(&queue));
    // Turned away because a port is already set; the first registration stays in force.
    EXPECT_FALSE(p.connection->attachToPort(&queue));
    EXPECT_TRUE(p.connection->isAttached());
}

TEST(Connection, OwnersStayWhileTheirRequestIsPending) {
    LocalPair p;
    XoObjectPtr owner(new XoObject);
    p.connection->setOwner(owner);
    // One reference is held by the test and one by each of the two contexts.
    EXPECT_EQ(3, owner->getRefCount());
    // Set by hand to stand for an outstanding read. It blocks the release of the read side only;
    // the write side can let go at once.
    p.connection->getReadContext()->readPending.store(1);
    EXPECT_FALSE(p.connection->releaseReadOwner());
    EXPECT_TRUE(p.connection->getReadContext()->owner);
    EXPECT_TRUE(p.connection->releaseWriteOwner());
    p.connection->getReadContext()->readPending.store(0);
    EXPECT_TRUE(p.connection->releaseReadOwner());
    EXPECT_EQ(1, owner->getRefCount());
}

TEST(Connection, RequestsOnAClosedSocketFailQuietly) {
    xotest::ReportCapture capture;
    PlCompletionQueue queue;
    ASSERT_TRUE(queue.open());
    LocalPair p;
    // Attached first, so that the requests fail because of the closed socket and not for want of a
    // queue.
    ASSERT_TRUE(p.connection->attachToPort(&queue));
    p.connection->closeSocket();
    char buf[8];
    EXPECT_FALSE(p.connection->readAsync(buf, sizeof buf));
    EXPECT_FALSE(p.connection->writeAsync("x", 1));
    EXPECT_TRUE(capture.reports().empty());
}

TEST(Connection, ARefusedRequestIsReportedWithItsTag) {
    xotest::ReportCapture capture;
    PlCompletionQueue queue;
    ASSERT_TRUE(queue.open());
    LocalPair p;
    ASSERT_TRUE(p.connection->attachToPort(&queue));
    char buf[8];
    // Nothing was sent by the peer, so this read stays outstanding and the next one collides with
    // it.
    ASSERT_TRUE(p.connection->readAsync(buf, sizeof buf));
    // The queue takes one read at a time; the handle normally prevents a second.
    EXPECT_FALSE(p.connection->readAsync(buf, sizeof buf));
    EXPECT_EQ(1, capture.count(kSocketErrorId, "XoConnection::readAsync"));
    p.connection->closeSocket();
    PlCompletion c;
    // Closing cancels the first read. Its completion is awaited so that the request has ended
    // before buf and the queue go out of scope.
    ASSERT_TRUE(queue.wait(c, 5000));
    EXPECT_EQ(kPlErrorCancelled, c.error);
}

TEST(Connection, DatagramOperationsAreRefused) {
    xotest::ReportCapture capture;
    LocalPair p;
    XoSocketAddress to;
    XoBuffer buffer(8, nullptr);
    XoGatherBuffer gather(8, nullptr);
    char buf[4];
    EXPECT_FALSE(p.connection->writeToAsync("a", 1, to));
    EXPECT_FALSE(p.connection->writeGatherToAsync(gather, to));
    EXPECT_FALSE(p.connection->writeBufferToAsync(buffer, to));
    EXPECT_EQ(0, p.connection->recvFrom(buf, 4, to));
    EXPECT_EQ(0, p.connection->sendTo("a", 1, to));
    EXPECT_EQ(0, p.connection->writeGatherSyncTo(gather, to));
    EXPECT_EQ(0, p.connection->writeBufferSyncTo(buffer, to));
    // Seven refused calls, each with one report.
    EXPECT_EQ(7, capture.count(kAssertId));
}

TEST(Connection, TakesTheAcceptedSocketAndItsPeer) {
    TcpPair t;
    ASSERT_TRUE(t.connection);
    EXPECT_TRUE(t.connection->isSocketOpen());
    EXPECT_TRUE(t.connection->getPeerAddress().isLoopback());
    // The text was taken over from the accepted socket, whereas the local address below is queried
    // from the system.
    EXPECT_EQ("127.0.0.1", utf8(t.connection->getPeerText()));
    XoUtf8String local;
    t.connection->getLocalAddressText(local);
    EXPECT_STREQ("127.0.0.1", local.c_str());
}

} // namespace
