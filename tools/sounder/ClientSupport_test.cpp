/*
 * Checks the time, event and thread helpers against the real clock and real threads. The time
 * tests run in UTC so that the expected texts hold on any machine. The thread tests share a Work
 * object with their routines, whose atomic flags let the test decide when a routine returns and
 * see that it did.
 */
#include "tools/sounder/ClientEvent.h"
#include "tools/sounder/ClientThread.h"
#include "tools/sounder/ClientTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

using namespace sounder;

namespace {

// TZ belongs to the whole process, so the fixture puts it back after each test, and tzset makes
// the C library take up each change.
class InUtc : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        saved = tz ? tz : "";
        // Kept apart from the text because an empty TZ and an unset one must be restored
        // differently.
        hadTz = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (hadTz)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string saved;
    bool hadTz = false;
};

TEST_F(InUtc, FormatTimeShiftsOutOfRangeValuesByFourYears) {
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01 00:00:00"},
        {-1, "1969-12-31 23:59:59"},
        {-126230401, "1965-12-31 23:59:59"},
        {2147483647, "2038-01-19 03:14:07"},
        {2147483648.0, "2038-01-19 03:14:08"},
        {4102444800.0, "2100-01-01 00:00:00"},
        {1234567890.75, "2009-02-13 23:31:30"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatTime(c.seconds, "%Y-%m-%d %H:%M:%S"), c.text) << c.seconds;
}

TEST_F(InUtc, FormatTimeFailuresGiveEmptyText) {
    // Text of 127 characters must come through whole, while 130 must give empty text.
    EXPECT_EQ(formatTime(0, std::string(130, 'x').c_str()), "");
    EXPECT_EQ(formatTime(0, std::string(127, 'x').c_str()), std::string(127, 'x'));
    EXPECT_EQ(formatTime(std::nan(""), "%Y"), "");
    EXPECT_EQ(formatTime(1e300, "%Y"), "");
    EXPECT_FALSE(formatTime(0).empty()); // "%c"
}

TEST(ClientTime, NowSecondsFollowsTheSystemClock) {
    double now = nowSeconds();
    double wall = static_cast<double>(std::time(nullptr));
    EXPECT_NEAR(now, wall, 2.0);
    // The top bit must stay clear: ClientThread::join masks its time differences to 31 bits.
    EXPECT_EQ(clientMilliseconds() & 0x80000000u, 0u);
}

TEST(ClientEvent, AutoResetAndTimeout) {
    ClientEvent event;
    EXPECT_EQ(event.wait(10), ClientEvent::TimedOut);
    event.set();
    event.set(); // stays one signal
    EXPECT_EQ(event.wait(0), ClientEvent::Signalled);
    EXPECT_EQ(event.wait(10), ClientEvent::TimedOut);

    std::atomic<int> woken{0};
    std::thread a([&] {
        if (event.wait(ClientEvent::kInfinite) == ClientEvent::Signalled) ++woken;
    });
    std::thread b([&] {
        if (event.wait(ClientEvent::kInfinite) == ClientEvent::Signalled) ++woken;
    });
    event.set();
    // Gives the second waiter time to wake wrongly. If neither thread was waiting yet, the signal
    // stays set for the first to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(woken.load(), 1); // one set wakes one waiter
    event.set();
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 2);
}

struct Work {
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
    ClientThread* self = nullptr;
    std::atomic<bool> sawStop{false};
    std::atomic<bool> finished{false};
};

void waitForRelease(void* argument) {
    auto* work = static_cast<Work*>(argument);
    ++work->runs;
    while (!work->release)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    work->finished = true;
}

void waitForStop(void* argument) {
    auto* work = static_cast<Work*>(argument);
    while (!work->self->isStopRequested())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    work->sawStop = true;
}

TEST(ClientThread, JoinOnIdleAndFinishedThreads) {
    ClientThread thread;
    EXPECT_FALSE(thread.isRunning());
    // An idle thread is not running, so even a wait of 0 succeeds. The stop request this leaves
    // behind is cleared by the next start.
    EXPECT_TRUE(thread.join(0));

    Work work;
    work.self = &thread;
    thread.start(&waitForStop, &work);
    EXPECT_TRUE(thread.isRunning());
    EXPECT_TRUE(thread.join(2000));
    EXPECT_TRUE(work.sawStop);
    EXPECT_FALSE(thread.isRunning());
    EXPECT_FALSE(thread.isStopRequested()); // cleared when the routine returned

    // A later start runs the routine again.
    work.release = true;
    thread.start(&waitForRelease, &work);
    EXPECT_TRUE(thread.join(2000));
    // Only waitForRelease counts its runs, so the earlier waitForStop run does not show here.
    EXPECT_EQ(work.runs.load(), 1);
}

TEST(ClientThread, JoinGivesUpOnARoutineThatDoesNotReturn) {
    // Static: the routine outlives this test's frame.
    static Work work;
    {
        ClientThread thread;
        thread.start(&waitForRelease, &work);
        auto began = std::chrono::steady_clock::now();
        EXPECT_FALSE(thread.join(200));
        auto waited = std::chrono::steady_clock::now() - began;
        // The limit is a little under 200 to allow for the coarser millisecond clock that join
        // uses.
        EXPECT_GE(waited, std::chrono::milliseconds(190));
        EXPECT_TRUE(thread.isRunning());
        EXPECT_TRUE(thread.isStopRequested());
    } // the destructor gives up after 2 s too and leaves the thread running on its own state
    // The routine now returns and updates the state it shares: no freed memory is touched
    // (AddressSanitizer would report it).
    work.release = true;
    while (!work.finished)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(work.runs.load(), 1);
}

// With an id given, start records it and marks the object running but creates no thread. The
// routine is not called, so its null argument is harmless, and join can only time out.
TEST(ClientThread, AnExistingThreadIdStartsNothing) {
    ClientThread thread;
    thread.start(&waitForRelease, nullptr, 0, 1234);
    EXPECT_EQ(thread.threadId(), 1234u);
    EXPECT_TRUE(thread.isRunning());
    EXPECT_FALSE(thread.join(50));
}

} // namespace
