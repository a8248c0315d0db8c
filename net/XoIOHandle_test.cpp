/*
 * Checks the connection pool and the I/O handle from the bottom up. The pool tests register
 * handles without a connection and look only at ids, slots and removal. The sweep tests add a
 * running engine and backdated activity times, and read the outcome from each probe's close count.
 * The last tests race two closers on one handle, then send requests through a handle whose peer
 * socket the test holds. Engine effects arrive asynchronously, so they are awaited with
 * eventually() before results that depend on them are checked.
 */
#include "net/XoIOHandle.h"

#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"
#include "net/XoEngineTestSupport_test.h"
#include "runtime/XoTimeValue.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace enginetest;
using xotest::eventually;

namespace {

constexpr uint32_t kAssertId = zym::msg::kInternalCheckFailed;

// Handles without a connection, as the pool sees them.
XoIOHandlePtr bareHandle(XoAsyncIO* engine = nullptr) {
    return XoIOHandlePtr(new XoIOHandle(nullptr, engine));
}

TEST(ConnectionPool, TableIdsCarryAGenerationTag) {
    XoConnectionPool pool(nullptr, 2, 4);
    XoIOHandlePtr a = bareHandle(), b = bareHandle(), c = bareHandle();
    int32_t ia = pool.add(a), ib = pool.add(b), ic = pool.add(c);
    EXPECT_LT(ia, 0);
    EXPECT_LT(ib, 0);
    EXPECT_EQ(0, ia & 0xFFFF);
    EXPECT_EQ(1, ib & 0xFFFF);
    EXPECT_GT(ic, 0); // the table is full: a bucket id
    EXPECT_EQ(ia, a->getId());
    EXPECT_TRUE(pool.find(ia) == a);
    EXPECT_TRUE(pool.find(ic) == c);

    EXPECT_TRUE(pool.remove(ia) == a);
    XoIOHandlePtr d = bareHandle();
    int32_t id = pool.add(d);
    EXPECT_EQ(0, id & 0xFFFF); // slot 0 again ...
    EXPECT_NE(ia, id);         // ... under another tag
    EXPECT_FALSE(pool.find(ia));
    EXPECT_TRUE(pool.find(id) == d);
}

// Freed slots queue at the tail: here the free order goes from 0, 1, 2 to 2, 0, so a slot rests as
// long as possible before it is given out under a new tag.
TEST(ConnectionPool, FreedSlotsAreReusedLast) {
    XoConnectionPool pool(nullptr, 3, 1);
    XoIOHandlePtr h[3] = {bareHandle(), bareHandle(), bareHandle()};
    int32_t first = pool.add(h[0]);
    pool.add(h[1]);
    pool.remove(first);
    // Slot 2 is still free and comes before the slot just freed.
    EXPECT_EQ(2, pool.add(h[2]) & 0xFFFF);
    XoIOHandlePtr e = bareHandle();
    EXPECT_EQ(0, pool.add(e) & 0xFFFF);
}

TEST(ConnectionPool, BucketIds) {
    struct Case {
        int32_t buckets;
    } cases[] = {{1}, {3}, {64}};
    for (const Case& c : cases) {
        // With no table slots, each add falls through to a bucket and the ids are positive. The
        // set insert proves that ids from different buckets do not collide.
        XoConnectionPool pool(nullptr, 0, c.buckets);
        std::set<int32_t> ids;
        std::vector<XoIOHandlePtr> keep;
        for (int i = 0; i < 200; ++i) {
            keep.push_back(bareHandle());
            int32_t id = pool.add(keep.back());
            EXPECT_GT(id, 0);
            EXPECT_TRUE(ids.insert(id).second);
            EXPECT_TRUE(pool.find(id) == keep.back());
        }
        EXPECT_FALSE(pool.allBucketsEmpty());
        for (int32_t id : ids)
            EXPECT_TRUE(pool.remove(id));
        EXPECT_TRUE(pool.allBucketsEmpty());
    }
    // One bucket means M = 1: bucket 0 starts at M rather than 0 and steps by M, which gives 1, 2,
    // 3.
    XoConnectionPool one(nullptr, 0, 1);
    std::vector<XoIOHandlePtr> keep;
    for (int32_t expected = 1; expected <= 3; ++expected) {
        keep.push_back(bareHandle());
        EXPECT_EQ(expected, one.add(keep.back()));
    }
}

TEST(ConnectionPool, RemovingAnUnknownIdChangesNothing) {
    xotest::ReportCapture capture;
    XoConnectionPool pool(nullptr, 2, 2);
    XoIOHandlePtr a = bareHandle();
    int32_t id = pool.add(a);
    // Flipping bit 16 changes the tag but keeps slot 0 and the sign, so the lookup reaches the
    // occupied slot and must refuse it on the tag alone.
    EXPECT_FALSE(pool.remove(id ^ 0x10000)); // another tag
    EXPECT_FALSE(pool.remove(12345));
    EXPECT_TRUE(pool.find(id) == a);
    EXPECT_EQ(1, capture.count(kAssertId));
}

class PoolSweep : public ::testing::Test {
protected:
    void SetUp() override { engine.init(2, 2, 0, 8, 2, -1); }
    void TearDown() override { engine.term(); }

