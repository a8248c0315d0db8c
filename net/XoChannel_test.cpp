#include "net/XoChannel.h"

#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"
#include "net/XoEngineTestSupport_test.h"

#include <gtest/gtest.h>

using namespace enginetest;

namespace {

constexpr uint32_t kAssertId = zym::msg::kInternalCheckFailed;

// A transport that records what reaches it.
class RecordingTransport : public XoTransport {
public:
    explicit RecordingTransport(const XoString& n) : name(utf8(n)) {}

    void attach(int32_t id) override { attachedTo = id; }
    bool onClose() override { return true; }
    bool detach() override { return true; }
    bool onReadReady() override { return true; }
    void onData(XoBuffer& buffer, int32_t length) override {
        data.append(reinterpret_cast<const char*>(buffer.readPtr()), length);
    }
    bool onWriteReady() override { return true; }
    void onWritten(int32_t) override {}
    bool writeGather(XoGatherBuffer&) override { return false; }
    bool writeBuffer(XoBuffer&) override { return false; }
    bool handleOption(int32_t) override { return false; }

    std::string name;
    int32_t attachedTo = 0;
    std::string data;
};

XoBuffer bytes(const std::string& text) {
    XoBuffer b(static_cast<uint32_t>(text.size() + 1), nullptr);
    b.append(text.data(), static_cast<uint32_t>(text.size()));
    return b;
}

TEST(NullTransport, AnswersOfThePlaceholder) {
    XoChannel channel(-7, nullptr, 0);
    XoTransportPtr t = channel.getTransport();
    EXPECT_TRUE(t->isPlaceholder());
    EXPECT_FALSE(t->isRtmpTransport());
    EXPECT_FALSE(t->queryOption());
    EXPECT_FALSE(t->isLargeBufferConnection());
    EXPECT_FALSE(t->isConnected());
    EXPECT_FALSE(t->disconnect());
    EXPECT_FALSE(t->handleOption(1));
    for (int32_t v : {0, 1, -1, 1000})
        EXPECT_EQ(-1, t->queryValue(v));
    EXPECT_TRUE(t->allowIdleClose());

    XoNullTransportPtr placeholder(static_cast<XoNullTransport*>(t.get()));
    t->attach(99); // the placeholder keeps its own id
    EXPECT_EQ(-7, placeholder->getConnectionId());
    EXPECT_TRUE(t->onClose());
    EXPECT_EQ(0, placeholder->getConnectionId());
    EXPECT_EQ(t->getRefCount(), 3); // the channel's, t and placeholder
    XoTransportPtr general(placeholder);
    EXPECT_EQ(general, t);
}

TEST(NullTransport, ImpossibleEventsAreReported) {
    xotest::ReportCapture capture;
    XoChannel channel(1, nullptr, 0);
    XoTransportPtr t = channel.getTransport();
    XoBuffer b = bytes("x");
    t->onData(b, 1);
    EXPECT_FALSE(t->onWriteReady());
    EXPECT_EQ(2, capture.count(kAssertId));
}

TEST(NullTransport, PassesReadsAndWritesToTheEngine) {
    xotest::ReportCapture capture;
    ProbeEngine engine;
    engine.readReady = [](Probe&) { return true; };
    engine.init(1, 1, 0, 4, 1, -1);
    int peer = -1;
    int32_t id = engine.addPair(peer);
    XoChannel channel(id, &engine, 0);
    XoTransportPtr t = channel.getTransport();
    XoBuffer b = bytes("ping");
    EXPECT_TRUE(t->writeBuffer(b));
    char got[4];
    ASSERT_TRUE(readAll(peer, got, 4));
    EXPECT_TRUE(t->onReadReady());
    ASSERT_TRUE(writeAll(peer, "!", 1));
    EXPECT_TRUE(xotest::eventually([&] { return engine.expectProbe(id).bytes.load() == 1; }));
    engine.term();
    ::close(peer);
}

TEST(Channel, SetTransportKeepsReferencesRight) {
    XoChannel channel(3, nullptr, 1);
    EXPECT_EQ(1, channel.getLargeConnection());
    XoTransportPtr current = channel.getTransport();
    int32_t before = current->getRefCount();
    channel.setTransport(current); // its own transport again
    EXPECT_EQ(before, current->getRefCount());
    EXPECT_TRUE(channel.getTransport() == current);

    XoTransportPtr old = channel.getTransport();
    channel.setTransport(XoTransportPtr(new RecordingTransport(XoString(u"T"))));
    current = nullptr;
    EXPECT_EQ(1, old->getRefCount()); // only the caller's copy keeps the placeholder
    EXPECT_FALSE(channel.getTransport()->isPlaceholder());
}

TEST(Channel, FirstByteChoosesTheTransport) {
    struct Case {
        uint8_t first;
        XoListenerKind kind;
        const char* expected; // null: none
    } cases[] = {
        {0, XoListenerKind::kAdmin, "RTMPTransport"},
        {3, XoListenerKind::kAdmin, "RTMPTransport"},
        {6, XoListenerKind::kAdmin, "RTMPTransport"},
        {8, XoListenerKind::kAdmin, "RTMPTransport"},
        {128, XoListenerKind::kAdmin, "RTMPTransport"},
        {255, XoListenerKind::kAdmin, "RTMPTransport"},
        {4, XoListenerKind::kAdmin, "HTTPTransport"},
        {7, XoListenerKind::kAdmin, "HTTPTransport"},
        {'G', XoListenerKind::kAdmin, "HTTPTransport"},
        {127, XoListenerKind::kAdmin, "HTTPTransport"},
        {3, XoListenerKind::kIpc, "RTMPTransport"},
        {6, XoListenerKind::kIpc, nullptr},
        {'P', XoListenerKind::kIpc, nullptr},
        {200, XoListenerKind::kIpc, nullptr},
    };
    for (const Case& c : cases) {
        const char16_t* name = xoTransportForFirstByte(c.first, c.kind);
        if (!c.expected)
            EXPECT_EQ(nullptr, name) << int(c.first);
        else
            EXPECT_EQ(c.expected, utf8(XoString(name))) << int(c.first);
    }
}

class Delivery : public ::testing::Test {
protected:
    void SetUp() override {
        engine.transport = [this](const XoString& name) {
            made = new RecordingTransport(name);
            return XoTransportPtr(made);
        };
    }

