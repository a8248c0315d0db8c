#pragma once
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
// threads at all (both 0 or below) runs each job on the caller's thread.
class XoThreadPool {
public:
    XoThreadPool(int32_t minThreads, int32_t maxThreads, int32_t queueLimit = -1,
                 uint32_t idleTimeoutMs = 0, bool blockWhenFull = false, bool flag = false);
    XoThreadPool(const XoThreadPool&) = delete;
    XoThreadPool& operator=(const XoThreadPool&) = delete;
    // Shuts the pool down if that was not done (reported as misuse), then waits
    // until every worker has left.
    virtual ~XoThreadPool();

    // True: the pool owns the job. False (stopping, stopped, or full without
    // blockWhenFull): the caller keeps it.
    bool enqueue(XoThreadPoolHandler* job);

    // Stops the pool once: refuses new jobs, with drain first waits until the queue
    // is empty, tells the workers to end and waits up to the timeout rounded up to
    // whole seconds for them, then deletes the jobs still queued. True when no
    // worker is left.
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
    static uint32_t coreWorker(void* pool);
    static uint32_t extraWorker(void* pool);
    void workerLoop(bool extra);
    bool startWorker(uint32_t (*routine)(void* pool));
    bool grow();
    void leave();
    void runJob(XoThreadPoolHandler* job);

    int32_t maxThreads;
    int32_t liveThreads = 0;
    int32_t busyThreads = 0;
    int32_t waitingProducers = 0;
    int32_t queueLimit;
    uint32_t idleTimeoutMs;
    bool blockWhenFull;
    bool stopping = false;
    bool stopped = false;
    XoThreadOnlyMutex mutex{true};
    XoConditionSignal workSignal;
    XoConditionSignal notFullSignal;
    XoConditionSignal emptySignal;
    XoConditionSignal leftSignal; // a worker has left
    XoQueue<XoThreadPoolHandler*> queue;
    std::map<uint32_t, uint32_t> workers;
};
