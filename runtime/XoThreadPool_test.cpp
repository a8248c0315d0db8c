/*
 * Runs the pool with real threads and checks who runs, keeps and deletes each job during growth,
 * idling, shutdown, a full queue and exceptions. Jobs record their run and their deletion by name
 * in a JobLog, and a Blocker holds a worker inside a job so that the queue and the counters can be
 * read at a known point. Whatever a worker does in its own time is awaited through a gate or by
 * polling. The log and the blockers are used by reference, so they must outlive the jobs.
 */
#include "runtime/XoThreadPool.h"

#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"
#include "core/XoThrowable.h"
#include "platform/PlThread.h"
#include "runtime/XoThreadStart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kAssertId = zym::msg::kInternalCheckFailed;
constexpr uint32_t kEscapedId = zym::msg::kExceptionCaught;

// What happened to the jobs of one test, by name.
class JobLog {
public:
    void ran(const std::string& name) {
        std::lock_guard<std::mutex> g(lock);
        runThread[name] = plCurrentThreadId();
    }
    void deleted(const std::string& name) {
        std::lock_guard<std::mutex> g(lock);
        gone[name] = true;
    }
    bool wasRun(const std::string& name) {
        std::lock_guard<std::mutex> g(lock);
        return runThread.count(name) != 0;
    }
    bool wasDeleted(const std::string& name) {
        std::lock_guard<std::mutex> g(lock);
        return gone.count(name) != 0;
    }
    uint32_t threadOf(const std::string& name) {
        std::lock_guard<std::mutex> g(lock);
        // Looks before indexing: operator[] would insert an entry and make wasRun true for a job
        // that did not run. 0 means not run.
        return runThread.count(name) ? runThread[name] : 0;
    }

private:
    // Guards both maps, which workers write while the test thread reads them.
    std::mutex lock;
    std::map<std::string, uint32_t> runThread;
    std::map<std::string, bool> gone;
};

class Job : public XoThreadPoolHandler {
public:
    Job(JobLog& log, std::string name, std::function<void()> body = {})
        : log(log), name(std::move(name)), body(std::move(body)) {}
    ~Job() override { log.deleted(name); }
    void run() override {
        // Logged before the body, so a job still blocked in its body already counts as run.
        log.ran(name);
        if (body) body();
    }

private:
    JobLog& log;
    std::string name;
    std::function<void()> body;
};

// A job that signals when it starts and then waits to be released.
struct Blocker {
    xotest::Gate started;
    xotest::Gate release;
    std::function<void()> body() {
        // The wait ends after 30 s even if the gate stays shut, so a failed test does not hold a
        // worker forever.
        return [this] {
            started.open();
            release.wait(std::chrono::seconds(30));
        };
    }
};

} // namespace

TEST(XoThreadPool, WithoutThreadsRunsJobsOnTheCaller) {
    xotest::ReportCapture capture;
    JobLog log;
    {
        XoThreadPool pool(0, 0);
        // The job is run and deleted inside the call, so the log can be read at once.
        EXPECT_TRUE(pool.enqueue(new Job(log, "a")));
        EXPECT_EQ(log.threadOf("a"), plCurrentThreadId());
        EXPECT_TRUE(log.wasDeleted("a"));
        EXPECT_EQ(pool.getLiveThreads(), 0);
        EXPECT_TRUE(pool.shutdown(true, 0));
    }
    // The pool never becomes stopped here, since shutdown returns early without threads; the
    // destructor stays silent because the maximum is 0.
    EXPECT_EQ(capture.count(kAssertId), 0);
}

TEST(XoThreadPool, MaximumIsRaisedToTheMinimum) {
    XoThreadPool pool(3, 2);
    EXPECT_EQ(pool.getMaxThreads(), 3);
    // Workers are counted as they are started, before the constructor returns, so no polling is
    // needed.
    EXPECT_EQ(pool.getLiveThreads(), 3);
    EXPECT_TRUE(pool.shutdown(true, 5000));
    EXPECT_EQ(pool.getLiveThreads(), 0);
}

