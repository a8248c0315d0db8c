/*
 * Runs jobs on separate stacks that one thread can leave and another can pick up again. The thread
 * that enters a fiber takes its gate, records where to return to, binds the fiber to a thread slot
 * and switches stacks. It comes back from that switch when the fiber suspends, then unbinds and
 * lets go of the gate. A waiting fiber is continued through resume, which has a pool job or a new
 * thread call dispatch. The pool parks its fibers between jobs: acquire reuses or starts one,
 * runJob gives it work, and its main loop releases and parks it again.
 */
#include "runtime/ZymFiber.h"

#include "core/XoAssert.h"
#include "core/XoMutexGuard.h"
#include "core/XoThreadSlots.h"
#include "platform/PlThread.h"
#include "runtime/IRoot.h"
#include "runtime/XoThreadStart.h"
#include "runtime/XoTimeValue.h"

namespace {

std::atomic<int32_t> liveFibers{0};
std::atomic<uint32_t> fiberStackCommit{4096};
std::atomic<uint32_t> fiberStackReserve{262144};

void convertBack(void* fiber) {
    plConvertFiberToThread(static_cast<PlFiber*>(fiber));
}

void releaseBoundFiber(void* worker) {
    static_cast<IWorker*>(worker)->release();
}

// Lives on the starting thread's stack until the fiber has read it.
struct StartRecord {
    ZymFiber::Routine routine;
    void* argument;
};

} // namespace

// ---- Thread and fiber helpers ----

bool xoConvertToFiber() {
    if (xoGetThreadSlot(kXoOwnFiberSlot)) return true;
    PlFiber* fiber = plConvertThreadToFiber();
    if (!fiber) return false;
    // The slot's cleanup is what undoes the conversion later, so without the slot it is undone at
    // once.
    if (!xoSetThreadSlot(kXoOwnFiberSlot, fiber, &convertBack)) {
        plConvertFiberToThread(fiber);
        return false;
    }
    return true;
}

bool xoConvertFiberToThread() {
    if (!xoGetThreadSlot(kXoOwnFiberSlot)) return true;
    // The slot's cleanup converts the thread back.
    return xoSetThreadSlot(kXoOwnFiberSlot, nullptr, nullptr);
}

PlFiber* xoCurrentFiber() {
    return plCurrentFiber();
}

PlFiber* xoCreateFiber(uint32_t commit, uint32_t reserve, PlFiberRoutine routine, void* parameter) {
    if (!xoConvertToFiber()) return nullptr;
    return plCreateFiber(commit, reserve, routine, parameter);
}

void xoSwitchToFiber(PlFiber* home, PlFiber* target) {
    // home is only checked, not switched to: without it the target would have no fiber to return
    // to.
    if (!home || !target) return;
    if (!xoConvertToFiber()) return;
    plSwitchToFiber(target);
}

void xoSwitchBack(PlFiber* home) {
    PlFiber* current = plCurrentFiber();
    if (home && current && current != home) plSwitchToFiber(home);
}

void xoDeleteFiber(PlFiber* fiber) {
    if (fiber) plDeleteFiber(fiber);
}

// ---- ZymFiber ----

ZymFiber::ZymFiber() {
    liveFibers.fetch_add(1, std::memory_order_acq_rel);
    reset();
}

ZymFiber::~ZymFiber() {
    liveFibers.fetch_sub(1, std::memory_order_acq_rel);
    xoDeleteFiber(fiberHandle);
}

void ZymFiber::reset() {
    // The constructor also comes through here, so a new fiber starts at 1 and has 2 after its
    // first release to a pool.
    useCount.fetch_add(1, std::memory_order_relaxed);
    currentThreadId = 0;
    lastThreadId = 0;
    state = kIdle;
    waitMutex = nullptr;
}

ZymFiber* ZymFiber::current() {
    // The slot stores an IWorker pointer, so the void pointer must be read back as that type
    // before the downcast.
    return static_cast<ZymFiber*>(static_cast<IWorker*>(xoGetThreadSlot(kXoCurrentFiberSlot)));
}

int32_t ZymFiber::getLiveFibers() {
    return liveFibers.load(std::memory_order_acquire);
}

