/*
 * Runs PlCompletionQueue against real socket pairs and threads. The QueueTest cases attach one end
 * of a pair and drive the other with plain blocking calls, so each case decides when data or room
 * appears; the CompletionQueue cases use posts and close alone. A completion is matched to its
 * request by the address of the record, so records and buffers must outlive their requests. Short
 * waits show that nothing is delivered too early, long ones bound a failing run.
 */
#include "platform/PlCompletionQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWaitMs = 5000;

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(queue.open());
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        reg = queue.attach(fds[0], 1);
        ASSERT_NE(0u, reg);
    }
    void TearDown() override {
        // Detach comes before close: once closed, the number could go to a new socket while the
        // queue still knew it.
        queue.detach(reg);
        ::close(fds[0]);
        ::close(fds[1]);
    }

    PlCompletion next() {
        PlCompletion c;
        EXPECT_TRUE(queue.wait(c, kWaitMs)) << c.error;
        return c;
    }

    PlCompletionQueue queue;
    int fds[2] = {-1, -1};
    PlQueueRegistration reg = 0;
    PlOverlapped readOp;
    PlOverlapped writeOp;
};

TEST_F(QueueTest, ReadCompletesWhenDataArrives) {
    char buf[16];
    ASSERT_TRUE(queue.startRead(reg, &readOp, buf, sizeof buf));
    PlCompletion c;
    EXPECT_FALSE(queue.wait(c, 20));
    EXPECT_EQ(kPlErrorTimedOut, c.error);

    ASSERT_EQ(5, ::write(fds[1], "hello", 5));
    c = next();
    EXPECT_EQ(1u, c.key);
    EXPECT_EQ(&readOp, c.overlapped);
    EXPECT_EQ(0, c.error);
    ASSERT_EQ(5u, c.bytes);
    EXPECT_EQ(0, std::memcmp(buf, "hello", 5));
}

TEST_F(QueueTest, DataThatArrivedBeforeTheReadIsNotLost) {
    char buf[4];
    ASSERT_EQ(10, ::write(fds[1], "0123456789", 10));
    std::string got;
    while (got.size() < 10) {
        // Nothing arrives after the first read, so the later ones can only be served from what is
        // left in the socket: 4, then 4, then 2 bytes.
        ASSERT_TRUE(queue.startRead(reg, &readOp, buf, sizeof buf));
        PlCompletion c = next();
        ASSERT_EQ(0, c.error);
        got.append(buf, c.bytes);
    }
    EXPECT_EQ("0123456789", got);
}

TEST_F(QueueTest, PeerCloseCompletesTheReadWithZeroBytes) {
    char buf[8];
    ASSERT_TRUE(queue.startRead(reg, &readOp, buf, sizeof buf));
    ::shutdown(fds[1], SHUT_WR);
    PlCompletion c = next();
    EXPECT_EQ(0, c.error);
    EXPECT_EQ(0u, c.bytes);
}

TEST_F(QueueTest, OneRequestPerDirection) {
    char buf[8];
    PlOverlapped second;
    ASSERT_TRUE(queue.startRead(reg, &readOp, buf, sizeof buf));
    EXPECT_FALSE(queue.startRead(reg, &second, buf, sizeof buf));
    EXPECT_EQ(kPlErrorInProgress, errno);
    // detach wants no request outstanding, so the accepted read is ended here.
    queue.cancel(reg);
}