    // A registered handle idle for the given seconds.
    int32_t idle(int64_t seconds) {
        XoIOHandlePtr h = bareHandle(&engine);
        ProbePtr p(new Probe);
        h->setContext(p);
        // The times are backdated before add(), because a sweep can judge the handle as soon as it
        // is registered. The probe enters the map only afterwards, since its key is the id that
        // add() returns.
        int64_t then = static_cast<int64_t>(xoNow()) - seconds;
        h->setLastRead(then);
        h->setLastWrite(then);
        p->id = engine.getPool()->add(h);
        std::lock_guard<std::mutex> g(engine.lock);
        engine.probes[p->id] = p;
        return p->id;
    }
    bool closed(int32_t id) { return engine.expectProbe(id).closes.load() == 1; }

    // Declared before the engine and so destroyed after it: reports made while the engine is torn
    // down are still captured.
    xotest::ReportCapture capture;
    ProbeEngine engine;
};

TEST_F(PoolSweep, IdleLimits) {
    // The lenient limit is 5 x 10 = 50 seconds, so only 51 goes. The strict limit is 10, so 11 and
    // 49 go as well. The second sweep examines 2 handles because the closed one has left the pool.
    int32_t recent = idle(49), old = idle(51), strictOld = idle(11);
    EXPECT_EQ(3, engine.getPool()->sweep(10, false));
    ASSERT_TRUE(eventually([&] { return closed(old); }));
    EXPECT_FALSE(closed(recent));
    EXPECT_FALSE(closed(strictOld));
    EXPECT_EQ(2, engine.getPool()->sweep(10, true));
    ASSERT_TRUE(eventually([&] { return closed(strictOld) && closed(recent); }));
}

TEST_F(PoolSweep, AdaptorMayKeepIdleConnections) {
    engine.allowIdle = false;
    int32_t id = idle(1000);
    EXPECT_EQ(1, engine.getPool()->sweep(10, false));
    // A close that must not happen cannot be awaited, so a wrong one gets 50 ms to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(closed(id));
    // The stop sweep does not ask.
    EXPECT_EQ(1, engine.getPool()->sweep(-1, true));
    EXPECT_TRUE(eventually([&] { return closed(id); }));
}

TEST_F(PoolSweep, StopSweepCountsWhatIsStillRegistered) {
    // Idle for 0 seconds, these would pass an idle check; the timeout of -1 closes them
    // regardless.
    for (int i = 0; i < 12; ++i)
        idle(0); // 8 table slots and 4 bucket ids
    EXPECT_EQ(12, engine.getPool()->sweep(-1, true));
    ASSERT_TRUE(eventually([&] { return engine.closes.load() == 12; }));
    EXPECT_EQ(0, engine.getPool()->sweep(-1, true));
}

TEST(IOHandle, ExactlyOneCloseAndReleaseWins) {
    for (int round = 0; round < 200; ++round) {
        XoIOHandlePtr h = bareHandle();
        std::atomic<int> winners{0};
        std::atomic<bool> go{false};
        // Both threads spin until go is set, so that they enter closeAndRelease() nearly together.
        // The loser finds the state already released and must answer false.
        auto body = [&] {
            while (!go.load())
                std::this_thread::yield();
            if (h->closeAndRelease(round % 2 == 0)) ++winners;
        };
        std::thread a(body), b(body);
        go = true;
        a.join();
        b.join();
        ASSERT_EQ(1, winners.load());
        EXPECT_EQ(XoIOHandle::kReleased, h->getState());
    }
}

class HandleRequests : public ::testing::Test {
protected:
    void SetUp() override {
        engine.readReady = [](Probe&) { return true; };
        engine.init(1, 1, 0, 4, 1, -1);
        id = engine.addPair(peer);
        handle = engine.getPool()->find(id);
        ASSERT_TRUE(handle);
    }
    void TearDown() override {
        // The test's reference goes first, so that it does not keep the handle alive past the
        // engine's shutdown.
        handle = nullptr;
        engine.term();
        ::close(peer);
    }