void ZymFiber::setStackSizes(uint32_t commit, uint32_t reserve) {
    if (commit) fiberStackCommit = commit;
    if (reserve) fiberStackReserve = reserve;
}

uint32_t ZymFiber::getStackCommit() {
    return fiberStackCommit;
}

uint32_t ZymFiber::getStackReserve() {
    return fiberStackReserve;
}

void ZymFiber::bind() {
    addRef();
    if (!xoSetThreadSlot(kXoCurrentFiberSlot, static_cast<IWorker*>(this), &releaseBoundFiber))
        release();
}

void ZymFiber::unbind() {
    lastThreadId = currentThreadId.load();
    currentThreadId = 0;
    // Drops the binding's reference; the caller still holds one.
    xoSetThreadSlot(kXoCurrentFiberSlot, nullptr, nullptr);
}

// The home fiber is recorded anew each time, because a different thread may continue the fiber.
// Binding and state come before the switch, as the fiber's code relies on them; afterwards the
// state stays as the fiber left it, for example kWaitingForMutex.
void ZymFiber::continueHere() {
    resumeCount.fetch_add(1, std::memory_order_relaxed);
    xoConvertToFiber();
    homeFiber = xoCurrentFiber();
    currentThreadId = plCurrentThreadId();
    bind();
    state = kRunning;
    xoSwitchToFiber(homeFiber, fiberHandle);
    unbind();
}

void ZymFiber::fiberStart(void* record) {
    // Copied first, because start may return, and its record vanish, as soon as the routine
    // suspends.
    const StartRecord start = *static_cast<StartRecord*>(record);
    start.routine(start.argument);
}

bool ZymFiber::start(uint32_t commit, uint32_t reserve, Routine r, void* argument) {
    // self is declared before guard and so destroyed after it: the gate is a member and must be
    // unlocked before the last reference can go. runJob and dispatch rely on the same order.
    XoPtr<ZymFiber> self(this);
    XoMutexGuard guard(gate);
    if (fiberHandle || !r) return false;
    xoConvertToFiber();
    homeFiber = xoCurrentFiber();
    currentThreadId = plCurrentThreadId();
    bind();
    state = kRunning;
    StartRecord record{r, argument};
    fiberHandle = xoCreateFiber(commit, reserve, &ZymFiber::fiberStart, &record);
    // The handle must be stored before the switch, since suspend compares the running fiber with
    // it.
    if (fiberHandle) xoSwitchToFiber(homeFiber, fiberHandle);
    unbind();
    return fiberHandle != nullptr;
}

bool ZymFiber::start(Routine r, void* argument) {
    return start(fiberStackCommit, fiberStackReserve, r, argument);
}

void ZymFiber::runJob(Routine job, void* argument) {
    XoPtr<ZymFiber> self(this);
    XoMutexGuard guard(gate);
    jobRoutine = job;
    jobArgument = argument;
    continueHere();
}

ZymFiber::Routine ZymFiber::takeJob(void*& argument) {
    // Called inside the fiber, whose running thread holds the gate.
    Routine job = jobRoutine;
    argument = jobArgument;
    // Cleared so that a continuation without a new job does not run the old one again.
    jobRoutine = nullptr;
    jobArgument = nullptr;
    return job;
}

bool ZymFiber::suspend() {
    if (!fiberHandle || xoCurrentFiber() != fiberHandle) return false;
    // No counted lock may be held here, because the fiber can go on on a thread that does not own
    // it.
    if (xoHeldLockCount() > 0) xoReportAssert("ZymFiber", 358);
    suspendCount.fetch_add(1, std::memory_order_relaxed);
    xoSwitchBack(homeFiber);
    // Continued, possibly by another thread: nothing thread-local read before holds.
    return true;
}

void ZymFiber::dispatch() {
    XoPtr<ZymFiber> self(this);
    XoMutexGuard guard(gate);
    continueHere();
}

uint32_t ZymFiber::dispatchThread(void* fiber) {
    auto* f = static_cast<ZymFiber*>(fiber);
    f->dispatch();
    f->release();
    return 0;
}

