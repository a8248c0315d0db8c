#pragma once
#include "core/XoPtr.h"
#include "core/XoThreadOnlyMutex.h"
#include "runtime/XoConditionSignal.h"
#include "runtime/XoQueue.h"

#include <cstdint>
#include <map>

// A job of a thread pool. The pool owns every job it has accepted and deletes it
// after running it (or unrun, when the pool stops with the job still queued).
class XoThreadPoolHandler {
public:
    virtual ~XoThreadPoolHandler() = default;
    virtual void run() = 0;
};

// Runs queued jobs on worker threads: minThreads core workers started with the
// pool, and extra workers started one at a time while every worker is busy, up
// to maxThreads, which end after idleTimeoutMs without work. A pool with no
// threads at all (both 0 or below) runs each job on the caller's thread. The
// queue and the counters live in a state that the pool and each worker hold, so
// a worker still running a job when the pool is destroyed ends on that state.
class XoThreadPool {
public:
    XoThreadPool(int32_t minThreads, int32_t maxThreads, int32_t queueLimit = -1,
                 uint32_t idleTimeoutMs = 0, bool blockWhenFull = false, bool flag = false);
    XoThreadPool(const XoThreadPool&) = delete;
    XoThreadPool& operator=(const XoThreadPool&) = delete;
    // Shuts the pool down if that was not done (reported as misuse) and waits no
    // longer than that shutdown does. A job may destroy its own pool.
    virtual ~XoThreadPool();

    // True: the pool owns the job. False (stopping, stopped, or full without
    // blockWhenFull): the caller keeps it.
    bool enqueue(XoThreadPoolHandler* job);

    // Stops the pool once: refuses new jobs, with drain first waits until the queue
    // is empty, tells the workers to end and waits up to the timeout rounded up to
    // whole seconds for them, then deletes the jobs still queued. True when no
    // worker is left; a worker of this pool that calls it does not count itself.
    bool shutdown(bool drain, uint32_t timeoutMs);

    int32_t getQueueLimit();
    bool getBlockWhenFull();
    int32_t getMaxThreads();
    int32_t getBusyThreads();
    int32_t getWaitingProducers();
    bool isStopped();
    int32_t getLiveThreads();
    int32_t getQueuedJobs();

private:
    class State;

    XoPtr<State> state;
};
