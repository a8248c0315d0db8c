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

// What the pool and its workers share. The pool holds one reference and every live
// worker one more, so the last of them to let go deletes it, together with any job
// still queued. All fields except liveThreads are guarded by mutex.
class XoThreadPool::State : public XoObject {
public:
    State(int32_t maxThreads, int32_t queueLimit, uint32_t idleTimeoutMs, bool blockWhenFull)
        : maxThreads(maxThreads), queueLimit(queueLimit), idleTimeoutMs(idleTimeoutMs),
          blockWhenFull(blockWhenFull) {}
    ~State() override {
        // A producer released by the shutdown may have queued a job after it was emptied.
        while (!queue.empty())
            delete queue.pop();
    }

    static uint32_t coreWorker(void* state);
    static uint32_t extraWorker(void* state);
    void workerLoop(bool extra);
    bool startWorker(uint32_t (*routine)(void* state));
    bool grow();
    void leave();
    static void runJob(XoThreadPoolHandler* job);
    bool isWorker() { return workers.find(plCurrentThreadId()) != workers.end(); }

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

XoThreadPool::XoThreadPool(int32_t minThreads, int32_t maxThreads, int32_t queueLimit,
                           uint32_t idleTimeoutMs, bool blockWhenFull, bool flag)
    : state(new State(maxThreads, queueLimit, idleTimeoutMs ? idleTimeoutMs : kDefaultIdleTimeoutMs,
                      blockWhenFull)) {
    if (minThreads <= 0 && maxThreads <= 0) return;
    state->maxThreads = std::max({maxThreads, int32_t(1), minThreads});
    XoMutexGuard guard(state->mutex);
    for (int32_t i = 0; i < minThreads; ++i)
        state->startWorker(&State::coreWorker);
}

XoThreadPool::~XoThreadPool() {
    bool wasStopped;
    {
        XoMutexGuard guard(state->mutex);
        wasStopped = state->stopped;
    }
    // A pool without threads has nothing to stop.
    if (!wasStopped && state->maxThreads > 0) {
        xoReportAssert("XoThreadPool", 87);
        shutdown(true, 30000);
    }
    // Workers still running a job keep the state alive until they leave.
}

bool XoThreadPool::enqueue(XoThreadPoolHandler* job) {
    if (!job) return false;
    State* s = state.get();
    if (s->maxThreads <= 0) {
        State::runJob(job);
        return true;
    }
    XoPtr<State> hold; // keeps the state while this producer waits for room
    XoMutexGuard guard(s->mutex);
    if (s->stopped || s->stopping) return false;
    auto full = [s] { return s->queueLimit >= 0 && s->queue.size() >= s->queueLimit; };
    if (full()) {
        if (!s->blockWhenFull) return false;
        // A worker of the pool never blocks here; it appends over the limit.
        if (!s->isWorker()) {
            hold = state;
            while (full() && !s->stopped && !s->stopping) {
                ++s->waitingProducers;
                s->notFullSignal.wait(&s->mutex);
                --s->waitingProducers;
            }
        }
    }
    s->queue.push(job);
    const int32_t live = xoAtomicRead(&s->liveThreads);
    if (s->busyThreads < live || s->queue.size() == 1) s->workSignal.signal();
    // Extra workers are otherwise started only by running workers, so a pool
    // without core workers starts its first one here.
    if (live == 0 && !s->stopped) s->startWorker(&State::extraWorker);
    return true;
}

bool XoThreadPool::shutdown(bool drain, uint32_t timeoutMs) {
    State* s = state.get();
    if (s->maxThreads <= 0) return xoAtomicRead(&s->liveThreads) == 0;
    // A worker of this pool that shuts it down (a job deleting its pool) waits
    // neither for itself nor for its own job's place in the queue.
    int32_t self;
    {
        XoMutexGuard guard(s->mutex);
        if (s->stopped || s->stopping) return false;
        s->stopping = true;
        self = s->isWorker() ? 1 : 0;
        if (drain) {
            while (!s->queue.empty() && xoAtomicRead(&s->liveThreads) > self)
                s->emptySignal.wait(&s->mutex);
        }
        s->stopped = true;
    }
    s->notFullSignal.signal();
    s->workSignal.signal();

    // Up to the time-out rounded up to whole seconds, in waits of at most a second;
    // a leaving worker cuts a wait short.
    uint64_t budgetMs =
        uint64_t(timeoutMs / kWaitStepMs + (timeoutMs % kWaitStepMs ? 1 : 0)) * kWaitStepMs;
    const auto start = std::chrono::steady_clock::now();
    {
        XoMutexGuard guard(s->mutex);
        for (;;) {
            if (xoAtomicRead(&s->liveThreads) <= self) break;
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
            if (uint64_t(elapsed) >= budgetMs) break;
            s->leftSignal.timedWait(&s->mutex,
                                    uint32_t(std::min<uint64_t>(kWaitStepMs, budgetMs - elapsed)));
        }
        while (!s->queue.empty())
            delete s->queue.pop();
    }
    return xoAtomicRead(&s->liveThreads) <= self;
}

uint32_t XoThreadPool::State::coreWorker(void* state) {
    static_cast<State*>(state)->workerLoop(false);
    return 0;
}

uint32_t XoThreadPool::State::extraWorker(void* state) {
    static_cast<State*>(state)->workerLoop(true);
    return 0;
}

void XoThreadPool::State::workerLoop(bool extra) {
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
        if (queue.empty()) {
            emptySignal.signal();
        } else if (busyThreads + 1 < xoAtomicRead(&liveThreads)) {
            // The wake-up is an event: jobs queued together may have left a single
            // set for several idle workers, so pass it on while work remains.
            workSignal.signal();
        }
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

bool XoThreadPool::State::startWorker(uint32_t (*routine)(void*)) {
    // Called with the mutex held.
    addRef(); // the worker's
    uint32_t id = xoCreateThread(nullptr, routine, this, 0);
    if (id == 0) {
        release(); // the pool's reference remains: this is never the last
        return false;
    }
    xoAtomicIncrement(&liveThreads);
    workers[id] = id;
    return true;
}

bool XoThreadPool::State::grow() {
    const int32_t live = xoAtomicRead(&liveThreads);
    if (busyThreads != live || live >= maxThreads || queue.empty()) return false;
    return startWorker(&State::extraWorker);
}

void XoThreadPool::State::leave() {
    {
        XoMutexGuard guard(mutex);
        workers.erase(plCurrentThreadId());
        xoAtomicDecrement(&liveThreads);
        leftSignal.signal();
    }
    // The worker's last use of the state.
    release();
}

void XoThreadPool::State::runJob(XoThreadPoolHandler* job) {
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
    XoMutexGuard guard(state->mutex);
    return state->queueLimit;
}

bool XoThreadPool::getBlockWhenFull() {
    XoMutexGuard guard(state->mutex);
    return state->blockWhenFull;
}

int32_t XoThreadPool::getMaxThreads() {
    XoMutexGuard guard(state->mutex);
    return state->maxThreads;
}

int32_t XoThreadPool::getBusyThreads() {
    XoMutexGuard guard(state->mutex);
    return state->busyThreads;
}

int32_t XoThreadPool::getWaitingProducers() {
    XoMutexGuard guard(state->mutex);
    return state->waitingProducers;
}

bool XoThreadPool::isStopped() {
    XoMutexGuard guard(state->mutex);
    return state->stopped;
}

int32_t XoThreadPool::getLiveThreads() {
    return xoAtomicRead(&state->liveThreads);
}

int32_t XoThreadPool::getQueuedJobs() {
    XoMutexGuard guard(state->mutex);
    return state->queue.size();
}
