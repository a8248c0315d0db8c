/*
 * Runs the log server connection against real sockets on the loopback address. TestListener plays
 * the server and gathers the bytes it receives, while LogServerTest writes a Logger.xml that
 * points the diagnostic log at it. Some steps flush the log by hand on the test's own thread;
 * others start the logger's writer thread and poll until the expected text arrives. The last test
 * checks the host and port parsing alone, without a socket.
 */
#include "config/MavLogServer.h"
#include "config/MavLogTestSupport_test.h"
#include "config/MavLogger.h"
#include "platform/PlPortTestSupport_test.h"
#include "platform/PlSocket.h"

#include <gtest/gtest.h>

#include <thread>

using namespace logtest;

namespace {

// 127.0.0.1 with the given port.
void loopback(uint8_t (&storage)[kPlSockAddrStorageSize], int port) {
    std::memset(storage, 0, sizeof storage);
    plSetSockAddrFamily(storage, kPlAfInet);
    // Network order, high byte first: port 8080 is 0x1F90 and is stored as 0x1F, 0x90.
    storage[kPlSockAddrPortOffset] = static_cast<uint8_t>(port >> 8);
    storage[kPlSockAddrPortOffset + 1] = static_cast<uint8_t>(port);
    const uint8_t address[4] = {127, 0, 0, 1};
    std::memcpy(storage + kPlSockAddrIn4AddrOffset, address, 4);
}

// A small listener on 127.0.0.1: TCP (accepts one connection at a time) or UDP.
class TestListener {
public:
    TestListener(int type, int port = 0) : type(type) {
        fd = plSocket(kPlAfInet, type, 0);
        int on = 1;
        // Set before the bind, so that a second listener can take the same port while connections
        // of the first one are still winding down.
        plSetSockOpt(fd, kPlSolSocket, kPlSoReuseAddr, &on, sizeof on);
        uint8_t storage[kPlSockAddrStorageSize];
        loopback(storage, port);
        EXPECT_TRUE(plBind(fd, storage, kPlSockAddrIn4Size));
        if (type == kPlSockStream) {
            EXPECT_TRUE(plListen(fd, 4));
        }
        int length = kPlSockAddrStorageSize;
        // With port 0 the system picks a free port at the bind, so the real number is read back
        // from the socket. The parameter hides the member, hence this->port.
        plGetSockName(fd, storage, &length);
        this->port = (storage[kPlSockAddrPortOffset] << 8) | storage[kPlSockAddrPortOffset + 1];
    }
    ~TestListener() { close(); }
    void close() {
        plCloseSocket(connection);
        plCloseSocket(fd);
        // The reset keeps the destructor from closing the same descriptor numbers again after an
        // explicit close(), when they may belong to another socket.
        connection = fd = -1;
    }
    bool accept(int timeoutMs) {
        if (plWaitReadable(fd, timeoutMs) != 1) return false;
        uint8_t peer[kPlSockAddrStorageSize];
        int length = sizeof peer;
        connection = plAccept(fd, peer, &length);
        return connection >= 0;
    }
    // Reads what is there (at most maxBytes), waiting up to timeoutMs for the first byte.
    size_t read(int timeoutMs, size_t maxBytes = 65536) {
        // TCP data comes through the accepted connection, UDP data through the bound socket
        // itself.
        int from = type == kPlSockStream ? connection : fd;
        if (plWaitReadable(from, timeoutMs) != 1) return 0;
        std::string buffer(maxBytes, '\0');
        long n = plReceive(from, buffer.data(), buffer.size());
        // A timeout, a closed peer and an error all give 0, so a caller can loop until nothing
        // more comes.
        if (n <= 0) return 0;
        data.append(buffer.data(), static_cast<size_t>(n));
        // One receive on a datagram socket returns one datagram, so the boundaries survive here,
        // while data runs them together.
        if (type == kPlSockDgram) datagrams.push_back(buffer.substr(0, static_cast<size_t>(n)));
        return static_cast<size_t>(n);
    }
    // The complete messages received, without their zero bytes.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        size_t start = 0;
        // An unfinished tail is left out: "a", zero, "b", zero, "c" gives "a" and "b".
        for (size_t at; (at = data.find('\0', start)) != std::string::npos; start = at + 1)
            out.push_back(data.substr(start, at - start));
        return out;
    }
    bool received(const std::string& text) const { return data.find(text) != std::string::npos; }

    int type;
    int fd = -1;
    int connection = -1;
    int port = 0;
    std::string data;
    std::vector<std::string> datagrams;
};

