/*
 * Drives the bridge end to end over real loopback sockets. Most tests connect a client first and
 * call accept afterwards on the same thread, which works because the system completes the
 * connection into the listener's backlog. Choosing the client's source address decides how the
 * address rules see it, while the name tables and mode guards set up the lookups. Log output is
 * checked by counting captured messages. Output flags such as refused start with the opposite of
 * the expected value wherever a test has to prove that the call wrote them.
 */
#include "net/XoCommBridge.h"

#include "core/XoBuffer.h"
#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"
#include "net/XoNetTestSupport_test.h"
#include "platform/PlPortTestSupport_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using nettest::ModeGuard;
using nettest::TableResolver;
using nettest::utf8;

namespace {

constexpr uint32_t kAcceptFailed = zym::msg::kAcceptFailed;
constexpr uint32_t kAcceptRecovered = zym::msg::kAcceptRecovered;
constexpr uint32_t kRefused = zym::msg::kAddressRefused;
constexpr uint32_t kAssert = zym::msg::kInternalCheckFailed;

// Builds the allow and deny lists from narrow literals, since the rules take vectors of XoString.
std::vector<XoString> list(std::initializer_list<const char*> entries) {
    std::vector<XoString> out;
    for (const char* e : entries)
        out.emplace_back(e);
    return out;
}

// A stream bridge listening on an address, on an ephemeral port unless one is given.
struct Listener {
    XoCommBridge bridge{XoCommBridge::kStream};
    // Stays 0 when the listener could not be made, so a test checks this number instead of a
    // separate success flag.
    int port = 0;
    XoString error;

    // A failure on a system-chosen port fails the test here. With a wanted port it is left to the
    // caller, who compares port with the number asked for and can try another one.
    explicit Listener(const char* host = "127.0.0.1", int wanted = 0) {
        XoSocketAddress address(XoString(host), XoSocketAddress::kNumeric, wanted);
        // Zero sizes and a zero DiffServ mask leave the socket options alone. The port is read
        // back from the bound socket because port 0 lets the system choose it.
        if (bridge.createListener(address, error, 0, 0, 0, 0, 16))
            port = bridge.getListenAddress().getPort(0);
        else if (!wanted)
            ADD_FAILURE() << utf8(error);
    }
};

// Connects from a chosen loopback source address.
XoStreamSocketPtr connectFrom(const char* source, const char* host, int port,
                              XoString* error = nullptr) {
    // This bridge may go at the end of the function, as the returned connection owns its socket.
    XoCommBridge client(XoCommBridge::kStream);
    // Starts from the caller's text, so that a connect which writes no error hands the same text
    // back and a test can tell.
    XoString text = error ? *error : XoString();
    XoStreamSocketPtr s = client.connect(XoString(host), port, text, 0, 0, 0, 0, source, nullptr);
    if (error) *error = text;
    return s;
}

bool sendText(int socket, const char* text) {
    // A partial send counts as a failure too.
    return plSend(socket, text, std::strlen(text)) == static_cast<long>(std::strlen(text));
}

// Reads once, up to 64 bytes, after waiting at most five seconds. An empty result means that the
// other side closed the connection; a timeout and an error give their own marker texts, so neither
// can pass for a close.
std::string receiveText(int socket) {
    char buffer[64];
    if (plWaitReadable(socket, 5000) != 1) return "<timeout>";
    long n = plReceive(socket, buffer, sizeof buffer);
    return n < 0 ? "<error>" : std::string(buffer, static_cast<size_t>(n));
}

} // namespace

