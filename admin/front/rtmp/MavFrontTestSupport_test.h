#pragma once
// Helpers of the administration front-end tests: an administration adaptor on a loopback
// port over a configuration tree, and a blocking RTMP client.

#include "admin/channel/MavAdminClient.h"
#include "admin/dispatch/MavAdminAdaptor.h"
#include "admin/dispatch/MavDispatchTestSupport_test.h"
#include "admin/front/rtmp/MavClientSession.h"
#include "admin/root/MavConfTestSupport_test.h"
#include "admin/root/MavTestSupport_test.h"
#include "core/XoAmfValue.h"
#include "core/XoCommand.h"
#include "core/XoDataArray.h"
#include "core/XoMutexGuard.h"
#include "net/XoChunkInStream.h"
#include "net/XoEngineTestSupport_test.h"
#include "net/XoProtocolAdaptor.h"
#include "net/XoRtmpTestSupport_test.h"
#include "net/XoSocketAddress.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fronttest {

// How long a test waits for the answer to a login: a login checks a password on the
// service's login threads, which a loaded machine under a sanitizer may keep waiting.
inline constexpr int kLoginReplyMs = 20000;

// A blocking RTMP client of the administration port: plain handshake, AMF0 commands on
// chunk stream 3, replies read through an input stream.
class AdminClient {
public:
    // From another local address when from names one.
    explicit AdminClient(int port, const char* from = nullptr) {
        fd = enginetest::connectLoopback(port, from);
        // The input side reads the server's S0 S1 S2 as it would read C0 C1 C2.
        input.getChunkInput().setEventCallback(&AdminClient::onEvent, this);
    }
    ~AdminClient() {
        if (fd >= 0) ::close(fd);
    }
    AdminClient(const AdminClient&) = delete;
    AdminClient& operator=(const AdminClient&) = delete;

    bool handshake() {
        if (fd < 0) return false;
        rtmptest::Bytes c0c1(1537, 0);
        c0c1[0] = 3;
        for (size_t i = 9; i < c0c1.size(); ++i)
            c0c1[i] = static_cast<uint8_t>(i * 31 + 7);
        if (!sendAll(c0c1)) return false;
        rtmptest::Bytes s(3073);
        if (!recvAll(s.data(), s.size())) return false;
        feed(s.data(), s.size());
        // C2 echoes S1.
        rtmptest::Bytes c2(s.begin() + 1, s.begin() + 1537);
        return sendAll(c2);
    }

    // The chunks of one message (one chunk stream, timestamp 0, stream 0).
    static rtmptest::Bytes messageBytes(uint8_t type, const rtmptest::Bytes& payload,
                                        uint32_t chunkStream = 3) {
        rtmptest::ChunkWriter w;
        w.message(chunkStream, 0, type, 0, payload);
        return w.bytes;
    }
    static rtmptest::Bytes commandBytes(XoCommand& command) {
        XoMessagePtr m = command.toMessage();
        return messageBytes(m->getType(), rtmptest::Bytes(m->getPayloadData(),
                                                          m->getPayloadData() + m->getLength()));
    }
    // A call: name, transaction id, command object (null when absent) and arguments.
    static rtmptest::Bytes callBytes(const char* name, double transaction,
                                     const std::vector<XoAmfValue>& args,
                                     XoDataArray* object = nullptr) {
        XoCommand c;
        c.setName(name);
        c.setTransactionId(XoAmfValue(transaction));
        XoAmfValue o;
        if (object)
            o = XoAmfValue(object, XoAmfValue::kObject);
        else
            o.setNull();
        c.setCommandObject(o);
        for (const XoAmfValue& a : args)
            c.addArg(a);
        return commandBytes(c);
    }
    // An acknowledgement (type 3) of a count of bytes received.
    static rtmptest::Bytes ackBytes(uint32_t received) {
        return messageBytes(3,
                            {uint8_t(received >> 24), uint8_t(received >> 16),
                             uint8_t(received >> 8), uint8_t(received)},
                            2);
    }
    bool sendMessage(uint8_t type, const rtmptest::Bytes& payload, uint32_t chunkStream = 3) {
        return sendAll(messageBytes(type, payload, chunkStream));
    }
    bool sendCommand(XoCommand& command) { return sendAll(commandBytes(command)); }
    bool call(const char* name, double transaction, const std::vector<XoAmfValue>& args,
              XoDataArray* object = nullptr) {
        if (std::string_view(name) == "connect") awaitingLogin = true;
        return sendAll(callBytes(name, transaction, args, object));
    }
    bool connect(const char* userName, const char* password,
                 const char* tcUrl = "rtmp://127.0.0.1/admin", int objectEncoding = -1) {
        auto* object = new XoDataArray(4);
        object->append("app", XoAmfValue("admin"));
        object->append("tcUrl", XoAmfValue(tcUrl));
        if (objectEncoding >= 0) object->append("objectEncoding", XoAmfValue(objectEncoding));
        return call("connect", 1, {XoAmfValue(userName), XoAmfValue(password)}, object);
    }