// Every message is the server id, "|", one whole line with its terminator.
void expectWellFormed(const std::vector<std::string>& messages) {
    for (const std::string& m : messages) {
        EXPECT_EQ(m.rfind("srv7|", 0), 0u) << m;
        // "srv7|" and the line end take 5 + 2 = 7 bytes. The check also keeps size() - 2 below
        // from wrapping round on a shorter message.
        ASSERT_GE(m.size(), 7u);
        EXPECT_EQ(m.substr(m.size() - 2), "\r\n") << m;
        // The first line end must be the one at the end, so two lines joined in one message fail.
        EXPECT_EQ(m.find("\r\n"), m.size() - 2) << m;
    }
}

class LogServerTest : public LoggerFixture {
protected:
    MavLogConfigPtr configure(int port, const char* type, int headerInterval = 100) {
        writeLoggerXml("<Diagnostic><admin><LogServer enable=\"true\" type=\"" + std::string(type) +
                       "\"><HostPort>127.0.0.1:" + std::to_string(port) +
                       "</HostPort><ServerID>srv7</ServerID><DisplayFieldsHeader>" +
                       std::to_string(headerInterval) +
                       "</DisplayFieldsHeader></LogServer></admin></Diagnostic>");
        // The process name "admin" is neither "edge" nor "core", so the log gets no process mutex
        // name.
        logger.configureDiagnostic(XoString(u"admin"), confFolder());
        return logger.getLog(XoString(u"_diagnostic"));
    }
    static std::string text(int i) {
        std::string t("line ");
        t += std::to_string(i);
        t += ' ';
        t.append(200, 'p');
        return t;
    }
};

TEST_F(LogServerTest, DatagramPerLineWithTheFieldsLineRepeated) {
    TestListener listener(kPlSockDgram);
    MavLogConfigPtr log = configure(listener.port, "udp", 2);
    ASSERT_TRUE(log && log->logServer);
    for (const char16_t* t : {u"a", u"b", u"c"})
        log->formatDiagnostic(XoString(t), 1, 258, 1);
    // No writer thread runs in this test, so the lines go out during this call; the -1 turns off
    // the stop request for a backlog.
    log->flush(0, 0, -1);
    // Each read takes one datagram, and 200 ms of silence ends the loop.
    while (listener.read(200))
        ;
    const std::string fields = "srv7|#Fields: date\ttime\tx-pid\tx-status\tx-ctx\tx-comment\r\n";
    // One date line, three fields lines and the three records.
    ASSERT_EQ(listener.datagrams.size(), 7u);
    EXPECT_EQ(listener.datagrams[0].rfind("srv7|#Date: ", 0), 0u);
    EXPECT_EQ(listener.datagrams[1], fields + '\0');
    EXPECT_EQ(listener.datagrams[2], fields + '\0');
    EXPECT_NE(listener.datagrams[3].find("\ta\t-\r\n"), std::string::npos);
    EXPECT_EQ(listener.datagrams[4], fields + '\0');
    EXPECT_NE(listener.datagrams[5].find("\tb\t-\r\n"), std::string::npos);
    EXPECT_NE(listener.datagrams[6].find("\tc\t-\r\n"), std::string::npos);
    for (const std::string& d : listener.datagrams)
        EXPECT_EQ(d.back(), '\0');
    // The file got the lines too.
    EXPECT_NE(readFile(logs() / "admin.00.log").find("\tc\t-\r\n"), std::string::npos);
}

TEST_F(LogServerTest, SlowTcpReaderGetsEveryLineWithoutHoldingUpTheWriter) {
    TestListener listener(kPlSockStream);
    MavLogConfigPtr log = configure(listener.port, "tcp");
    logger.setUpdateInterval(10);
    logger.start();
    ASSERT_TRUE(listener.accept(2000));
    // The reader takes nothing while the lines are written: the socket fills up, yet the
    // writer goes on writing the file.
    const int count = 6000;
    for (int i = 0; i < count; ++i)
        logger.writeDiagnostic(wide(text(i)), 1, 258, 1);
    EXPECT_TRUE(eventually(
        [&] {
            return readFile(logs() / "admin.00.log").find(text(count - 1)) != std::string::npos;
        },
        3000));
    // Then it reads slowly, in small pieces.
    EXPECT_TRUE(eventually(
        [&] {
            listener.read(50, 8192);
            return listener.received(text(count - 1));
        },
        20000));
    const std::vector<std::string> messages = listener.messages();
    expectWellFormed(messages);
    size_t records = 0;
    for (const std::string& m : messages)
        records += m.find("\tline ") != std::string::npos;
    // A lost record would make the count too small and one sent twice too large. The header lines
    // are not counted, as they lack the searched text.
    EXPECT_EQ(records, static_cast<size_t>(count));
}