TEST(XoCommBridge, AddressRules) {
    // A name counts only when its forward record leads back to the peer. The peers ending in .5
    // and .6 both claim host.example.com, but the forward record lists .5 alone, so an example.com
    // entry matches the first and not the second.
    TableResolver resolver;
    resolver.reverse["192.168.1.5"] = "host.example.com";
    resolver.forward["host.example.com"] = {"192.168.1.5"};
    resolver.reverse["192.168.1.6"] = "host.example.com"; // not confirmed by the forward record
    // This peer's claim to be localhost is even confirmed by the forward record, yet a localhost
    // entry must not let it in: a remote name server could otherwise pass the peer off as local.
    resolver.reverse["192.168.1.7"] = "localhost";
    resolver.forward["localhost"] = {"192.168.1.7"};
    ModeGuard mode(false, "10.9.9.9");
    // Rows mostly come in pairs that change one thing. With allow "all" and the peer itself in
    // deny, "AD" refuses because deny matches, while "DA" passes because allow matches too. The
    // second loopback address is not a local peer to the rules, which is why other tests use it as
    // an ordinary client. An unknown or empty order refuses once either list has an entry.
    struct Case {
        const char* peer;
        std::vector<XoString> allow;
        std::vector<XoString> deny;
        const char* order;
        bool allowed;
    } cases[] = {
        {"192.168.1.5", {}, {}, "AD", true},
        {"192.168.1.5", {}, {}, "DA", true},
        {"192.168.1.5", list({"all"}), list({"192.168.1.5"}), "AD", false},
        {"192.168.1.5", list({"all"}), list({"192.168.1.5"}), "DA", true},
        {"127.0.0.1", {}, list({"all"}), "AD", true},
        {"10.9.9.9", {}, list({"all"}), "AD", true}, // the numeric Localhost setting
        {"127.0.0.2", list({"10.1.1.1"}), {}, "AD", false},
        {"127.0.0.2", list({"10.1.1.1"}), {}, "DA", true},
        {"127.0.0.2", list({"127.0.0"}), {}, "ad", true},
        {"192.168.1.5", {}, list({"example.com"}), "DA", false},
        {"192.168.1.6", {}, list({"example.com"}), "DA", true},
        {"192.168.1.5", list({"example.com"}), {}, "AD", true},
        {"192.168.1.6", list({"example.com"}), {}, "AD", false},
        // the local host name that an administrator's Allow list always carries
        {"192.168.1.7", list({"10.1.1.1", "localhost"}), {}, "AD", false},
        {"192.168.1.5", {}, list({"10.1.1.1"}), "XY", false},
        {"192.168.1.5", list({"all"}), {}, "", false},
    };
    for (const Case& c : cases) {
        XoSocketAddress peer(XoString(c.peer), XoSocketAddress::kNumeric, 0);
        EXPECT_EQ(isAddressAllowed(&peer, c.allow, c.deny, XoString(c.order), nullptr), c.allowed)
            << c.peer << " order " << c.order;
    }
    // The cast chooses between the two overloads, as a bare nullptr would fit both. Empty lists
    // would let any real peer in, so the refusal comes from the null alone.
    EXPECT_FALSE(
        isAddressAllowed(static_cast<XoSocketAddress*>(nullptr), {}, {}, XoString(u"DA"), nullptr));
}

// The same client and the same allow list meet both orders. The client is not on the list, so "AD"
// refuses it, and "DA" accepts it because nothing denies it.
TEST(XoCommBridge, ListenerAppliesOrder) {
    ModeGuard mode(false);
    Listener listener;
    ASSERT_GT(listener.port, 0);
    const std::vector<XoString> allow = list({"10.1.1.1"});

    {
        xotest::ReportCapture capture;
        // The connect succeeds even though the peer is about to be refused: the rules run in
        // accept, after the system has set the connection up.
        XoStreamSocketPtr client = connectFrom("127.0.0.2", "127.0.0.1", listener.port);
        ASSERT_TRUE(client);
        bool refused = false;
        XoStreamSocketPtr accepted =
            listener.bridge.accept(allow, {}, XoString(u"AD"), nullptr, false, &refused);
        EXPECT_FALSE(accepted);
        EXPECT_TRUE(refused);
        EXPECT_EQ(capture.count(kRefused, "127.0.0.2/v4"), 1);
        EXPECT_EQ(receiveText(client->getSocket()), ""); // closed by the listener
    }
    {
        XoStreamSocketPtr client = connectFrom("127.0.0.2", "127.0.0.1", listener.port);
        ASSERT_TRUE(client);
        bool refused = true;
        XoStreamSocketPtr accepted =
            listener.bridge.accept(allow, {}, XoString(u"DA"), nullptr, false, &refused);
        ASSERT_TRUE(accepted);
        EXPECT_FALSE(refused);
        EXPECT_EQ(utf8(accepted->getPeerText()), "127.0.0.2");
        // The port that accept reports must be the client's own local port, which ties the peer
        // address to this very connection.
        EXPECT_EQ(accepted->getPeerAddress().getPort(0),
                  XoSocketAddress(client->getSocket(), XoSocketAddress::kLocalName, kPlAfInet)
                      .getPort(0));
        ASSERT_TRUE(sendText(client->getSocket(), "hello"));
        EXPECT_EQ(receiveText(accepted->getSocket()), "hello");
    }
}