    xotest::ReportCapture capture;
    ProbeEngine engine;
    RecordingTransport* made = nullptr;
};

TEST_F(Delivery, FirstDataInstallsAndAttachesTheChosenTransport) {
    XoChannelPtr owner(new XoChannel(-42, &engine, 0));
    XoChannel& channel = *owner;
    XoBuffer first = bytes("GET / HTTP/1.1\r\n");
    channel.deliver(engine, first, static_cast<int32_t>(first.size()), XoListenerKind::kAdmin);
    ASSERT_NE(nullptr, made);
    EXPECT_EQ("HTTPTransport", made->name);
    EXPECT_EQ(-42, made->attachedTo);
    EXPECT_EQ("GET / HTTP/1.1\r\n", made->data);
    EXPECT_TRUE(channel.getTransport().get() == made);

    RecordingTransport* chosen = made;
    XoBuffer more = bytes("\x03more");
    channel.deliver(engine, more, 5, XoListenerKind::kAdmin);
    EXPECT_EQ(chosen, made); // chosen once
    EXPECT_EQ(21u, chosen->data.size());
}

TEST_F(Delivery, NothingChosenWithoutBytesOrWithoutAFit) {
    XoChannelPtr owner(new XoChannel(5, &engine, 0));
    XoChannel& channel = *owner;
    XoBuffer none = bytes("");
    channel.deliver(engine, none, 0, XoListenerKind::kAdmin);
    EXPECT_EQ(nullptr, made);
    EXPECT_TRUE(channel.getTransport()->isPlaceholder());
    EXPECT_EQ(0, capture.count(kAssertId));

    XoBuffer http = bytes("POST");
    channel.deliver(engine, http, 4, XoListenerKind::kIpc);
    EXPECT_EQ(nullptr, made);
    EXPECT_TRUE(channel.getTransport()->isPlaceholder());
    EXPECT_EQ(1, capture.count(kAssertId)); // the placeholder was handed the bytes

    XoBuffer rtmp = bytes("\x03");
    channel.deliver(engine, rtmp, 1, XoListenerKind::kIpc);
    ASSERT_NE(nullptr, made);
    EXPECT_EQ("RTMPTransport", made->name);
}

} // namespace
