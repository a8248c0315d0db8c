#include "runtime/XoThreadPool.h"

#include "core/XoAssert.h"
#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "core/XoObject.h"
#include "core/XoThrowable.h"
#include "platform/PlThread.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/DiagnosticMessage.h"
#include "runtime/XoThreadStart.h"

#include <algorithm>
#include <chrono>

namespace {

constexpr uint32_t kDefaultIdleTimeoutMs = 600000;
constexpr uint32_t kWaitStepMs = 1000;

void reportEscapedJobException() {
    DiagnosticLogger::getLogger()->report(
        ErrorMessage(zym::msgcat::kRuntime, zym::msg::kExceptionCaught, u"XoThreadPool"));
}

} // namespace

XoThreadPool::XoThreadPool(int32_t minThreads, int32_t maxThreads, int32_t queueLimit,
                           uint32_t idleTimeoutMs, bool blockWhenFull, bool flag)
    : maxThreads(maxThreads), queueLimit(queueLimit),
      idleTimeoutMs(idleTimeoutMs ? idleTimeoutMs : kDefaultIdleTimeoutMs),
      blockWhenFull(blockWhenFull) {
    if (minThreads <= 0 && maxThreads <= 0) return;
    this->maxThreads = std::max({maxThreads, int32_t(1), minThreads});
    XoMutexGuard guard(mutex);
    for (int32_t i = 0; i < minThreads; ++i)
        startWorker(&XoThreadPool::coreWorker);
}

XoThreadPool::~XoThreadPool() {
    bool wasStopped;
    {
        XoMutexGuard guard(mutex);
        wasStopped = stopped;
    }
    // A pool without threads has nothing to stop.
    if (!wasStopped && maxThreads > 0) {
        xoReportAssert("XoThreadPool", 87);
        shutdown(true, 30000);
    }
    // A worker still running a job after the bounded wait must not find the pool
    // gone: wait until every worker has left. A worker's last use of the pool is
    // the unlock that follows its departure.
    XoMutexGuard guard(mutex);
    while (xoAtomicRead(&liveThreads) > 0)
        leftSignal.timedWait(&mutex, kWaitStepMs);
    // A producer released by the shutdown may have queued a job after it was emptied.
    while (!queue.empty())
        delete queue.pop();
}

bool XoThreadPool::enqueue(XoThreadPoolHandler* job) {
    if (!job) return false;
    if (maxThreads <= 0) {
        runJob(job);
        return true;
    }
    XoMutexGuard guard(mutex);
    if (stopped || stopping) return false;
    auto full = [this] { return queueLimit >= 0 && queue.size() >= queueLimit; };
    if (full()) {
        if (!blockWhenFull) return false;
        // A worker of the pool never blocks here; it appends over the limit.
        if (workers.find(plCurrentThreadId()) == workers.end()) {
            while (full() && !stopped && !stopping) {
                ++waitingProducers;
                notFullSignal.wait(&mutex);
                --waitingProducers;
            }
        }
    }
    queue.push(job);
    const int32_t live = xoAtomicRead(&liveThreads);
    if (busyThreads < live || queue.size() == 1) workSignal.signal();
    // Extra workers are otherwise started only by running workers, so a pool
    // without core workers starts its first one here.
    if (live == 0 && !stopped) startWorker(&XoThreadPool::extraWorker);
    return true;
}

bool XoThreadPool::shutdown(bool drain, uint32_t timeoutMs) {
    if (maxThreads <= 0) return xoAtomicRead(&liveThreads) == 0;
    {
        XoMutexGuard guard(mutex);
        if (stopped || stopping) return false;
        stopping = true;
        if (drain) {
            while (!queue.empty() && xoAtomicRead(&liveThreads) > 0)
                emptySignal.wait(&mutex);
        }
        stopped = true;
    }
    notFullSignal.signal();
    workSignal.signal();

    // Up to the time-out rounded up to whole seconds, in waits of at most a second;
    // a leaving worker cuts a wait short.
    uint64_t budgetMs =
        uint64_t(timeoutMs / kWaitStepMs + (timeoutMs % kWaitStepMs ? 1 : 0)) * kWaitStepMs;
    const auto start = std::chrono::steady_clock::now();
    {
        XoMutexGuard guard(mutex);
        for (;;) {
            if (xoAtomicRead(&liveThreads) <= 0) break;
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
            if (uint64_t(elapsed) >= budgetMs) break;
            leftSignal.timedWait(&mutex,
                                 uint32_t(std::min<uint64_t>(kWaitStepMs, budgetMs - elapsed)));
        }
        while (!queue.empty())
            delete queue.pop();
    }
    return xoAtomicRead(&liveThreads) == 0;
}