TEST(XoCommBridge, IPv6ListenerAndMappedPeers) {
    ModeGuard mode(true);
    Listener listener("::1");
    ASSERT_GT(listener.port, 0);
    XoStreamSocketPtr client = connectFrom(nullptr, "::1", listener.port);
    ASSERT_TRUE(client);
    bool refused = false;
    // Deny holds "all", so the accept succeeds only because the IPv6 loopback counts as a local
    // peer.
    XoStreamSocketPtr accepted =
        listener.bridge.accept({}, list({"all"}), XoString(u"AD"), nullptr, false, &refused);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(utf8(accepted->getPeerAddress().getLogText()), "::1/v6");
    // An IPv6 wildcard listener takes IPv6 peers only, so the IPv4 one binds beside it: on a
    // reserved number, a fresh one should something outside the tests hold either family's.
    bool both = false;
    // Gathers the errors of each failed attempt, so that a final failure shows why none worked.
    std::string failures;
    for (int attempt = 0; attempt < 5 && !both; ++attempt) {
        const int port = porttest::reservePort();
        Listener any6("::", port);
        // Both listeners live until the end of the loop body, so the second bind happens while the
        // first still holds the number. A failed bind leaves port at 0 and the comparison below
        // fails.
        Listener any4("0.0.0.0", port);
        both = any6.port == port && any4.port == port;
        if (!both) failures += utf8(any6.error) + " " + utf8(any4.error) + "\n";
    }
    EXPECT_TRUE(both) << failures;
}

TEST(XoCommBridge, ClosingWakesAcceptSilently) {
    ModeGuard mode(false);
    xotest::ReportCapture capture;
    Listener listener;
    // The future is declared after the listener and is therefore destroyed first. Its destructor
    // waits for the thread, so the bridge cannot go while accept is still running in it.
    auto result = std::async(std::launch::async, [&] {
        bool refused = true;
        XoStreamSocketPtr s =
            listener.bridge.accept({}, {}, XoString(u"DA"), nullptr, false, &refused);
        return !s && !refused;
    });
    // Gives the thread time to block in accept. Should it be slower, accept finds the listener
    // already closed and gives the same answer, so the test does not depend on the timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    listener.bridge.closeListener();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_FALSE(listener.bridge.isListening());
    EXPECT_EQ(capture.count(kAcceptFailed), 0);

    // A later accept on the closed listener also answers null with refused clear, which is how an
    // accept loop knows to end and not try again.
    bool refused = true;
    EXPECT_FALSE(listener.bridge.accept({}, {}, XoString(u"DA"), nullptr, false, &refused));
    EXPECT_FALSE(refused);
}

TEST(XoCommBridge, ConnectTriesEachAddress) {
    ModeGuard mode(false);
    Listener listener;
    TableResolver resolver;
    // Nothing listens on the first address, so the connect is refused there and goes on to the
    // second.
    resolver.forward["two.test"] = {"127.0.0.2", "127.0.0.1"};
    {
        ModeGuard v6(true); // every address of the name
        XoString error;
        XoStreamSocketPtr s = connectFrom(nullptr, "two.test", listener.port, &error);
        ASSERT_TRUE(s);
        EXPECT_EQ(utf8(s->getPeerText()), "127.0.0.1");
        // The text of the first address's failure remains after the second one connected. Success
        // must be read from the returned pointer, not from an empty error text.
        EXPECT_EQ(utf8(error), "Connect failed: (111)");
    }
    XoString error;
    EXPECT_FALSE(connectFrom(nullptr, "127.0.0.2", listener.port, &error));
    EXPECT_EQ(utf8(error), "Connect failed: (111)");
    // The source address is not one of this machine's, so the bind fails before any connect is
    // tried.
    EXPECT_FALSE(connectFrom("192.0.2.1", "127.0.0.1", listener.port, &error));
    EXPECT_EQ(utf8(error), "Failed to bind socket to interface : 192.0.2.1");
    // A name without addresses gives nothing to try, so connect returns null and leaves the error
    // text as it was.
    error = u"unchanged";
    EXPECT_FALSE(connectFrom(nullptr, "nowhere.test", listener.port, &error));
    EXPECT_EQ(utf8(error), "unchanged");
}