    xotest::ReportCapture capture;
    ProbeEngine engine;
    int peer = -1;
    int32_t id = 0;
    XoIOHandlePtr handle;
};

TEST_F(HandleRequests, ASecondReadWhileOneIsPendingIssuesNothing) {
    XoBuffer first(64, nullptr), second(64, nullptr);
    EXPECT_TRUE(handle->startRead(first));
    // True means that a read is pending, not that this buffer will be filled: the three bytes
    // arrive through the first request.
    EXPECT_TRUE(handle->startRead(second));
    ASSERT_TRUE(writeAll(peer, "abc", 3));
    ASSERT_TRUE(eventually([&] { return engine.expectProbe(id).bytes.load() == 3; }));
    EXPECT_EQ(1, second.getMemory()->getRefCount()); // never handed to the queue
}

TEST_F(HandleRequests, ASecondWriteWhileOneIsPendingIsRefused) {
    // Fill the socket so that the first write stays pending.
    XoBuffer big(8 << 20, nullptr);
    big.commit(8 << 20);
    // The peer reads nothing until readAll() below, so 8 MiB cannot drain and the write mark stays
    // set. Both further writes are then refused with one report each, and the refusal leaves the
    // handle open.
    ASSERT_TRUE(handle->writeBufferAsync(big));
    XoBuffer small(8, nullptr);
    small.append("x", 1);
    EXPECT_FALSE(handle->writeBufferAsync(small));
    EXPECT_EQ(0, handle->send("y", 1, 0));
    EXPECT_EQ(2, capture.count(kAssertId));
    EXPECT_EQ(XoIOHandle::kOpen, handle->getState());
    std::vector<char> sink(8 << 20);
    ASSERT_TRUE(readAll(peer, sink.data(), sink.size()));
    EXPECT_TRUE(eventually([&] { return engine.writtenCalls.load() == 1; }));
}

// The fixture's own reference keeps the handle usable after the pool has dropped it.
// readAvailable() answers -1 here, while the blocking writes answer 0.
TEST_F(HandleRequests, NothingIsForwardedOnceClosed) {
    EXPECT_TRUE(engine.close(id, true));
    ASSERT_TRUE(eventually([&] { return engine.closes.load() == 1; }));
    XoBuffer b(8, nullptr);
    b.append("z", 1);
    EXPECT_FALSE(handle->startRead(b));
    EXPECT_EQ(-1, handle->readAvailable(b));
    EXPECT_FALSE(handle->writeBufferAsync(b));
    EXPECT_EQ(0, handle->writeBufferSync(b, 0));
    EXPECT_EQ(0, handle->send("z", 1, 0));
    EXPECT_EQ(XoIOHandle::kReleased, handle->getState());
}

} // namespace
