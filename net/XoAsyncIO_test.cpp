#include "net/XoAsyncIO.h"

#include "core/XoException.h"
#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"
#include "net/XoEngineTestSupport_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace enginetest;
using xotest::eventually;

namespace {

class ReadSettingsGuard {
public:
    ReadSettingsGuard(uint32_t size, uint32_t threshold)
        : savedSize(xoReadBufferSize()), savedThreshold(xoReadBufferThreshold()) {
        xoSetReadBufferSize(size);
        xoSetReadBufferThreshold(threshold);
    }
    ~ReadSettingsGuard() {
        xoSetReadBufferSize(savedSize);
        xoSetReadBufferThreshold(savedThreshold);
    }

private:
    uint32_t savedSize;
    uint32_t savedThreshold;
};

TEST(ReadSize, DoublesWhileReadsFillTheThreshold) {
    struct Case {
        uint32_t bufferSize, threshold, readSize, bytes, expected;
    } cases[] = {
        {4096, 70, 4096, 3000, 4096},  // 4096 is the limit: never grows
        {65536, 70, 4096, 3000, 8192}, // 3000 >= 2867
        {65536, 70, 4096, 2867, 8192}, {65536, 70, 4096, 2866, 4096},
        {65536, 0, 4096, 1, 8192},    // threshold 0: every read doubles
        {65536, 0, 65536, 1, 65536},  // ... until the limit
        {6000, 70, 4096, 4096, 8192}, // stops at the first size not below the limit
        {6000, 70, 8192, 8192, 8192},
    };
    for (const Case& c : cases) {
        ReadSettingsGuard g(c.bufferSize, c.threshold);
        EXPECT_EQ(c.expected, xoNextReadSize(c.readSize, c.bytes))
            << c.bufferSize << " " << c.threshold << " " << c.readSize << " " << c.bytes;
    }
}

TEST(ReadSize, SettingsAreClamped) {
    ReadSettingsGuard g(1, 1000);
    EXPECT_EQ(128u, xoReadBufferSize());
    EXPECT_EQ(100u, xoReadBufferThreshold());
    xoSetReadBufferSize(1 << 20);
    EXPECT_EQ(65536u, xoReadBufferSize());
}

class EngineTest : public ::testing::Test {
protected:
    void start(uint32_t io = 2, uint32_t maxIo = 4) { engine.init(io, maxIo, 0, 16, 4, -1); }
    void TearDown() override {
        engine.term();
        for (int p : peers)
            ::close(p);
    }
    int32_t add() {
        int peer = -1;
        int32_t id = engine.addPair(peer);
        if (peer >= 0) peers.push_back(peer);
        lastPeer = peer;
        return id;
    }