TEST_F(LogServerTest, TcpListenerRestartingInTheMiddleIsReconnected) {
    // A reserved number: nobody else takes it while the listener is away.
    const int port = porttest::reservePort();
    auto first = std::make_unique<TestListener>(kPlSockStream, port);
    MavLogConfigPtr log = configure(port, "TCP");
    logger.setUpdateInterval(5);
    logger.start();
    ASSERT_TRUE(first->accept(2000));
    int i = 0;
    for (; i < 50; ++i) {
        logger.writeDiagnostic(wide(text(i)), 1, 258, 1);
        first->read(2);
    }
    ASSERT_TRUE(eventually(
        [&] {
            first->read(5);
            return first->received(text(49));
        },
        3000));
    // Taken before the close; a message still incomplete at this point is not among them.
    const std::vector<std::string> before = first->messages();
    first->close();

    TestListener second(kPlSockStream, port);
    // Accepting runs on its own thread because the loop below has to go on writing, which gives
    // the writer reasons to notice the broken connection and to retry.
    std::thread acceptor([&] { second.accept(10000); });
    for (; i < 150; ++i) {
        logger.writeDiagnostic(wide(text(i)), 1, 258, 1);
        // A hundred lines at 5 ms take at least half a second, longer than the first retry delay
        // of 200 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The join also makes the connection set by the other thread visible here.
    acceptor.join();
    ASSERT_GE(second.connection, 0);
    logger.writeDiagnostic(XoString(u"final"), 1, 258, 1);
    EXPECT_TRUE(eventually(
        [&] {
            second.read(5);
            return second.received("\tfinal\t-\r\n");
        },
        10000));
    expectWellFormed(before);
    const std::vector<std::string> after = second.messages();
    expectWellFormed(after);
    // More than the final line must arrive. The test does not compare counts across the restart.
    EXPECT_GT(after.size(), 1u);
}

TEST_F(LogServerTest, UnreachableServerNeverBlocksAndConnectsWhenItComesUp) {
    const int port = porttest::reservePort();
    MavLogConfigPtr log = configure(port, "tcp");
    for (int n = 0; n < 3; ++n)
        log->formatDiagnostic(wide("early " + std::to_string(n)), 1, 258, 1);
    auto started = std::chrono::steady_clock::now();
    // Nothing listens on the port yet, so this flush must return quickly and keep the messages
    // queued.
    log->flush(0, 0, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    EXPECT_TRUE(log->hasServerBacklog());

    TestListener listener(kPlSockStream, port);
    logger.setUpdateInterval(10);
    logger.start();
    // Writing through the logger puts the log on the writer's list, where its backlog then keeps
    // it until the server has taken everything.
    logger.writeDiagnostic(XoString(u"late"), 1, 258, 1);
    ASSERT_TRUE(listener.accept(10000));
    EXPECT_TRUE(eventually(
        [&] {
            listener.read(5);
            return listener.received("\tlate\t-\r\n");
        },
        5000));
    // The queue keeps its order, so the early lines must have arrived before the late one.
    EXPECT_TRUE(listener.received("\tearly 2\t-\r\n"));
    expectWellFormed(listener.messages());
}

TEST(LogServerHostPort, SplitsHostAndPort) {
    XoString host;
    int32_t port = 1935;
    EXPECT_TRUE(mavParseHostPort(XoString(u" example :  77 "), host, port));
    EXPECT_EQ(narrow(host), "example");
    EXPECT_EQ(port, 77);
    // Set again before each text without a port, to show that the parser leaves the value alone.
    port = 1935;
    EXPECT_FALSE(mavParseHostPort(XoString(u" onlyhost "), host, port));
    EXPECT_EQ(narrow(host), "onlyhost");
    EXPECT_EQ(port, 1935);
    EXPECT_TRUE(mavParseHostPort(XoString(u"[::1]:99"), host, port));
    EXPECT_EQ(narrow(host), "::1");
    EXPECT_EQ(port, 99);
    port = 1935;
    EXPECT_FALSE(mavParseHostPort(XoString(u"[::1]"), host, port));
    EXPECT_EQ(narrow(host), "::1");
    EXPECT_EQ(port, 1935);
}

} // namespace