TEST(XoCommBridge, ListenerErrors) {
    ModeGuard mode(false);
    Listener first;
    // The first listener still holds this port, so binding it again must fail.
    XoSocketAddress taken(XoString(u"127.0.0.1"), XoSocketAddress::kNumeric, first.port);
    XoCommBridge second(XoCommBridge::kStream);
    XoString error;
    EXPECT_FALSE(second.createListener(taken, error, 0, 0, 0, 0, 4));
    EXPECT_EQ(utf8(error), "XoCommBridge::createListener 127.0.0.1:" + std::to_string(first.port) +
                               "/v4: bind failed!!!");

    // A datagram bridge makes no listener and writes no error text, so the caller sees only false.
    // Its accept then answers as on a closed listener.
    XoCommBridge datagram(XoCommBridge::kDatagram);
    error = u"unchanged";
    EXPECT_FALSE(datagram.createListener(taken, error, 0, 0, 0, 0, 4));
    EXPECT_EQ(utf8(error), "unchanged");
    bool refused = true;
    EXPECT_FALSE(datagram.accept({}, {}, XoString(u"DA"), nullptr, false, &refused));
    EXPECT_FALSE(refused);
}

TEST(XoCommBridge, SocketOptionsAndErrorTexts) {
    ModeGuard mode(false);
    XoSocketAddress address(XoString(u"0.0.0.0"), XoSocketAddress::kNumeric, 1111);
    const XoString suffix(u"/v4");
    XoString error;
    // A size of 4096 is at least 1, so the option is really set, and descriptor -1 makes that
    // fail. Only the start of the text is compared because the system's own error text follows it.
    EXPECT_FALSE(applySocketOptions(-1, 4096, 0, 0, 0, error, u"Tag", XoString(u"0.0.0.0"),
                                    &address, suffix));
    EXPECT_EQ(utf8(error).rfind("Tag 0.0.0.0:1111/v4(fd=-1): Unable to set send buffer size: ", 0),
              0u)
        << utf8(error);

    // A missing tag takes its space with it, and a missing message its colon. Without the host
    // text or the address, "<not connected>" replaces host, port and suffix together, while the
    // descriptor number stays.
    struct Case {
        const char16_t* tag;
        const char16_t* message;
        const char* host;
        bool withAddress;
        const char* text;
    } cases[] = {
        {u"T", u"M", "h", true, "T h:1111/v4(fd=7): M: E"},
        {nullptr, u"M", "h", true, "h:1111/v4(fd=7): M: E"},
        {u"T", nullptr, "h", true, "T h:1111/v4(fd=7): E"},
        {u"T", u"M", "", true, "T <not connected>(fd=7): M: E"},
        {u"T", u"M", "h", false, "T <not connected>(fd=7): M: E"},
    };
    for (const Case& c : cases) {
        XoString out;
        formatSocketError(out, c.tag, c.message, 7, XoString(c.host),
                          c.withAddress ? &address : nullptr, suffix, XoString(u"E"));
        EXPECT_EQ(utf8(out), c.text);
    }

    // DiffServ bits: only the masked ones change.
    int s = plSocket(kPlAfInet, kPlSockStream, 0);
    ASSERT_GE(s, 0);
    // A new socket has a TOS of 0. Mask 0xFC covers the upper six bits and 0xB8 lies wholly within
    // it, so the result is 0xB8 with the low two bits still 0.
    EXPECT_TRUE(applySocketOptions(s, 0, 0, 0xB8, 0xFC, error, u"T", XoString(), nullptr, suffix));
    uint8_t tos = 0;
    XoString ignored;
    ASSERT_TRUE(getByteOption(s, kPlIpProtoIp, kPlIpTos, tos, ignored));
    EXPECT_EQ(tos, 0xB8);
    plCloseSocket(s);

    // An IPv6 listener never touches IP_TOS.
    ModeGuard v6(true);
    XoSocketAddress loopback6(XoString(u"::1"), XoSocketAddress::kNumeric, 0);
    XoCommBridge bridge(XoCommBridge::kStream);
    EXPECT_TRUE(bridge.createListener(loopback6, error, 0, 0, 0xB8, 0xFC, 4)) << utf8(error);
}

