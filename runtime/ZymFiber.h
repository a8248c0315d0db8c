#pragma once
#include "core/XoPtr.h"
#include "core/XoThreadOnlyMutex.h"
#include "platform/PlFiber.h"
#include "runtime/IWorker.h"
#include "runtime/XoConditionSignal.h"
#include "runtime/XoThreadPool.h"

#include <atomic>
#include <cstdint>
#include <list>

// ---- Thread and fiber helpers ----

// Converts the calling thread into a fiber once; the fiber is kept in thread slot 6
// and converted back when the slot is cleared at thread end.
bool xoConvertToFiber();
// Converts the calling thread back (clears slot 6); true when it was no fiber.
bool xoConvertFiberToThread();
PlFiber* xoCurrentFiber();
// Converts the calling thread, then creates a fiber; null on failure.
PlFiber* xoCreateFiber(uint32_t commit, uint32_t reserve, PlFiberRoutine routine, void* parameter);
// Switches to target when both are given.
void xoSwitchToFiber(PlFiber* home, PlFiber* target);
// Switches to home when the calling thread runs another fiber.
void xoSwitchBack(PlFiber* home);
void xoDeleteFiber(PlFiber* fiber);

// ---- ZymFiber ----

// A worker with a stack of its own. A thread continues it (dispatch, runJob) and
// runs it until it suspends, which switches back to that thread. When an
// XoFiberMutex is handed to a suspended fiber, resume queues it on the process
// root's fiber pool (or a thread of its own), so it may go on on another thread.
// A fiber runs on one thread at a time: its gate is held by the thread running it.
class ZymFiber : public IWorker {
public:
    using Routine = void (*)(void* argument);

    static constexpr int kIdle = 0;
    static constexpr int kRunning = 1;
    static constexpr int kWaitingForMutex = 3;

    ZymFiber();
    ZymFiber(const ZymFiber&) = delete;
    ZymFiber& operator=(const ZymFiber&) = delete;
    ~ZymFiber() override;

    // Makes the fiber reusable: counts the use, clears thread ids, state and wait mutex.
    void reset();
    // Creates the stack and runs routine(argument) on it on this thread until the
    // fiber first suspends. False when the fiber cannot be created (or exists).
    bool start(uint32_t commit, uint32_t reserve, Routine routine, void* argument);
    // The same with the process-wide stack sizes.
    bool start(Routine routine, void* argument);
    // Stores a job and continues the fiber on this thread until it suspends.
    void runJob(Routine jobRoutine, void* jobArgument);
    // Hands the stored job over (null when none) and forgets it.
    Routine takeJob(void*& argument);

    int workerType() override { return 1; }
    // Switches back to the thread that continued the fiber; returns once some
    // thread continues it again. False when called from outside the fiber.
    bool suspend() override;
    // Queues the fiber to be continued; false only when that cannot be arranged.
    bool resume() override;
    // Continues the fiber on this thread until it suspends.
    void dispatch() override;
    void setState(int s) override { state.store(s, std::memory_order_relaxed); }
    void setWaitMutex(IMutex* mutex) override { waitMutex.store(mutex, std::memory_order_relaxed); }

    int getState() const { return state.load(std::memory_order_relaxed); }
    IMutex* getWaitMutex() const { return waitMutex.load(std::memory_order_relaxed); }
    uint32_t getCurrentThreadId() const { return currentThreadId.load(std::memory_order_relaxed); }
    uint32_t getLastThreadId() const { return lastThreadId.load(std::memory_order_relaxed); }
    int32_t getUseCount() const { return useCount.load(std::memory_order_relaxed); }
    int32_t getSuspendCount() const { return suspendCount.load(std::memory_order_relaxed); }
    int32_t getResumeCount() const { return resumeCount.load(std::memory_order_relaxed); }

    // The fiber that the calling code runs on (thread slot 5); null outside fibers.
    static ZymFiber* current();

    // Process-wide: fibers in existence, and the stack sizes of new fibers (4096 and
    // 262144 bytes until set; 0 keeps a size).
    static int32_t getLiveFibers();
    static void setStackSizes(uint32_t commit, uint32_t reserve);
    static uint32_t getStackCommit();
    static uint32_t getStackReserve();

private:
    void continueHere(); // with the gate held
    void bind();
    void unbind();
    static void fiberStart(void* record);
    static uint32_t dispatchThread(void* fiber);

    XoThreadOnlyMutex gate{false};
    PlFiber* homeFiber = nullptr;
    PlFiber* fiberHandle = nullptr;
    std::atomic<uint32_t> currentThreadId{0};
    std::atomic<uint32_t> lastThreadId{0};
    std::atomic<IMutex*> waitMutex{nullptr};
    Routine jobRoutine = nullptr;
    void* jobArgument = nullptr;
    std::atomic<int32_t> useCount{0};
    std::atomic<int> state{kIdle};
    std::atomic<int32_t> suspendCount{0};
    std::atomic<int32_t> resumeCount{0};
};

using ZymFiberPtr = XoPtr<ZymFiber>;

// The pool job of IRoot::queueFiber: continues the fiber, then drops the reference
// that the fiber took when it started to wait.
class QueueFiber : public XoThreadPoolHandler {
public:
    explicit QueueFiber(ZymFiber* fiber) : fiber(fiber) {}
    void run() override;

private:
    ZymFiber* fiber;
};

// ---- ZymFiberPool ----

// Keeps idle fibers for reuse. A fiber from acquire runs one job per runJob and
// then puts itself back. New fibers are made while the process has fewer than
// maxFibers.
class ZymFiberPool {
public:
    explicit ZymFiberPool(int32_t maxFibers);
    ZymFiberPool(const ZymFiberPool&) = delete;
    ZymFiberPool& operator=(const ZymFiberPool&) = delete;
    // Shuts down, then drops the idle fibers.
    virtual ~ZymFiberPool();

    // An idle or new fiber; empty when closed, at the limit or when a fiber cannot
    // be made.
    ZymFiberPtr acquire();
    // Takes a fiber back as idle.
    void release(ZymFiber* fiber);
    // With more than 10 idle fibers and fewer than a quarter as many active ones,
    // drops the oldest idle fibers down to four times the active ones.
    void trim();
    // Closes the pool and waits (10 s by default) for active fibers to come back.
    void shutdown();

    bool isClosed();
    int32_t getIdleCount() const { return idleCount.load(std::memory_order_relaxed); }
    int32_t getActiveCount() const { return activeCount.load(std::memory_order_relaxed); }
    // For tests: the steps and the limit of the shutdown's wait.
    void setShutdownWait(uint32_t stepMs, uint32_t limitMs);

private:
    static void fiberMain(void* pool);

    bool closed = false;
    XoThreadOnlyMutex mutex{false};
    std::list<ZymFiberPtr> idle;
    std::atomic<int32_t> idleCount{0};
    std::atomic<int32_t> activeCount{0};
    int32_t maxFibers;
    XoConditionSignal releasedSignal;
    uint32_t shutdownStepMs = 1000;
    uint32_t shutdownLimitMs = 10000;
};