TEST_F(QueueTest, WriteCompletesOnlyWhenAllBytesAreOut) {
    // Far more than a socket buffer holds: the write waits for the reader.
    std::vector<uint8_t> data(4 << 20);
    // i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern, so that a lost or swapped
    // block shows. Byte 0 is 0, byte 256 is 1792 + 1, which is cut to 1.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    // The ranges hold 1000, 0 and 4193304 bytes; the empty one must neither end the write nor make
    // it fail.
    PlIoBuf ranges[3] = {
        {data.data(), 1000}, {data.data() + 1000, 0}, {data.data() + 1000, data.size() - 1000}};
    ASSERT_TRUE(queue.startWrite(reg, &writeOp, ranges, 3));

    PlCompletion c;
    EXPECT_FALSE(queue.wait(c, 20));
    std::vector<uint8_t> got;
    got.reserve(data.size());
    // Reading needs its own thread, since the queue sends the rest while this one is inside
    // next().
    std::thread reader([&] {
        uint8_t buf[65536];
        while (got.size() < data.size()) {
            ssize_t n = ::read(fds[1], buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
    });
    c = next();
    // The write completes once the last bytes are in the socket buffer, so the reader may still be
    // draining it; got may be compared only after the join.
    reader.join();
    EXPECT_EQ(0, c.error);
    EXPECT_EQ(&writeOp, c.overlapped);
    EXPECT_EQ(data.size(), c.bytes);
    EXPECT_TRUE(got == data);
}

TEST_F(QueueTest, CancelCompletesEveryOutstandingRequestWithAnError) {
    std::vector<uint8_t> data(4 << 20, 0x5a);
    PlIoBuf range{data.data(), data.size()};
    char buf[8];
    ASSERT_TRUE(queue.startRead(reg, &readOp, buf, sizeof buf));
    // Nobody reads fds[1] and 4 MiB do not fit, so the write is still outstanding at the cancel,
    // as is the read without data.
    ASSERT_TRUE(queue.startWrite(reg, &writeOp, &range, 1));
    queue.cancel(reg);
    PlCompletion a = next();
    PlCompletion b = next();
    EXPECT_EQ(kPlErrorCancelled, a.error);
    EXPECT_EQ(kPlErrorCancelled, b.error);
    EXPECT_NE(a.overlapped, b.overlapped);
    EXPECT_FALSE(queue.startRead(reg, &readOp, buf, sizeof buf));
    // The descriptor stays usable for its owner until it closes it.
    EXPECT_EQ(1, ::write(fds[1], "x", 1));
}

TEST_F(QueueTest, StaleRegistrationIsRefusedAfterDetach) {
    PlQueueRegistration old = reg;
    queue.detach(reg);
    char buf[4];
    EXPECT_FALSE(queue.startRead(old, &readOp, buf, sizeof buf));
    // The same descriptor is attached again. The new value must differ, or a late call with the
    // old one would reach the new registration. Overwriting reg makes TearDown detach the live
    // one.
    reg = queue.attach(fds[0], 9);
    ASSERT_NE(0u, reg);
    EXPECT_NE(old, reg);
    EXPECT_EQ(1u, queue.registrationCount());
}

// A waiting thread keeps the completions of requests that complete at once on it: another
// waiter does not see them; leave hands them to the others.
TEST_F(QueueTest, AtOnceCompletionsStayWithTheWaitingThreadUntilItLeaves) {
    PlOverlapped marker;
    // Completions are kept only for a thread that waits on the queue; the marker gives this thread
    // a first wait that ends at once.
    ASSERT_TRUE(queue.post(7, 0, &marker));
    PlCompletion c = next(); // this thread now waits on the queue
    ASSERT_EQ(&marker, c.overlapped);

    std::atomic<bool> otherGot{false};
    std::atomic<PlOverlapped*> otherSaw{nullptr};
    std::thread other([&] {
        PlCompletion o;
        if (queue.wait(o, kWaitMs)) {
            otherSaw = o.overlapped;
            otherGot = true;
        }
    });
    ASSERT_EQ(3, ::write(fds[1], "abc", 3));
    char buf[8];
    ASSERT_TRUE(queue.startRead(reg, &readOp, buf, sizeof buf)); // data is there: done at once
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(otherGot.load());
    ASSERT_TRUE(queue.wait(c, 0));
    EXPECT_EQ(&readOp, c.overlapped);
    EXPECT_EQ(3u, c.bytes);

    PlIoBuf range{const_cast<char*>("xyz"), 3};
    ASSERT_TRUE(queue.startWrite(reg, &writeOp, &range, 1)); // room is there: done at once
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(otherGot.load());
    // leave posts the kept write completion, which ends the other thread's wait. Without it the
    // join would last until that wait timed out.
    queue.leave();
    other.join();
    EXPECT_TRUE(otherGot.load());
    EXPECT_EQ(&writeOp, otherSaw.load());
    char got[3];
    ASSERT_EQ(3, ::read(fds[1], got, 3));
}

// A thread whose own completions keep coming still sees the events of other sockets.
TEST_F(QueueTest, AChainOfAtOnceCompletionsDoesNotStarveOtherSockets) {
    int other[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other));
    PlQueueRegistration otherReg = queue.attach(other[0], 2);
    ASSERT_NE(0u, otherReg);
    char buf[8];
    PlOverlapped otherRead;
    ASSERT_TRUE(queue.startRead(otherReg, &otherRead, buf, sizeof buf));
    PlCompletion c;
    EXPECT_FALSE(queue.wait(c, 10)); // no data yet; this thread waits on the queue
    ASSERT_EQ(1, ::write(other[1], "!", 1));

    // Every write completes at once and is issued again on its completion.
    PlIoBuf range{const_cast<char*>("w"), 1};
    ASSERT_TRUE(queue.startWrite(reg, &writeOp, &range, 1));
    bool sawRead = false;
    int writes = 0;
    // At most 32 kept completions are taken in a row, so 128 rounds hold several breaks in the
    // chain, at which the read must come through.
    for (int i = 0; i < 4 * int(PlCompletionQueue::kLocalStreak) && !sawRead; ++i) {
        ASSERT_TRUE(queue.wait(c, kWaitMs));
        if (c.overlapped == &otherRead) {
            sawRead = true;
        } else {
            ASSERT_EQ(&writeOp, c.overlapped);
            ++writes;
            ASSERT_TRUE(queue.startWrite(reg, &writeOp, &range, 1));
        }
    }
    EXPECT_TRUE(sawRead);
    EXPECT_GE(writes, 1);
    queue.cancel(reg);
    // When the loop ends, one write is issued whose completion has not been taken. It is drained
    // here, done or cancelled, before range goes out of scope.
    while (queue.wait(c, 50) && c.overlapped != &writeOp) {
    }
    queue.detach(otherReg);
    ::close(other[0]);
    ::close(other[1]);
}

// With one active thread, another one that stands by joins in once the active one is busy
// elsewhere, and the socket's completion is not held up.
TEST_F(QueueTest, AStandbyThreadTakesOverWhileTheActiveOneIsBusy) {
    queue.setConcurrency(1);
    std::atomic<bool> busy{false};
    std::atomic<bool> releaseBusy{false};
    std::thread active([&] {
        PlCompletion c;
        if (queue.wait(c, kWaitMs) && c.key == 7) {
            // From here the thread acts like a callback that blocks: it does not return to the
            // queue until released.
            busy = true;
            while (!releaseBusy.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        queue.leave();
    });
    // The active thread waits for events first and so takes the posted marker.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    PlOverlapped marker;
    ASSERT_TRUE(queue.post(7, 0, &marker));
    for (int i = 0; i < 500 && !busy.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(busy.load());

    char buf[8];
    ASSERT_TRUE(queue.startRead(reg, &readOp, buf, sizeof buf));
    std::atomic<bool> got{false};
    std::thread standby([&] {
        PlCompletion c;
        if (queue.wait(c, kWaitMs) && c.overlapped == &readOp) got = true;
        queue.leave();
    });
    // 30 ms span about three of the 10 ms checks at which a standby thread can find that nobody
    // waits for events.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(2, ::write(fds[1], "hi", 2));
    standby.join();
    EXPECT_TRUE(got.load());
    EXPECT_TRUE(busy.load());
    releaseBusy = true;
    active.join();
}

// Threads beyond the limit still take posted completions (quits among them) and see the
// queue closed.
TEST(CompletionQueue, StandbyThreadsTakePostsAndSeeTheClose) {
    for (bool closeAtEnd : {false, true}) {
        PlCompletionQueue queue;
        ASSERT_TRUE(queue.open());
        queue.setConcurrency(1);
        constexpr int kThreads = 3;
        constexpr int kPosts = 300;
        std::atomic<int> seen{0};
        std::atomic<int> closedSeen{0};
        std::vector<std::thread> workers;
        for (int i = 0; i < kThreads; ++i)
            workers.emplace_back([&] {
                PlCompletion c;
                for (;;) {
                    if (!queue.wait(c, -1)) {
                        if (c.error == kPlErrorBadHandle) ++closedSeen;
                        break;
                    }
                    // A worker stops after one quit, so one quit per worker ends them all. Posts
                    // are handed out in order, so the 300 counted ones leave the queue before the
                    // first quit.
                    if (c.key == 2) break;
                    ++seen;
                }
                queue.leave();
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        for (int i = 0; i < kPosts; ++i)
            queue.post(1, 0, nullptr);
        if (closeAtEnd) {
            // close makes every wait answer false, so posts still queued would go uncounted; the
            // workers get about 2 s to take all 300.
            for (int i = 0; i < 1000 && seen.load() < kPosts; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            queue.close();
        } else {
            for (int i = 0; i < kThreads; ++i)
                queue.post(2, 0, nullptr);
        }
        for (auto& t : workers)
            t.join();
        EXPECT_EQ(kPosts, seen.load()) << closeAtEnd;
        EXPECT_EQ(closeAtEnd ? kThreads : 0, closedSeen.load());
    }
}

TEST(CompletionQueue, PostedCompletionsKeepKeyAndOrder) {
    PlCompletionQueue queue;
    ASSERT_TRUE(queue.open());
    PlOverlapped a, b;
    ASSERT_TRUE(queue.post(3, 0, &a));
    // The smaller key is posted second, so delivery by key would show. A completion that carries
    // an error still makes wait answer true.
    ASSERT_TRUE(queue.post(2, 7, &b, 42));
    PlCompletion c;
    ASSERT_TRUE(queue.wait(c, kWaitMs));
    EXPECT_EQ(3u, c.key);
    EXPECT_EQ(&a, c.overlapped);
    ASSERT_TRUE(queue.wait(c, kWaitMs));
    EXPECT_EQ(2u, c.key);
    EXPECT_EQ(7u, c.bytes);
    EXPECT_EQ(42, c.error);
    EXPECT_FALSE(queue.wait(c, 10));
    EXPECT_EQ(kPlErrorTimedOut, c.error);
}

TEST(CompletionQueue, CloseWakesEveryWaiter) {
    PlCompletionQueue queue;
    ASSERT_TRUE(queue.open());
    std::vector<std::thread> waiters;
    std::atomic<int> ended{0};
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            PlCompletion c;
            EXPECT_FALSE(queue.wait(c, -1));
            EXPECT_EQ(kPlErrorBadHandle, c.error);
            ++ended;
        });
    // The pause lets the threads block first; one that comes later gets the same answer, so the
    // result does not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.close();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(3, ended.load());
    EXPECT_FALSE(queue.post(1, 0, nullptr));
}

TEST(CompletionQueue, ManyThreadsDeliverEachCompletionOnce) {
    PlCompletionQueue queue;
    ASSERT_TRUE(queue.open());
    constexpr int kPosts = 20000;
    std::atomic<int> seen{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i)
        workers.emplace_back([&] {
            PlCompletion c;
            while (queue.wait(c, -1) && c.key != 2)
                seen.fetch_add(1);
        });
    for (int i = 0; i < kPosts; ++i)
        queue.post(1, 0, nullptr);
    for (int i = 0; i < 4; ++i)
        queue.post(2, 0, nullptr);
    for (auto& t : workers)
        t.join();
    // A lost completion leaves the count below 20000, one delivered twice lifts it above.
    EXPECT_EQ(kPosts, seen.load());
}

} // namespace