// Adds no reference itself: the pool job and the thread both end with a release, so a true result
// uses up one reference of the caller's.
bool ZymFiber::resume() {
    if (IRoot* root = getRoot())
        if (root->queueFiber(this) != -1) return true;
    return xoCreateThread(nullptr, &ZymFiber::dispatchThread, this, 0) != 0;
}

void QueueFiber::run() {
    fiber->dispatch();
    fiber->release();
}

// ---- ZymFiberPool ----

ZymFiberPool::ZymFiberPool(int32_t maxFibers) : maxFibers(maxFibers) {}

ZymFiberPool::~ZymFiberPool() {
    shutdown();
    std::list<ZymFiberPtr> dropped;
    {
        XoMutexGuard guard(mutex);
        dropped.swap(idle);
        idleCount = 0;
    }
}

void ZymFiberPool::fiberMain(void* argument) {
    auto* pool = static_cast<ZymFiberPool*>(argument);
    ZymFiber* fiber = ZymFiber::current();
    if (!fiber) return;
    // Only plain pointers live on this stack: it is dropped unwound when the
    // fiber is deleted.
    while (!pool->isClosed()) {
        // On the first pass this returns control to start, and so to acquire; later the fiber
        // waits here for its next runJob.
        fiber->suspend();
        void* jobArgument = nullptr;
        if (ZymFiber::Routine job = fiber->takeJob(jobArgument)) job(jobArgument);
        pool->release(fiber);
    }
    fiber->suspend();
}

ZymFiberPtr ZymFiberPool::acquire() {
    XoMutexGuard guard(mutex);
    if (closed) return ZymFiberPtr();
    ZymFiberPtr fiber;
    if (!idle.empty()) {
        fiber = idle.front();
        idle.pop_front();
        --idleCount;
    } else if (ZymFiber::getLiveFibers() < maxFibers) {
        fiber = new ZymFiber;
        // start runs fiberMain up to its first suspend while this mutex is held, and isClosed
        // locks it again on the same thread, so the mutex must allow that.
        if (!fiber->start(&ZymFiberPool::fiberMain, this)) return ZymFiberPtr();
    }
    if (fiber) ++activeCount;
    return fiber;
}

void ZymFiberPool::release(ZymFiber* fiber) {
    if (!fiber) return;
    XoMutexGuard guard(mutex);
    fiber->reset();
    // When fiberMain calls this, the fiber is still running. A thread that acquires it now waits
    // at the gate in runJob until the fiber has suspended.
    idle.emplace_back(fiber);
    --activeCount;
    ++idleCount;
    if (closed && activeCount <= 0) releasedSignal.signal();
}

void ZymFiberPool::trim() {
    std::list<ZymFiberPtr> dropped; // the fibers die after the lock
    XoMutexGuard guard(mutex);
    const int32_t idleNow = idleCount;
    const int32_t active = activeCount;
    // 11 idle and 2 active give 11 - 8 = 3 to drop, leaving 8; 40 idle and 10 active drop none, as
    // 40 is not below 40. With none active, 12 idle all go. release appends at the back, so the
    // front is the oldest.
    if (idleNow > 10 && active < idleNow && 4 * active < idleNow) {
        for (int32_t i = idleNow - 4 * active; i > 0 && !idle.empty(); --i) {
            dropped.splice(dropped.end(), idle, idle.begin());
            --idleCount;
        }
    }
}

void ZymFiberPool::shutdown() {
    XoMutexGuard guard(mutex);
    if (closed) return;
    closed = true;
    const uint64_t started = xoTickCount64();
    // The count is checked again after each step. A last step can begin just before the limit, so
    // the defaults of 1000 and 10000 can take nearly 11 s.
    while (activeCount > 0 && xoTickCount64() - started < shutdownLimitMs)
        releasedSignal.timedWait(mutex, shutdownStepMs);
}

bool ZymFiberPool::isClosed() {
    XoMutexGuard guard(mutex);
    return closed;
}

void ZymFiberPool::setShutdownWait(uint32_t stepMs, uint32_t limitMs) {
    XoMutexGuard guard(mutex);
    shutdownStepMs = stepMs;
    shutdownLimitMs = limitMs;
}