TEST(XoCommBridge, SocketHandoffRoundTrip) {
    ModeGuard mode(false);
    Listener listener;
    XoStreamSocketPtr client = connectFrom("127.0.0.3", "127.0.0.1", listener.port);
    ASSERT_TRUE(client);
    // The refused pointer may be null when the caller does not need the answer.
    XoStreamSocketPtr accepted =
        listener.bridge.accept({}, {}, XoString(u"DA"), nullptr, false, nullptr);
    ASSERT_TRUE(accepted);

    int pair[2];
    ASSERT_TRUE(plSocketPair(pair));
    XoBuffer outgoing(1024, nullptr);
    ASSERT_TRUE(xoWriteSocketHandoff(accepted->getSocket(), accepted->getPeerAddress(), outgoing));
    ASSERT_EQ(outgoing.size(), XoSocketHandoff::kSize);
    XoSocketHandoff record;
    // Copied out because the buffer's bytes need not be aligned for the record.
    std::memcpy(&record, outgoing.readPtr(), sizeof record);
    ASSERT_TRUE(xoSendSocketHandoff(pair[0], record, accepted->getSocket()));
    // The descriptor sent over the channel keeps the connection open, so closing this one must not
    // end it for the client.
    accepted.reset(); // the sender's copy goes away

    XoBuffer incoming(2048, nullptr);
    int received = xoReceiveSocketHandoff(pair[1], incoming);
    ASSERT_GE(received, 0);
    XoCommBridge importer(XoCommBridge::kStream);
    // The import takes the received socket, so the test does not close it itself.
    XoStreamSocketPtr imported = importer.importSocket(incoming, received);
    ASSERT_TRUE(imported);
    EXPECT_EQ(incoming.size(), 0u);
    EXPECT_EQ(utf8(imported->getPeerText()), "127.0.0.3");
    ASSERT_TRUE(sendText(client->getSocket(), "ping"));
    EXPECT_EQ(receiveText(imported->getSocket()), "ping");
    plCloseSocket(pair[0]);
    plCloseSocket(pair[1]);
}

TEST(XoCommBridge, ImportRefusesBadRecords) {
    ModeGuard mode(false);
    xotest::ReportCapture capture;
    XoCommBridge bridge(XoCommBridge::kStream);
    XoBuffer shortBuffer(1024, nullptr);
    std::vector<uint8_t> zeros(XoSocketHandoff::kSize, 0);
    // 759 bytes, one short of a record. The import reports it and consumes nothing, so the size
    // below is unchanged.
    shortBuffer.append(zeros.data(), XoSocketHandoff::kSize - 1);
    EXPECT_FALSE(bridge.importSocket(shortBuffer, -1));
    EXPECT_EQ(shortBuffer.size(), XoSocketHandoff::kSize - 1);
    EXPECT_EQ(capture.count(kAssert), 1);

    // A record that does not describe the socket (no magic) is refused and the socket closed.
    int socket = plSocket(kPlAfInet, kPlSockStream, 0);
    ASSERT_GE(socket, 0);
    XoBuffer bad(1024, nullptr);
    bad.append(zeros.data(), XoSocketHandoff::kSize);
    // The full record is consumed although it is refused, unlike the short one above.
    EXPECT_FALSE(bridge.importSocket(bad, socket));
    EXPECT_EQ(bad.size(), 0u);
    int type = 0;
    int length = sizeof type;
    // The query fails because the descriptor is closed. This holds only as long as nothing opens
    // another one under the same number in between.
    EXPECT_FALSE(plGetSockOpt(socket, kPlSolSocket, kPlSoType, &type, &length));
}

