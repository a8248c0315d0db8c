/*
 * Exercises the datagram layer over loopback sockets and checks its option constants against the
 * system headers at compile time. The longest test runs a started adaptor with an echoing session
 * against a plain socket: a datagram reaches onDatagram, the reply goes out through writeBufferTo,
 * and onWritten reports its completion. The session's counters are atomic because engine threads
 * update them while the test thread waits on them with eventually. The other tests start no
 * adaptor.
 */
#include "net/XoDatagram.h"

#include "core/XoBuffer.h"
#include "core/XoTestSupport_test.h"
#include "net/XoIOHandle.h"
#include "runtime/XoTimeValue.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

using xotest::eventually;

namespace {

static_assert(xodatagram::kSoBroadcast == SO_BROADCAST);
static_assert(xodatagram::kIpAddMembership == IP_ADD_MEMBERSHIP);
static_assert(xodatagram::kIpv6JoinGroup == IPV6_JOIN_GROUP);
// The group request is a 16-byte IPv6 address followed by a 4-byte interface index, with no
// padding.
static_assert(sizeof(ipv6_mreq) == 20);

// Sends every datagram back to its sender.
class EchoSession : public UDPSession {
public:
    using UDPSession::UDPSession;
    bool onReadReady() override { return engine->startRead(id); }
    void onDatagram(XoBuffer& buffer, int32_t bytes, const XoSocketAddress& from,
                    int32_t) override {
        received += bytes;
        XoBuffer reply(buffer);
        writeBufferTo(reply, from);
    }
    void onWritten(int32_t bytes) override { written += bytes; }
    bool onClose() override {
        const bool done = UDPSession::onClose();
        ++closes; // after the detach, so a test that sees the count also sees the id cleared
        return done;
    }
    std::atomic<int> received{0};
    std::atomic<int> written{0};
    std::atomic<int> closes{0};
};

TEST(XoDatagram, EchoSessionOnLoopback) {
    UDPProtocolAdaptor adaptor(XoString(u"echo"));
    ASSERT_TRUE(adaptor.start());
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the chosen port is
    // read back from the socket below.
    UDPConnection* listener = xoCreateDatagramListener(XoString(u"127.0.0.1"), 0, true);
    ASSERT_NE(listener, nullptr);
    XoSocketAddress bound(listener->getSocket(), XoSocketAddress::kLocalName, AF_INET);
    int port = bound.getPort();
    ASSERT_GT(port, 0);

    XoPtr<EchoSession> session(new EchoSession(&adaptor));
    // addSession takes the connection over, so the test must not delete listener. The session
    // stays readable after the close because the test holds its own reference.
    int32_t id = adaptor.addSession(listener, UDPSessionPtr(session.get()));
    ASSERT_NE(id, 0);
    EXPECT_EQ(session->getId(), id);

    int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
    // A lost reply makes recv fail after 5 seconds, which fails the length check instead of
    // hanging the test.
    timeval limit{5, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bytes of the finished rounds: the first wait is for 0 + 5 written bytes, the second for 5 +
    // 15.
    int total = 0;
    for (const std::string text : {"hello", "second datagram"}) {
        ASSERT_EQ(::sendto(peer, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to),
                           sizeof to),
                  static_cast<ssize_t>(text.size()));
        char reply[64] = {};
        ssize_t n = ::recv(peer, reply, sizeof reply, 0);
        ASSERT_EQ(n, static_cast<ssize_t>(text.size()));
        EXPECT_EQ(std::string(reply, n), text);
        // One write at a time: the next reply must wait for this one's completion.
        const int sent = static_cast<int>(text.size());
        ASSERT_TRUE(eventually([&] { return session->written.load() >= total + sent; }));
        total += sent;
    }
    EXPECT_TRUE(eventually([&] { return session->written.load() == 20; }));
    EXPECT_EQ(session->received.load(), 20);
    // The idle check never closes a datagram connection, in either pass, however long it
    // was idle. (A timeout of -1 would be the shutdown sweep, which closes everything.)
    adaptor.getPool()->setClock([] { return xoNow() + 3600; });
    adaptor.idleSweep(0, 0);
    adaptor.getPool()->setClock(nullptr);
    EXPECT_EQ(session->closes.load(), 0);

    // With a read outstanding the close completes through the cancelled read.
    session->close();
    EXPECT_TRUE(eventually([&] { return session->closes.load() == 1; }));
    EXPECT_EQ(session->getId(), 0);
    adaptor.stop();
    ::close(peer);
}

TEST(XoDatagram, ConnectedSocketSendsToItsPeer) {
    int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The bind left the port at 0, so getsockname has to fill in the one the system assigned
    // before it can be used as the target.
    socklen_t n = sizeof a;
    ::getsockname(sink, reinterpret_cast<sockaddr*>(&a), &n);

    XoString error;
    UDPConnection* c = xoConnectDatagram(XoString(u"127.0.0.1"), ntohs(a.sin_port), error);
    ASSERT_NE(c, nullptr);
    // The send is synchronous and needs no engine. No adaptor took this connection, so the test
    // deletes it itself.
    EXPECT_EQ(c->sendTo("ping", 4, c->getPeerAddress()), 4);
    char got[8] = {};
    EXPECT_EQ(::recv(sink, got, sizeof got, 0), 4);
    EXPECT_EQ(std::string(got, 4), "ping");
    delete c;
    ::close(sink);
}

TEST(XoDatagram, BroadcastIsGranted) {
    UDPConnection c(true, AF_INET);
    EXPECT_TRUE(c.isBroadcast());
    UDPConnection plain(false, AF_INET);
    EXPECT_FALSE(plain.isBroadcast());
}

// 0 is what addSession answers on failure and what a detached session holds, so it can't stand for
// a connection; the context must stay null.
TEST(XoDatagram, CreateContextWithIdZeroMakesNone) {
    UDPProtocolAdaptor adaptor(XoString(u"x"));
    XoObjectPtr context, holder;
    XoMessagePtr message;
    adaptor.createContext(context, 0, holder, false, message);
    EXPECT_FALSE(context);
}

} // namespace