TEST(XoThreadPool, GrowsOneExtraWorkerWhileAllAreBusyAndItIdlesOut) {
    JobLog log;
    Blocker a, b, c;
    // Declared after the log and the blockers, so it is destroyed before them.
    XoThreadPool pool(1, 2, -1, 200);
    ASSERT_TRUE(pool.enqueue(new Job(log, "a", a.body())));
    ASSERT_TRUE(a.started.wait());
    ASSERT_TRUE(pool.enqueue(new Job(log, "b", b.body())));
    ASSERT_TRUE(pool.enqueue(new Job(log, "c", c.body())));
    // enqueue starts a worker only when none is live, and the check for growth runs only when a
    // worker takes a job. When a was taken the queue was empty.
    EXPECT_EQ(pool.getLiveThreads(), 1); // queueing starts nobody
    EXPECT_EQ(pool.getQueuedJobs(), 2);

    // Taking b with c still queued starts one extra worker, which takes c.
    a.release.open();
    // With b taken, busy and live are both 1, below the maximum of 2, and c is queued: the
    // condition for growth holds.
    ASSERT_TRUE(b.started.wait());
    ASSERT_TRUE(c.started.wait());
    EXPECT_EQ(pool.getLiveThreads(), 2);
    EXPECT_EQ(pool.getBusyThreads(), 2);
    EXPECT_NE(log.threadOf("b"), log.threadOf("c"));

    // Two workers is the most: d waits for one of them.
    ASSERT_TRUE(pool.enqueue(new Job(log, "d")));
    b.release.open();
    // A job is deleted after its run, so waiting for the deletion covers both.
    EXPECT_TRUE(xotest::eventually([&] { return log.wasDeleted("d"); }));
    EXPECT_EQ(pool.getLiveThreads(), 2);

    // Idle for 200 ms, the extra worker ends; the core worker stays.
    c.release.open();
    // The extra worker holds c, as the core worker took b. Only extra workers wait with a
    // time-out.
    EXPECT_TRUE(xotest::eventually([&] { return pool.getLiveThreads() == 1; }));
    xotest::Gate ranE;
    ASSERT_TRUE(pool.enqueue(new Job(log, "e", [&] { ranE.open(); })));
    EXPECT_TRUE(ranE.wait());
    EXPECT_TRUE(pool.shutdown(true, 5000));
}

TEST(XoThreadPool, EnqueueAfterShutdownIsRefusedAndTheCallerKeepsTheJob) {
    JobLog log;
    XoThreadPool pool(1, 1);
    EXPECT_TRUE(pool.shutdown(true, 5000));
    EXPECT_TRUE(pool.isStopped());
    EXPECT_FALSE(pool.shutdown(true, 5000)); // once only
    // The unique_ptr keeps the job through the refused call; had the pool taken it, it would be
    // deleted twice.
    auto job = std::make_unique<Job>(log, "late");
    EXPECT_FALSE(pool.enqueue(job.get()));
    EXPECT_FALSE(log.wasDeleted("late"));
    EXPECT_FALSE(log.wasRun("late"));
}

TEST(XoThreadPool, StopWithoutWaitingDeletesQueuedJobsUnrun) {
    xotest::ReportCapture capture;
    JobLog log;
    Blocker a;
    {
        XoThreadPool pool(1, 1);
        ASSERT_TRUE(pool.enqueue(new Job(log, "a", a.body())));
        ASSERT_TRUE(a.started.wait());
        ASSERT_TRUE(pool.enqueue(new Job(log, "b")));
        ASSERT_TRUE(pool.enqueue(new Job(log, "c")));

        auto start = Clock::now();
        // A time-out of 0 gives a budget of 0, so the wait ends at its first check, with the
        // worker of a still counted.
        EXPECT_FALSE(pool.shutdown(false, 0)); // the worker is busy
        EXPECT_LT(Clock::now() - start, milliseconds(500));
        // No polling: shutdown deletes the queued jobs itself before it returns.
        for (const char* name : {"b", "c"}) {
            EXPECT_TRUE(log.wasDeleted(name)) << name;
            EXPECT_FALSE(log.wasRun(name)) << name;
        }
        EXPECT_FALSE(log.wasDeleted("a"));
        a.release.open();
        // The busy worker ends on its own after the pool is gone.
    }
    EXPECT_TRUE(xotest::eventually([&] { return log.wasDeleted("a"); }));
    EXPECT_EQ(capture.count(kAssertId), 0);
}