// Accept failures scripted through the platform's accept hook, one error per accept
// until the script is used up; the hook is removed at the end of the scope.
class AcceptFaults {
public:
    // The script and its position are set before the hook goes in, so the hook cannot run on an
    // earlier script.
    explicit AcceptFaults(std::vector<int> errors) {
        script() = std::move(errors);
        next() = 0;
        plSetAcceptHook(&AcceptFaults::hook);
    }
    ~AcceptFaults() { plSetAcceptHook(nullptr); }

private:
    // Static because the hook is a plain function without an object to reach. All instances share
    // the script and the position, so only one may exist at a time.
    static std::vector<int>& script() {
        static std::vector<int> errors;
        return errors;
    }
    static size_t& next() {
        static size_t at = 0;
        return at;
    }
    static bool hook(int& error) {
        // With the script used up, false lets the real accept run.
        if (next() >= script().size()) return false;
        error = script()[next()++];
        return true;
    }
};

// Out of descriptors or memory, accept fails until one is free again. The accept loop
// must wait between failures (10 ms doubling; a failure that belongs to one vanished
// connection waits not at all) and log the run once, not spin and flood the log.
TEST(XoCommBridge, AcceptFailuresBackOff) {
    ModeGuard mode(false);
    xotest::ReportCapture capture;
    Listener listener;
    // Connected before the faults are installed, this client waits in the backlog through all
    // scripted failures and is what the last accept returns.
    XoStreamSocketPtr client = connectFrom(nullptr, "127.0.0.1", listener.port);
    ASSERT_TRUE(client);

    // ECONNABORTED neither waits nor resets the run: the wait stays at 20 ms, and the next failure
    // doubles it to 40.
    struct Step {
        int error;
        uint32_t backoffMs; // the wait that this failure makes
    } steps[] = {{EMFILE, 10}, {EMFILE, 20},  {ECONNABORTED, 0},
                 {ENFILE, 40}, {ENOBUFS, 80}, {ENOMEM, 160}};
    std::vector<int> errors;
    for (const Step& s : steps)
        errors.push_back(s.error);
    AcceptFaults faults(errors);
    uint32_t backoff = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.error);
        bool refused = false;
        auto before = std::chrono::steady_clock::now();
        XoStreamSocketPtr accepted =
            listener.bridge.accept({}, {}, XoString(u"DA"), nullptr, false, &refused);
        auto waited = std::chrono::steady_clock::now() - before;
        EXPECT_FALSE(accepted);
        EXPECT_TRUE(refused);
        // Keeps the last real wait, since getBackoffMs goes on reporting 20 after the step that
        // does not wait.
        if (s.backoffMs) backoff = s.backoffMs;
        EXPECT_EQ(listener.bridge.getBackoffMs(), backoff);
        // Only a lower bound is checked, as a loaded machine may sleep longer.
        EXPECT_GE(waited, std::chrono::milliseconds(s.backoffMs));
    }
    // The next accept succeeds: the wait starts again from the beginning.
    bool refused = true;
    XoStreamSocketPtr accepted =
        listener.bridge.accept({}, {}, XoString(u"DA"), nullptr, false, &refused);
    EXPECT_TRUE(accepted);
    EXPECT_FALSE(refused);
    EXPECT_EQ(listener.bridge.getBackoffMs(), 0u);
    EXPECT_EQ(capture.count(kAcceptFailed), 1);
    // Error 24 is EMFILE on Linux, the first step, so the single log line belongs to the start of
    // the run.
    EXPECT_EQ(capture.count(kAcceptFailed, "error 24"), 1);
    EXPECT_EQ(capture.count(kAcceptRecovered), 1);
    // The recovery message carries the length of the run, with the failure that did not wait
    // counted among the six.
    EXPECT_EQ(capture.count(kAcceptRecovered, "6"), 1);
}
