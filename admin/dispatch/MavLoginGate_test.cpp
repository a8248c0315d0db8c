#include "admin/dispatch/MavLoginGate.h"

#include "admin/root/MavTestSupport_test.h"
#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<uint64_t> fakeNow{1000000};
uint64_t fakeClock() {
    return fakeNow.load();
}

struct Counts {
    std::atomic<int> runs{0};
    std::atomic<int> refusals{0};
    std::atomic<int> logged{0};
    std::atomic<uint64_t> lastRunMs{0};
};

class CountingAttempt : public MavLoginAttempt {
public:
    explicit CountingAttempt(Counts& counts) : counts(counts) {}
    void run() override {
        counts.lastRunMs = xoTickCount64();
        ++counts.runs;
    }
    void refuse(bool logIt) override {
        ++counts.refusals;
        if (logIt) ++counts.logged;
    }

private:
    Counts& counts;
};

class LoginGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        root.makeScheduler();
        gate.start(root.getScheduler());
    }
    void TearDown() override { gate.stop(); }
    void fail(const std::string& address, int times) {
        for (int i = 0; i < times; ++i)
            gate.recordFailure(address);
    }

    // Outlives the scheduler, whose delayed checks may still be dropped at its end.
    Counts counts;
    mavtest::TestRoot root;
    MavLoginGate gate;
};

TEST(LoginGateDelay, DoublesAfterTheFreeFailuresUpToTheBound) {
    struct Case {
        uint32_t failures, delayMs;
    } cases[] = {{0, 0},    {3, 0},    {4, 250},  {5, 500},       {6, 1000},
                 {7, 2000}, {8, 4000}, {9, 4000}, {100000, 4000}, {0xFFFFFFFF, 4000}};
    for (const Case& c : cases)
        EXPECT_EQ(c.delayMs, MavLoginGate::delayFor(c.failures)) << c.failures;
}

// Checks of an address with failures are spaced by its delay; one that would wait past
// the bound is refused at once, and such refusals are logged once a second; another
// address is not held up.
TEST_F(LoginGateTest, ChecksOfAFailingAddressAreSpacedAndBounded) {
    gate.setClock(&fakeClock);
    fail("10.0.0.1", 8); // 4 s between checks
    struct Step {
        uint32_t waitBefore;
        int refusals;
    } steps[] = {{0, 0}, {4000, 0}, {8000, 0}, {12000, 1}, {12000, 2}};
    for (const Step& step : steps) {
        EXPECT_EQ(step.waitBefore, gate.nextWaitMs("10.0.0.1"));
        gate.submit("10.0.0.1", new CountingAttempt(counts));
        EXPECT_EQ(step.refusals, counts.refusals.load()) << step.waitBefore;
    }
    EXPECT_EQ(1, counts.logged.load());
    fakeNow += MavLoginGate::kRefusalLogMs;
    gate.submit("10.0.0.1", new CountingAttempt(counts));
    EXPECT_EQ(2, counts.logged.load());
    // The first check ran at once; the accepted ones wait for their slots.
    EXPECT_TRUE(xotest::eventually([&] { return counts.runs.load() == 1; }));

    EXPECT_EQ(0u, gate.nextWaitMs("10.0.0.2"));
    gate.submit("10.0.0.2", new CountingAttempt(counts));
    EXPECT_TRUE(xotest::eventually([&] { return counts.runs.load() == 2; }));
}

// A quiet address is forgiven: its failures go once kForgetMs passed since the last one.
TEST_F(LoginGateTest, FailuresAreForgottenAfterAQuietTime) {
    gate.setClock(&fakeClock);
    fail("10.0.0.3", 6);
    gate.submit("10.0.0.3", new CountingAttempt(counts));
    EXPECT_EQ(1000u, gate.nextWaitMs("10.0.0.3"));
    fakeNow += MavLoginGate::kForgetMs + 1;
    gate.submit("10.0.0.3", new CountingAttempt(counts));
    EXPECT_EQ(0u, gate.nextWaitMs("10.0.0.3"));
    EXPECT_TRUE(xotest::eventually([&] { return counts.runs.load() == 2; }));
}

// The addresses kept are bounded: the one whose last failure lies furthest back goes.
TEST_F(LoginGateTest, TheAddressesKeptAreBounded) {
    gate.setClock(&fakeClock);
    fail("oldest", 8);
    gate.submit("oldest", new CountingAttempt(counts));
    EXPECT_EQ(4000u, gate.nextWaitMs("oldest"));
    for (size_t i = 0; i < MavLoginGate::kMaxAddresses; ++i) {
        ++fakeNow;
        gate.recordFailure("10.1." + std::to_string(i));
    }
    EXPECT_EQ(0u, gate.nextWaitMs("oldest"));
}