TEST(XoThreadPool, DestroyingAfterShutdownDoesNotWaitForAStuckJob) {
    JobLog log;
    Blocker a;
    // The count covers threads outside this pool too, and some may still be ending, so it is later
    // compared with "at most".
    const int32_t threadsBefore = xoLiveThreadCount();
    auto* pool = new XoThreadPool(1, 1);
    ASSERT_TRUE(pool->enqueue(new Job(log, "a", a.body())));
    ASSERT_TRUE(a.started.wait());
    ASSERT_TRUE(pool->enqueue(new Job(log, "queued")));
    // 1 ms is rounded up: 1 / 1000 is 0, the remainder adds 1, and the budget is 1000 ms.
    EXPECT_FALSE(pool->shutdown(false, 1)); // one bounded wait of a second, then false

    // Deleting on another thread lets the test set a limit of 5 s on it.
    auto deleted = std::async(std::launch::async, [pool] { delete pool; });
    EXPECT_EQ(deleted.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(log.wasDeleted("a"));
    a.release.open(); // the job ends on the state the worker shares
    deleted.wait();
    EXPECT_TRUE(xotest::eventually([&] { return log.wasDeleted("a"); }));
    EXPECT_FALSE(log.wasRun("queued"));
    EXPECT_TRUE(log.wasDeleted("queued"));
    EXPECT_TRUE(xotest::eventually([&] { return xoLiveThreadCount() <= threadsBefore; }));
}

// Two jobs queued back to back wake two idle workers, not one: the wake-up
// signal is an event, and two sets before a waiter runs make one wake.
TEST(XoThreadPool, JobsQueuedTogetherRunOnSeparateIdleWorkers) {
    // Whether two signals merge depends on timing, so the case is repeated.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        JobLog log;
        Blocker a;
        XoThreadPool pool(3, 3);
        // The count rises when a thread is created, which does not yet mean that the worker is
        // waiting for work.
        ASSERT_TRUE(xotest::eventually([&] { return pool.getLiveThreads() == 3; }));
        std::this_thread::sleep_for(milliseconds(2)); // the workers reach their wait
        ASSERT_TRUE(pool.enqueue(new Job(log, "a", a.body())));
        ASSERT_TRUE(pool.enqueue(new Job(log, "b")));
        // The worker of a is blocked, so b can run only if a second worker wakes. The first one
        // passes the signal on when it leaves work queued and not all workers are busy.
        EXPECT_TRUE(
            xotest::eventually([&] { return log.wasDeleted("b"); }, std::chrono::seconds(3)));
        a.release.open();
        EXPECT_TRUE(pool.shutdown(true, 5000));
        if (HasFailure()) break;
    }
}

TEST(XoThreadPool, AJobMayDeleteItsOwnPool) {
    for (int32_t workers : {1, 3}) {
        SCOPED_TRACE(workers);
        xotest::ReportCapture capture;
        JobLog log;
        const int32_t threadsBefore = xoLiveThreadCount();
        auto* pool = new XoThreadPool(workers, workers);
        xotest::Gate deleted;
        Blocker hold;
        ASSERT_TRUE(pool->enqueue(new Job(log, "deleter", [&] {
            hold.release.wait(std::chrono::seconds(30));
            delete pool;
            deleted.open();
        })));
        // With a single worker the next job is still queued when its pool goes.
        ASSERT_TRUE(pool->enqueue(new Job(log, "next")));
        hold.release.open();
        ASSERT_TRUE(deleted.wait(std::chrono::seconds(5)));
        // Nobody called shutdown, so the destructor reports it and then shuts down from inside the
        // job, leaving its own worker out of the wait.
        EXPECT_EQ(capture.count(kAssertId, "XoThreadPool", "87"), 1);
        // Polled, because the job is deleted only after its body, which opened the gate, has
        // returned.
        EXPECT_TRUE(xotest::eventually([&] { return log.wasDeleted("deleter"); }));
        // Needs no polling. A single worker does not drain behind itself, so shutdown deletes the
        // job unrun; with three, the others have finished it and left before the pool is gone.
        EXPECT_TRUE(log.wasDeleted("next"));
        EXPECT_TRUE(xotest::eventually([&] { return xoLiveThreadCount() <= threadsBefore; }));
    }
}

TEST(XoThreadPool, DrainingShutdownRunsTheQueueFirst) {
    JobLog log;
    Blocker a;
    XoThreadPool pool(1, 1);
    ASSERT_TRUE(pool.enqueue(new Job(log, "a", a.body())));
    ASSERT_TRUE(a.started.wait());
    ASSERT_TRUE(pool.enqueue(new Job(log, "b")));
    ASSERT_TRUE(pool.enqueue(new Job(log, "c")));

    std::atomic<int> result{-1};
    // The time-out, rounded up to 3 s, starts only after the queue has drained; the drain itself
    // has no limit.
    std::thread stopper([&] { result = pool.shutdown(true, 2500); });
    // Once shutdown has begun, jobs are refused.
    EXPECT_TRUE(xotest::eventually([&] {
        // A probe accepted before the shutdown begins waits behind c and is run by the drain; a
        // refused one is deleted here.
        auto probe = std::make_unique<Job>(log, "probe");
        if (!pool.enqueue(probe.get())) return true;
        probe.release(); // accepted: the pool owns it
        return false;
    }));
    EXPECT_EQ(result, -1); // still draining behind a
    a.release.open();
    stopper.join();
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(log.wasRun("b"));
    EXPECT_TRUE(log.wasRun("c"));
}