    // The next message, or null when none came in time or the connection ended.
    XoMessagePtr next(int timeoutMs = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (!ready.empty()) {
                XoMessagePtr m = ready.front();
                ready.erase(ready.begin());
                return m;
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0 || closed) return XoMessagePtr(nullptr);
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) continue;
            uint8_t buffer[65536];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed = true;
                continue;
            }
            feed(buffer, static_cast<size_t>(n));
            receivedBytes += static_cast<uint32_t>(n);
            if (ackEvery && receivedBytes - ackedBytes >= ackEvery) acknowledge();
        }
    }
    // The next command message, decoded; false when none came. The answer to a connect
    // is waited for at least kLoginReplyMs.
    bool nextCommand(std::unique_ptr<XoCommand>& out, int timeoutMs = 5000) {
        if (awaitingLogin) timeoutMs = std::max(timeoutMs, kLoginReplyMs);
        for (;;) {
            XoMessagePtr m = next(timeoutMs);
            if (!m) return false;
            if (m->getType() == 20 || m->getType() == 17) {
                out = std::make_unique<XoCommand>(zym::SingleMessagePtr(m), false);
                awaitingLogin = false;
                return true;
            }
        }
    }
    // True when the server closed the connection within the time.
    bool waitClosed(int timeoutMs = 5000) {
        while (next(timeoutMs)) {
        }
        return closed;
    }
    bool isClosed() const { return closed; }
    // User control messages received (they come as events, not messages).
    std::vector<rtmptest::Bytes> userControl;
    // Waits for a user control message.
    bool nextUserControl(rtmptest::Bytes& out, int timeoutMs = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (userControl.empty() && !closed && std::chrono::steady_clock::now() < deadline) {
            if (XoMessagePtr m = next(100)) ready.insert(ready.begin(), m);
            if (!ready.empty()) break;
        }
        if (userControl.empty()) return false;
        out = userControl.front();
        userControl.erase(userControl.begin());
        return true;
    }
    int socket() const { return fd; }
    // Acknowledges what was received (RTMP type 3) after every that many bytes, as real
    // clients do; without acknowledgements the server's window stops its output.
    void setAutoAck(uint32_t every) { ackEvery = every; }
    bool acknowledge() {
        ackedBytes = receivedBytes;
        return sendAll(ackBytes(receivedBytes));
    }

    bool sendAll(const rtmptest::Bytes& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

private:
    static bool onEvent(void* user, int event, intptr_t a, intptr_t) {
        if (event == kChunkEventUserControl && a) {
            auto* m = reinterpret_cast<XoMessage*>(a);
            static_cast<AdminClient*>(user)->userControl.emplace_back(
                m->getPayloadData(), m->getPayloadData() + m->getLength());
        }
        return false;
    }
    bool recvAll(uint8_t* p, size_t n) {
        size_t got = 0;
        while (got < n) {
            pollfd pf{fd, POLLIN, 0};
            if (::poll(&pf, 1, 5000) <= 0) return false;
            ssize_t r = ::recv(fd, p + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    void feed(const uint8_t* bytes, size_t n) {
        input.setBuffer(bytes, static_cast<uint32_t>(n));
        bool more = false, broken = false;
        while (input.readMessage(more, broken))
            ready.push_back(input.takeMessage());
        if (broken) closed = true;
    }

    int fd = -1;
    bool closed = false;
    bool awaitingLogin = false; // a connect was sent and nothing answered it yet
    uint32_t receivedBytes = 0;
    uint32_t ackedBytes = 0;
    uint32_t ackEvery = 0;
    XoInputStream input;
    std::vector<XoMessagePtr> ready;
};

// An administration adaptor on a loopback port over a configuration tree.
class FrontFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::make_unique<mavtest::TestRoot>(
            "<Server><ResourceLimits><Protocol><RTMP><Admin><CmdHandler>"
            "<CmdIdleTime>-1</CmdIdleTime><MinCmdThreads>2</MinCmdThreads>"
            "<MaxCmdThreads>4</MaxCmdThreads>"
            "</CmdHandler></Admin></RTMP></Protocol></ResourceLimits></Server>");
        MavClientTransport::installFrontEnd();
        adaptor = std::make_unique<MavAdminAdaptor>();
        adaptor->setServerConfigPath(conf.serverXml());
        XoSocketAddress address(XoString(u"127.0.0.1"), XoSocketAddress::kNumeric, 0);
        auto* listener = new XoListenerInfo(XoString(u"127.0.0.1"), 0, address, false);
        XoString error;
        ASSERT_TRUE(listener->getBridge()->createListener(address, error, -1, -1, 0, 0, 64));
        port = listener->getBridge()->getListenAddress().getPort();
        adaptor->addListener(listener);
        ASSERT_TRUE(adaptor->start());
    }
    void TearDown() override {
        if (adaptor) adaptor->stop();
        adaptor.reset();
        root.reset();
    }

    // A client that has logged in; null on failure (the test has failed then).
    std::unique_ptr<AdminClient> loggedIn(const char* userName, const char* password,
                                          const char* tcUrl = "rtmp://127.0.0.1/admin") {
        auto client = std::make_unique<AdminClient>(port);
        std::unique_ptr<XoCommand> reply;
        if (!client->handshake() || !client->connect(userName, password, tcUrl) ||
            !client->nextCommand(reply) ||
            member(*reply, "code") != "NetConnection.Connect.Success") {
            ADD_FAILURE() << "login of " << userName << " failed";
            return nullptr;
        }
        return client;
    }

    ConfTree conf;
    std::unique_ptr<mavtest::TestRoot> root;
    std::unique_ptr<MavAdminAdaptor> adaptor;
    int port = 0;
};

} // namespace fronttest