    xotest::ReportCapture capture;
    xotest::Gate release; // outlives the workers, which TearDown ends
    ProbeEngine engine;
    std::vector<int> peers;
    int lastPeer = -1;
};

TEST_F(EngineTest, ReadSizeGrowsOnALiveConnection) {
    ReadSettingsGuard g(65536, 70);
    start();
    int32_t id = add();
    std::string bytes(3000, 'r');
    ASSERT_TRUE(writeAll(lastPeer, bytes.data(), bytes.size()));
    ASSERT_TRUE(eventually([&] { return engine.expectProbe(id).bytes.load() == 3000; }));
    XoIOHandlePtr h = engine.getPool()->find(id);
    ASSERT_TRUE(h);
    EXPECT_TRUE(eventually([&] { return h->getReadSize() == 8192; }));
}

TEST_F(EngineTest, ZeroByteReadClosesWithOneOnClose) {
    start();
    int32_t id = add();
    ::shutdown(lastPeer, SHUT_WR);
    ASSERT_TRUE(eventually([&] { return engine.closes.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, engine.expectProbe(id).closes.load());
    EXPECT_FALSE(engine.getPool()->find(id));
    EXPECT_EQ(1, engine.getStats().opened.load());
    EXPECT_EQ(1, engine.getStats().closed.load());
}

TEST_F(EngineTest, CloseWithReadOutstandingCompletesThroughTheAbortedRead) {
    start();
    int32_t id = add();
    EXPECT_FALSE(engine.close(id, false));
    ASSERT_TRUE(eventually([&] { return engine.closes.load() == 1; }));
    EXPECT_FALSE(engine.close(id, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, engine.expectProbe(id).closes.load());
}

TEST_F(EngineTest, CloseTwiceWithoutPendingIo) {
    engine.readReady = [](Probe&) { return true; };
    start();
    int32_t id = add();
    EXPECT_TRUE(engine.close(id, true));
    EXPECT_FALSE(engine.close(id, true));
    ASSERT_TRUE(eventually([&] { return engine.closes.load() == 1; }));
    // The peer sees the end of the stream.
    char c;
    EXPECT_EQ(0, ::recv(lastPeer, &c, 1, 0));
}

TEST_F(EngineTest, AReadThatCannotBeIssuedEndsTheConnectionOnce) {
    engine.readReady = [](Probe&) { return true; };
    start();
    int32_t id = add();
    engine.getConnection(id)->closeSocket(); // as a racing close leaves it
    EXPECT_FALSE(engine.startRead(id));
    ASSERT_TRUE(eventually([&] { return engine.closes.load() == 1; }));
    EXPECT_FALSE(engine.getPool()->find(id));
}

TEST_F(EngineTest, RefusedFirstReadClosesOnTheRegisteringThread) {
    engine.readReady = [](Probe&) { return false; };
    std::thread::id closedOn;
    engine.closed = [&](Probe&) { closedOn = std::this_thread::get_id(); };
    start();
    int32_t id = add();
    EXPECT_EQ(1, engine.closes.load());
    EXPECT_EQ(std::this_thread::get_id(), closedOn);
    EXPECT_FALSE(engine.getPool()->find(id));
}

TEST_F(EngineTest, UnregisteredIdsAnswerNothing) {
    start();
    XoBuffer buffer(64, nullptr);
    XoGatherBuffer gather(16, nullptr);
    XoSocketAddress to;
    XoString text(u"x");
    for (int32_t id : {12345, -1, static_cast<int32_t>(0x80010000)}) {
        EXPECT_FALSE(engine.startRead(id));
        EXPECT_EQ(0, engine.readAvailable(id, buffer));
        EXPECT_FALSE(engine.writeBufferAsync(id, buffer));
        EXPECT_FALSE(engine.writeGatherAsync(id, gather));
        EXPECT_EQ(0, engine.writeBufferSync(id, buffer, 0));
        EXPECT_EQ(0, engine.writeGatherSync(id, gather));
        EXPECT_EQ(0, engine.send(id, "ab", 2, 0));
        EXPECT_FALSE(engine.close(id, true));
        EXPECT_FALSE(engine.isLargeConnection(id));
        engine.getPeerText(text, id);
        EXPECT_TRUE(text.isEmpty());
        EXPECT_EQ(nullptr, engine.getPeerAddress(id));
        EXPECT_EQ(0, engine.getListenerPort(id));
        EXPECT_EQ(0, engine.getCreationTime(id));
        EXPECT_EQ(0, engine.getLastReadTime(id));
        EXPECT_EQ(0, engine.getLastWriteTime(id));
        EXPECT_EQ(0, engine.getLastActivityTime(id));
        EXPECT_FALSE(engine.exportSocket(id, 1, buffer));
        EXPECT_EQ(nullptr, engine.getConnection(id));
    }
}

TEST(EngineInit, ThreadCounts) {
    struct Case {
        uint32_t io, maxIo, cr, expectedIo, expectedMax;
    } cases[] = {{0, 0, 0, 10, 10}, {8, 5, 0, 8, 8}, {2, 4, 3, 2, 4}};
    xotest::ReportCapture capture;
    for (const Case& c : cases) {
        ProbeEngine engine;
        EXPECT_EQ(0, engine.init(c.io, c.maxIo, c.cr, 0, 1, -1));
        EXPECT_EQ(c.expectedIo, engine.getIoThreads());
        EXPECT_EQ(c.expectedMax, engine.getMaxIoThreads());
        EXPECT_EQ(0u, engine.getCrThreads());
        EXPECT_TRUE(eventually([&] {
            return engine.getStats().threads.load() == static_cast<int32_t>(c.expectedIo);
        }));
        engine.term();
        EXPECT_EQ(0, engine.getStats().threads.load());
    }
}

TEST_F(EngineTest, OnlyACompletionWithDataAddsAWorker) {
    engine.data = [&](Probe&, XoBuffer&, int32_t) { release.wait(); };
    start(1, 3);
    add();
    ::shutdown(lastPeer, SHUT_WR); // a completion without bytes: no new worker
    ASSERT_TRUE(eventually([&] { return engine.closes.load() == 1; }));
    EXPECT_EQ(1, engine.getStats().threads.load());

    add();
    ASSERT_TRUE(writeAll(lastPeer, "x", 1));
    EXPECT_TRUE(eventually([&] { return engine.getStats().threads.load() == 2; }));
    release.open();
}

TEST_F(EngineTest, WritesCompleteOnceWithAllTheirBytes) {
    engine.readReady = [](Probe&) { return true; };
    start();
    int32_t id = add();
    const uint32_t size = 3 << 20;
    XoBuffer buffer(size, nullptr);
    for (uint32_t i = 0; i < size; ++i)
        buffer.getData()[i] = static_cast<uint8_t>(i % 251);
    buffer.commit(size);

    XoGatherBuffer gather(64, nullptr);
    static const char tail[] = "-tail-";
    gather.append(tail, 6, nullptr, XoGatherBuffer::kCopy);
    gather.append(tail, 6, nullptr, XoGatherBuffer::kCopy);

    std::vector<uint8_t> got(size + 12);
    std::thread reader([&] { readAll(lastPeer, got.data(), got.size()); });
    ASSERT_TRUE(engine.writeBufferAsync(id, buffer));
    ASSERT_TRUE(eventually([&] { return engine.writtenCalls.load() == 1; }));
    ASSERT_TRUE(engine.writeGatherAsync(id, gather));
    reader.join();
    ASSERT_TRUE(eventually([&] { return engine.writtenCalls.load() == 2; }));
    EXPECT_EQ(uint64_t(size) + 12, engine.written.load());
    EXPECT_EQ(0, std::memcmp(got.data(), buffer.readPtr(), size));
    EXPECT_EQ(0, std::memcmp(got.data() + size, "-tail--tail-", 12));
}

TEST_F(EngineTest, BlockingOperations) {
    engine.readReady = [](Probe&) { return true; };
    start();
    int32_t id = add();
    EXPECT_EQ(3, engine.send(id, "abc", 3, 0));
    char got[3];
    ASSERT_TRUE(readAll(lastPeer, got, 3));
    EXPECT_EQ(0, std::memcmp(got, "abc", 3));

    ASSERT_TRUE(writeAll(lastPeer, "xyz", 3));
    XoBuffer in(16, nullptr);
    EXPECT_EQ(3, engine.readAvailable(id, in));
    EXPECT_EQ(0, std::memcmp(in.readPtr(), "xyz", 3));

    XoBuffer out(8, nullptr);
    out.append("12345", 5);
    EXPECT_EQ(5, engine.writeBufferSync(id, out, 0));
    EXPECT_EQ(0u, out.size());
    char five[5];
    ASSERT_TRUE(readAll(lastPeer, five, 5));
    EXPECT_GE(engine.getStats().writes, 2);
}

TEST_F(EngineTest, ACallbackThatThrowsDropsOnlyItsConnection) {
    int32_t bad = 0;
    engine.data = [&](Probe& p, XoBuffer&, int32_t) {
        if (p.id == bad) throw XoBreakConnection(zym::msg::kConnectionDropped);
    };
    start(2, 2);
    bad = add();
    int badPeer = lastPeer;
    int32_t good = add();
    ASSERT_TRUE(writeAll(badPeer, "?", 1));
    ASSERT_TRUE(eventually([&] { return engine.expectProbe(bad).closes.load() == 1; }));
    ASSERT_TRUE(writeAll(lastPeer, "ok", 2));
    EXPECT_TRUE(eventually([&] { return engine.expectProbe(good).bytes.load() == 2; }));
    EXPECT_EQ(2, engine.getStats().threads.load());
    EXPECT_EQ(0, engine.expectProbe(good).closes.load());
}

// Records when and where write completions arrive.
class WriteOrderEngine : public ProbeEngine {
public:
    void onWritten(XoObjectPtr& context, int32_t bytes) override {
        if (inData.load()) ++reentered;
        {
            std::lock_guard<std::mutex> g(orderLock);
            order.push_back("written:" + std::to_string(bytes));
            writtenOn = std::this_thread::get_id();
        }
        ProbeEngine::onWritten(context, bytes);
    }
    void onClose(XoObjectPtr& context) override {
        {
            std::lock_guard<std::mutex> g(orderLock);
            order.push_back("close");
        }
        ProbeEngine::onClose(context);
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> g(orderLock);
        return order;
    }

    std::atomic<bool> inData{false};
    std::atomic<int> reentered{0};
    std::mutex orderLock;
    std::vector<std::string> order;
    std::thread::id dataOn;
    std::thread::id writtenOn;
};

// Socket pairs registered with an engine of the test's kind.
template <class Engine> class PairFixture : public ::testing::Test {
protected:
    void TearDown() override {
        engine.term();
        for (int p : peers)
            ::close(p);
    }
    int32_t add() {
        int peer = -1;
        int32_t id = engine.addPair(peer);
        if (peer >= 0) peers.push_back(peer);
        lastPeer = peer;
        return id;
    }

    xotest::ReportCapture capture;
    Engine engine;
    std::vector<int> peers;
    int lastPeer = -1;
};

class InlineEngineTest : public PairFixture<WriteOrderEngine> {};

// A write issued inside onData that the socket takes at once completes after onData has
// returned, on the same worker, before the next read is issued (so before the next data,
// which another worker may see); the echo keeps its order.
TEST_F(InlineEngineTest, AWriteFromOnDataCompletesAfterTheCallbackInOrder) {
    engine.data = [&](Probe& p, XoBuffer& buffer, int32_t length) {
        engine.inData = true;
        engine.dataOn = std::this_thread::get_id();
        {
            std::lock_guard<std::mutex> g(engine.orderLock);
            engine.order.push_back("data:" + std::to_string(length));
        }
        XoBuffer echo(buffer);
        EXPECT_TRUE(engine.writeBufferAsync(p.id, echo));
        engine.inData = false;
    };
    engine.init(2, 2, 0, 16, 4, -1);
    add();
    std::string sent;
    std::string got;
    for (int i = 0; i < 50; ++i) {
        std::string message = "message-" + std::to_string(i);
        ASSERT_TRUE(writeAll(lastPeer, message.data(), message.size()));
        sent += message;
        std::string chunk(message.size(), '\0');
        ASSERT_TRUE(readAll(lastPeer, chunk.data(), chunk.size()));
        got += chunk;
    }
    EXPECT_EQ(sent, got);
    EXPECT_EQ(0, engine.reentered.load());
    ASSERT_TRUE(eventually([&] { return engine.written.load() == sent.size(); }));
    EXPECT_EQ(engine.dataOn, engine.writtenOn);
    // Every data delivery is followed by its write completion before the next delivery.
    std::vector<std::string> order = engine.events();
    ASSERT_EQ(100u, order.size());
    for (size_t i = 0; i + 1 < order.size(); i += 2) {
        EXPECT_EQ(0u, order[i].rfind("data:", 0)) << i;
        EXPECT_EQ("written:" + order[i].substr(5), order[i + 1]) << i;
    }
}

// A close inside onData, with the read being delivered and the write completed at once but
// not delivered yet, ends the connection once, after the write's completion.
TEST_F(InlineEngineTest, CloseWithTheInlineWriteStillToBeDelivered) {
    std::atomic<int> closeAnswer{-1};
    engine.data = [&](Probe& p, XoBuffer& buffer, int32_t) {
        XoBuffer echo(buffer);
        EXPECT_TRUE(engine.writeBufferAsync(p.id, echo));
        closeAnswer = engine.close(p.id, true) ? 1 : 0;
        EXPECT_FALSE(engine.writeBufferAsync(p.id, echo)); // closing: refused
        EXPECT_FALSE(engine.startRead(p.id));
    };
    engine.init(2, 2, 0, 16, 4, -1);
    int32_t id = add();
    ASSERT_TRUE(writeAll(lastPeer, "bye", 3));
    ASSERT_TRUE(eventually([&] { return engine.closes.load() == 1; }));
    EXPECT_EQ(0, closeAnswer.load()); // I/O was pending: the completions finish the close
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, engine.expectProbe(id).closes.load());
    std::vector<std::string> order = engine.events();
    ASSERT_EQ(2u, order.size());
    EXPECT_EQ("written:3", order[0]);
    EXPECT_EQ("close", order[1]);
    char got[3];
    ASSERT_TRUE(readAll(lastPeer, got, 3));
    EXPECT_EQ(0, std::memcmp(got, "bye", 3));
    EXPECT_FALSE(engine.getPool()->find(id));
}

// A transport that starts its next request inside a callback and then answers false from
// the ready callback, as one that writes again in onWritten and ends the connection in
// onWriteReady does: the connection ends, but only after that request has completed.
class ReissueEngine : public WriteOrderEngine {
public:
    void onWritten(XoObjectPtr& context, int32_t bytes) override {
        WriteOrderEngine::onWritten(context, bytes);
        if (rewrites.fetch_sub(1) > 0) {
            XoBuffer again(16, nullptr);
            again.append("second", 6);
            if (writeBufferAsync(probeOf(context)->id, again)) ++issued;
        }
    }
    bool onWriteReady(XoObjectPtr&) override { return false; }

    std::atomic<int> rewrites{1};
    std::atomic<int> issued{0};
};

class ReissueTest : public PairFixture<ReissueEngine> {
protected:
    // No internal check failed (a completion that found its connection gone reports one).
    void expectNoReports() {
        for (const xotest::Report& r : capture.reports())
            ADD_FAILURE() << "report " << std::hex << r.id << (r.args.empty() ? "" : " ")
                          << (r.args.empty() ? "" : r.args[0]);
    }
};

TEST_F(ReissueTest, AWriteStartedInOnWrittenOutlivesAFalseWriteReady) {
    engine.init(2, 2, 0, 16, 4, -1);
    int32_t id = add();
    XoBuffer first(16, nullptr);
    first.append("first", 5);
    ASSERT_TRUE(engine.writeBufferAsync(id, first));
    ASSERT_TRUE(eventually([&] { return engine.closes.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, engine.issued.load());
    // Both writes completed before the one close.
    EXPECT_EQ((std::vector<std::string>{"written:5", "written:6", "close"}), engine.events());
    char got[11];
    ASSERT_TRUE(readAll(lastPeer, got, sizeof got));
    EXPECT_EQ(0, std::memcmp(got, "firstsecond", sizeof got));
    EXPECT_EQ(0, ::recv(lastPeer, got, 1, 0)); // then the end
    EXPECT_FALSE(engine.getPool()->find(id));
    EXPECT_EQ(1, engine.getStats().closed.load());
    expectNoReports();
}

// The same on the read side, at registration: the first onReadReady starts a read and
// answers false.
TEST_F(ReissueTest, AReadStartedInOnReadReadyOutlivesItsFalseAnswer) {
    std::atomic<int> started{0};
    engine.readReady = [&](Probe& p) {
        if (engine.startRead(p.id)) ++started;
        return false;
    };
    engine.init(2, 2, 0, 16, 4, -1);
    int32_t id = add();
    ASSERT_TRUE(eventually([&] { return engine.closes.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, started.load());
    EXPECT_EQ(1, engine.expectProbe(id).closes.load());
    EXPECT_FALSE(engine.getPool()->find(id));
    char byte;
    EXPECT_EQ(0, ::recv(lastPeer, &byte, 1, 0));
    expectNoReports();
}

// Read blocks are reused, but never while the adaptor still holds one.
TEST_F(EngineTest, ReadBuffersKeptByTheAdaptorAreNotReused) {
    std::mutex lock;
    std::vector<XoBuffer> kept;
    engine.data = [&](Probe&, XoBuffer& buffer, int32_t) {
        std::lock_guard<std::mutex> g(lock);
        kept.push_back(buffer);
    };
    start(1, 1);
    int32_t id = add();
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        std::string message(100 + i, static_cast<char>('a' + i % 26));
        ASSERT_TRUE(writeAll(lastPeer, message.data(), message.size()));
        expected += message;
        ASSERT_TRUE(
            eventually([&] { return engine.expectProbe(id).bytes.load() == expected.size(); }));
        if (i % 2) {
            std::lock_guard<std::mutex> g(lock);
            kept.erase(kept.begin()); // some go back to the cache meanwhile
        }
    }
    std::string stillHeld;
    {
        std::lock_guard<std::mutex> g(lock);
        for (const XoBuffer& b : kept)
            stillHeld.append(reinterpret_cast<const char*>(b.readPtr()), b.size());
    }
    EXPECT_EQ(expected.substr(expected.size() - stillHeld.size()), stillHeld);
}

TEST_F(EngineTest, TermClosesEveryConnectionOnce) {
    // The last connection never starts a read.
    std::atomic<int> registered{0};
    engine.readReady = [&](Probe& p) { return ++registered == 6 || engine.startRead(p.id); };
    start();
    for (int i = 0; i < 6; ++i)
        add();
    engine.term();
    EXPECT_EQ(6, engine.closes.load());
    EXPECT_EQ(6, engine.getStats().closed.load());
    EXPECT_EQ(0, engine.getStats().threads.load());
    for (auto& [id, p] : engine.probes)
        EXPECT_EQ(1, p->closes.load()) << id;
}

} // namespace