// A delayed check runs on a login thread after its delay, by the real clock.
TEST_F(LoginGateTest, ADelayedCheckRunsAfterItsDelay) {
    fail("10.0.0.4", 4); // 250 ms
    gate.submit("10.0.0.4", new CountingAttempt(counts));
    ASSERT_TRUE(xotest::eventually([&] { return counts.runs.load() == 1; }));
    const uint64_t first = counts.lastRunMs.load();
    gate.submit("10.0.0.4", new CountingAttempt(counts));
    ASSERT_TRUE(xotest::eventually([&] { return counts.runs.load() == 2; }));
    EXPECT_GE(counts.lastRunMs.load() - first, 200u);
    EXPECT_EQ(0, counts.refusals.load());
}

// Without a scheduler (or once stopped) a delayed check is refused, never run early.
TEST(LoginGateStopped, DelayedChecksAreRefusedWithoutAScheduler) {
    MavLoginGate gate;
    gate.start(nullptr);
    Counts counts;
    for (int i = 0; i < 5; ++i)
        gate.recordFailure("10.0.0.5");
    gate.submit("10.0.0.5", new CountingAttempt(counts));
    gate.submit("10.0.0.5", new CountingAttempt(counts));
    EXPECT_EQ(1, counts.refusals.load());
    EXPECT_TRUE(xotest::eventually([&] { return counts.runs.load() == 1; }));
    gate.stop();
    gate.submit("10.0.0.6", new CountingAttempt(counts));
    EXPECT_EQ(2, counts.refusals.load());
    EXPECT_EQ(1, counts.runs.load());
}

} // namespace

namespace {

// A check that holds its login thread until released.
class BlockingAttempt : public CountingAttempt {
public:
    BlockingAttempt(Counts& counts, std::atomic<bool>& release)
        : CountingAttempt(counts), release(release) {}
    void run() override {
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        CountingAttempt::run();
    }

private:
    std::atomic<bool>& release;
};

// One address runs at most kMaxRunning checks at a time: the others wait their turn (up to
// kMaxWaiting, more are refused), and another address's check runs meanwhile.
TEST_F(LoginGateTest, AnAddressTakesNoMoreThanItsShareOfTheLoginThreads) {
    std::atomic<bool> release{false};
    for (uint32_t i = 0; i < MavLoginGate::kMaxRunning; ++i)
        gate.submit("10.0.0.7", new BlockingAttempt(counts, release));
    for (uint32_t i = 0; i < MavLoginGate::kMaxWaiting; ++i)
        gate.submit("10.0.0.7", new CountingAttempt(counts));
    gate.submit("10.0.0.7", new CountingAttempt(counts));
    EXPECT_EQ(1, counts.refusals.load());
    Counts other;
    gate.submit("10.0.0.8", new CountingAttempt(other));
    EXPECT_TRUE(xotest::eventually([&] { return other.runs.load() == 1; }));
    EXPECT_EQ(0, counts.runs.load());
    release = true;
    EXPECT_TRUE(xotest::eventually([&] {
        return counts.runs.load() == int(MavLoginGate::kMaxRunning + MavLoginGate::kMaxWaiting);
    }));
    EXPECT_EQ(1, counts.refusals.load());
}

} // namespace