uint32_t XoThreadPool::coreWorker(void* pool) {
    static_cast<XoThreadPool*>(pool)->workerLoop(false);
    return 0;
}

uint32_t XoThreadPool::extraWorker(void* pool) {
    static_cast<XoThreadPool*>(pool)->workerLoop(true);
    return 0;
}

void XoThreadPool::workerLoop(bool extra) {
    bool firstPass = true;
    mutex.lock();
    for (;;) {
        if (!firstPass) --busyThreads; // the previous job is done
        firstPass = false;
        while (queue.empty()) {
            if (stopped) goto end;
            if (waitingProducers > 0) notFullSignal.signal();
            if (!extra) {
                workSignal.wait(&mutex);
            } else if (workSignal.timedWait(&mutex, idleTimeoutMs) ==
                       XoConditionSignal::kTimedOut) {
                // Idle for the whole time-out: leave, unless this is the last worker
                // and a job came in meanwhile (nobody else would take it).
                if (queue.empty() || stopped || xoAtomicRead(&liveThreads) > 1) {
                    mutex.unlock();
                    leave();
                    return;
                }
            }
        }
        if (stopped) break; // jobs still queued are left to the shutdown

        XoThreadPoolHandler* job = queue.pop();
        if (blockWhenFull && ((!extra && waitingProducers > 0) || queue.size() == queueLimit - 1))
            notFullSignal.signal();
        if (queue.empty()) emptySignal.signal();
        ++busyThreads;
        grow();
        mutex.unlock();
        runJob(job);
        mutex.lock();
    }
end:
    mutex.unlock();
    workSignal.signal(); // the next idle worker wakes and sees `stopped` too
    leave();
}

bool XoThreadPool::startWorker(uint32_t (*routine)(void*)) {
    // Called with the mutex held.
    uint32_t id = xoCreateThread(nullptr, routine, this, 0);
    if (id == 0) return false;
    xoAtomicIncrement(&liveThreads);
    workers[id] = id;
    return true;
}

bool XoThreadPool::grow() {
    const int32_t live = xoAtomicRead(&liveThreads);
    if (busyThreads != live || live >= maxThreads || queue.empty()) return false;
    return startWorker(&XoThreadPool::extraWorker);
}

void XoThreadPool::leave() {
    // After this unlock the worker no longer touches the pool.
    XoMutexGuard guard(mutex);
    workers.erase(plCurrentThreadId());
    xoAtomicDecrement(&liveThreads);
    leftSignal.signal();
}

void XoThreadPool::runJob(XoThreadPoolHandler* job) {
    // An exception escaping a job ends neither the job's ownership nor the worker.
    try {
        job->run();
    } catch (const XoThrowable&) {
        reportEscapedJobException();
    } catch (...) {
        reportEscapedJobException();
    }
    delete job;
}

int32_t XoThreadPool::getQueueLimit() {
    XoMutexGuard guard(mutex);
    return queueLimit;
}

bool XoThreadPool::getBlockWhenFull() {
    XoMutexGuard guard(mutex);
    return blockWhenFull;
}

int32_t XoThreadPool::getMaxThreads() {
    XoMutexGuard guard(mutex);
    return maxThreads;
}

int32_t XoThreadPool::getBusyThreads() {
    XoMutexGuard guard(mutex);
    return busyThreads;
}

int32_t XoThreadPool::getWaitingProducers() {
    XoMutexGuard guard(mutex);
    return waitingProducers;
}

bool XoThreadPool::isStopped() {
    XoMutexGuard guard(mutex);
    return stopped;
}

int32_t XoThreadPool::getLiveThreads() {
    return xoAtomicRead(&liveThreads);
}

int32_t XoThreadPool::getQueuedJobs() {
    XoMutexGuard guard(mutex);
    return queue.size();
}