TEST(XoThreadPool, DestroyingARunningPoolReportsAndDrains) {
    xotest::ReportCapture capture;
    JobLog log;
    {
        XoThreadPool pool(1, 1);
        for (const char* name : {"a", "b", "c"})
            ASSERT_TRUE(pool.enqueue(new Job(log, name)));
    }
    EXPECT_EQ(capture.count(kAssertId, "XoThreadPool", "87"), 1);
    // The destructor drains the queue and then waits up to 30 s for the worker, so the jobs have
    // run when the scope ends.
    for (const char* name : {"a", "b", "c"})
        EXPECT_TRUE(log.wasRun(name)) << name;
}

TEST(XoThreadPool, FullQueueBlocksOutsideProducersButNotWorkers) {
    JobLog log;
    Blocker a;
    // One worker, room for two queued jobs, the default idle time-out, and producers that wait
    // when the queue is full.
    XoThreadPool pool(1, 1, 2, 0, true);
    EXPECT_EQ(pool.getQueueLimit(), 2);
    EXPECT_TRUE(pool.getBlockWhenFull());

    std::atomic<int> workerEnqueue{-1};
    ASSERT_TRUE(pool.enqueue(new Job(log, "a", [&] {
        a.started.open();
        a.release.wait(std::chrono::seconds(30));
        // The queue is full and a producer is blocked: a worker appends over the limit.
        workerEnqueue = pool.enqueue(new Job(log, "e"));
    })));
    ASSERT_TRUE(a.started.wait());
    // The worker has already taken a out of the queue, so b and c are what fills it.
    ASSERT_TRUE(pool.enqueue(new Job(log, "b")));
    ASSERT_TRUE(pool.enqueue(new Job(log, "c")));

    std::atomic<int> producer{-1};
    std::thread outside([&] { producer = pool.enqueue(new Job(log, "d")); });
    EXPECT_TRUE(xotest::eventually([&] { return pool.getWaitingProducers() == 1; }));
    // Still -1: the call has not returned.
    EXPECT_EQ(producer, -1);

    a.release.open();
    EXPECT_TRUE(xotest::eventually([&] { return workerEnqueue != -1; }));
    // Waiting for room would hang here, as the only worker is the one that empties the queue. With
    // e there are 3 jobs; taking b leaves 2, still full, and taking c leaves 1, which lets d in.
    EXPECT_EQ(workerEnqueue, 1);
    outside.join();
    EXPECT_EQ(producer, 1);
    EXPECT_TRUE(pool.shutdown(true, 5000));
    for (const char* name : {"b", "c", "d", "e"})
        EXPECT_TRUE(log.wasRun(name)) << name;
}

TEST(XoThreadPool, ExceptionFromAJobIsReportedAndTheWorkerGoesOn) {
    struct Case {
        const char* name;
        std::function<void()> body;
    };
    // The first case meets the handler for XoThrowable, the other two the catch-all; both report
    // the same way.
    const Case cases[] = {
        {"XoThrowable", [] { throw XoThrowable(); }},
        {"std::exception", [] { throw std::runtime_error("job failed"); }},
        {"other", [] { throw 7; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xotest::ReportCapture capture;
        JobLog log;
        XoThreadPool pool(1, 1);
        ASSERT_TRUE(pool.enqueue(new Job(log, "throws", c.body)));
        xotest::Gate next;
        ASSERT_TRUE(pool.enqueue(new Job(log, "next", [&] { next.open(); })));
        ASSERT_TRUE(next.wait());
        // The same single worker deletes the throwing job before it takes the next, so the open
        // gate proves the deletion.
        EXPECT_TRUE(log.wasDeleted("throws"));
        EXPECT_EQ(pool.getLiveThreads(), 1);
        // Polled, because a worker lowers the busy count only when it has the mutex again, after
        // the gate has opened.
        EXPECT_TRUE(xotest::eventually([&] { return pool.getBusyThreads() == 0; }));

        std::vector<xotest::Report> reports = capture.reports();
        // An ASSERT, since the lines below index the first report.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].id, kEscapedId);
        EXPECT_EQ(reports[0].category, zym::msgcat::kRuntime);
        EXPECT_EQ(reports[0].args, std::vector<std::string>{"XoThreadPool"});
        EXPECT_TRUE(reports[0].eventLog);
        EXPECT_TRUE(pool.shutdown(true, 5000));
    }
}