namespace {

// A check that notes when it ran, and holds its login thread until released when asked.
class OrderedAttempt : public MavLoginAttempt {
public:
    OrderedAttempt(std::string name, std::vector<std::string>& order, std::mutex& lock,
                   std::atomic<int>* started = nullptr, std::atomic<bool>* release = nullptr)
        : name(std::move(name)), order(order), lock(lock), started(started), release(release) {}
    void run() override {
        if (started) ++*started;
        while (release && !release->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard<std::mutex> g(lock);
        order.push_back(name);
    }
    void refuse(bool) override {
        std::lock_guard<std::mutex> g(lock);
        order.push_back("refused " + name);
    }

private:
    std::string name;
    std::vector<std::string>& order;
    std::mutex& lock;
    std::atomic<int>* started;
    std::atomic<bool>* release;
};

// While every login thread is busy, the checks from a quiet address run before those from
// a block that failed recently, however many addresses of the block the failures came
// from; among equals the first come goes first.
TEST_F(LoginGateTest, ChecksOfAQuietAddressGoBeforeThoseOfAFailingBlock) {
    static_assert(MavLoginGate::kThreads == 2);
    std::vector<std::string> order;
    std::mutex lock;
    std::atomic<int> started{0};
    std::atomic<bool> release[2] = {false, false};
    for (int i = 0; i < 2; ++i)
        gate.submit("10.9.0." + std::to_string(i + 1),
                    new OrderedAttempt("busy", order, lock, &started, &release[i]));
    ASSERT_TRUE(xotest::eventually([&] { return started.load() == 2; }));
    for (int i = 0; i < 8; ++i)
        fail("10.1." + std::to_string(i) + ".9", 1);
    gate.submit("10.1.7.7", new OrderedAttempt("block a", order, lock));
    gate.submit("10.1.6.6", new OrderedAttempt("block b", order, lock));
    gate.submit("192.168.4.4", new OrderedAttempt("quiet a", order, lock));
    gate.submit("192.169.4.4", new OrderedAttempt("quiet b", order, lock));
    // One login thread comes free and takes the checks one by one.
    release[0] = true;
    ASSERT_TRUE(xotest::eventually([&] {
        std::lock_guard<std::mutex> g(lock);
        return order.size() == 5u;
    }));
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ((std::vector<std::string>{"busy", "quiet a", "quiet b", "block a", "block b"}),
                  order);
    }
    release[1] = true;
    EXPECT_TRUE(xotest::eventually([&] {
        std::lock_guard<std::mutex> g(lock);
        return order.size() == 6u;
    }));
}

// A remembered login and a check of an established session run at once while every login
// thread of the gate is busy.
TEST_F(LoginGateTest, RememberedLoginsAndRechecksDoNotWaitBehindTheGate) {
    std::vector<std::string> order;
    std::mutex lock;
    std::atomic<int> started{0};
    std::atomic<bool> release{false};
    for (int i = 0; i < MavLoginGate::kThreads; ++i)
        gate.submit("10.9.0." + std::to_string(i + 1),
                    new OrderedAttempt("busy", order, lock, &started, &release));
    ASSERT_TRUE(xotest::eventually([&] { return started.load() == MavLoginGate::kThreads; }));
    gate.submit("10.9.0.9", new OrderedAttempt("gate", order, lock));
    gate.submitRemembered(new OrderedAttempt("remembered", order, lock));
    class Recheck : public XoThreadPoolHandler {
    public:
        explicit Recheck(std::atomic<int>& runs) : runs(runs) {}
        void run() override { ++runs; }

    private:
        std::atomic<int>& runs;
    };
    std::atomic<int> rechecks{0};
    ASSERT_TRUE(gate.queue(new Recheck(rechecks)));
    EXPECT_TRUE(xotest::eventually([&] {
        std::lock_guard<std::mutex> g(lock);
        return order.size() == 1u && rechecks.load() == 1;
    }));
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ((std::vector<std::string>{"remembered"}), order);
    }
    release = true;
    EXPECT_TRUE(xotest::eventually([&] {
        std::lock_guard<std::mutex> g(lock);
        return order.size() == 4u;
    }));
}

// The first failed login of each address in a window is logged; the others are counted
// and summed up in one line when the window ends, though no further failure follows.
TEST_F(LoginGateTest, FailedLoginsAreLoggedOncePerAddressAndSummedUp) {
    gate.setClock(&fakeClock);
    mavtest::ReportCapture capture;
    auto linesOf = [&](uint32_t id) {
        std::vector<std::vector<std::string>> out;
        for (const auto& r : capture.records())
            if (r.id == id) out.push_back(r.args);
        return out;
    };
    for (int i = 0; i < 3; ++i)
        gate.logFailure(XoString(u"10.0.0.1"));
    gate.logFailure(XoString(u"10.0.0.2"));
    const auto logged = linesOf(zym::msg::kLoginRefused);
    ASSERT_EQ(2u, logged.size());
    EXPECT_EQ("10.0.0.1", logged[0].at(0));
    EXPECT_EQ("10.0.0.2", logged[1].at(0));
    fakeNow += MavLoginGate::kFailureLogMs - 1;
    gate.flushFailureLog();
    EXPECT_TRUE(linesOf(zym::msg::kLoginFailuresSummarised).empty());
    fakeNow += 1;
    EXPECT_TRUE(xotest::eventually([&] {
        gate.flushFailureLog();
        return linesOf(zym::msg::kLoginFailuresSummarised).size() == 1u;
    }));
    const auto summary = linesOf(zym::msg::kLoginFailuresSummarised);
    ASSERT_EQ(4u, summary[0].size());
    EXPECT_EQ("2", summary[0][0]); // failures not logged one by one
    EXPECT_EQ("1", summary[0][1]); // from one address
    // A new window: the address's next failure is logged again; a window without further
    // failures ends without a summary.
    gate.logFailure(XoString(u"10.0.0.1"));
    EXPECT_EQ(3u, linesOf(zym::msg::kLoginRefused).size());
    fakeNow += MavLoginGate::kFailureLogMs;
    gate.flushFailureLog();
    EXPECT_EQ(1u, linesOf(zym::msg::kLoginFailuresSummarised).size());
}

} // namespace
