#pragma once
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"
#include "platform/PlNamedMutex.h"

#include <cstdint>

// Named objects shared by every process of the machine that opens the same name. The
// order of the two locks inside is fixed: the local lock before the named mutex when
// taking, the named mutex before the local lock when releasing.

// A machine-wide lock: a local lock that lines up the threads of this process, then the
// named mutex that lines up the processes. The named mutex is recursive, and a holder
// that died leaves it abandoned, which counts as acquired.
class XoProcessMutex {
public:
    // Creates or opens the named mutex. When that fails the process reports
    // kNamedMutexFailed and ends with exit code 100: every user relies on having the lock.
    explicit XoProcessMutex(const XoString& name);
    XoProcessMutex(const XoProcessMutex&) = delete;
    XoProcessMutex& operator=(const XoProcessMutex&) = delete;
    virtual ~XoProcessMutex();

    // Local lock, then a wait without limit for the named mutex. False when that wait
    // failed (reported; the local lock stays held).
    bool lock();
    // Named mutex (a failure is reported), then the local lock; answers whether the
    // named mutex was released.
    bool unlock();

private:
    friend class XoProcessMutexGuard;
    friend class XoProcessCondition;

    // Without reports; the guard and the condition report for themselves.
    bool waitNamed();
    bool releaseNamed();

    PlNamedMutex handle;
    XoThreadOnlyMutex local{true};
};

// Scoped lock over an XoProcessMutex; reports a failed wait or release and never throws.
class XoProcessMutexGuard {
public:
    explicit XoProcessMutexGuard(XoProcessMutex* m);
    explicit XoProcessMutexGuard(XoProcessMutex& m) : XoProcessMutexGuard(&m) {}
    ~XoProcessMutexGuard();
    XoProcessMutexGuard(const XoProcessMutexGuard&) = delete;
    XoProcessMutexGuard& operator=(const XoProcessMutexGuard&) = delete;

private:
    XoProcessMutex* mutex;
};

// A machine-wide auto-reset wake-up: a signal with no waiter stays set until the next
// wait takes it; each signal releases at most one waiter.
class XoProcessCondition {
public:
    static constexpr int kFailed = 0;
    static constexpr int kSignalled = 1;
    static constexpr int kTimedOut = 2;

    // Reports an assertion and makes a condition whose waits fail.
    XoProcessCondition();
    // Creates (not signalled) or opens the named event; a failure is reported and leaves
    // a condition whose waits fail.
    explicit XoProcessCondition(const XoString& name);
    XoProcessCondition(const XoProcessCondition&) = delete;
    XoProcessCondition& operator=(const XoProcessCondition&) = delete;
    virtual ~XoProcessCondition();

    // The caller holds m. Gives m up (named mutex, then local lock), waits for the signal
    // (at most ms milliseconds; kPlInfinite: no limit), then takes m again in its order.
    // 1 signalled, 2 timed out, 0 failed; the answer is that of the wait for the signal.
    int wait(XoProcessMutex* m, uint32_t ms = kPlInfinite);
    int wait(XoProcessMutex& m, uint32_t ms = kPlInfinite) { return wait(&m, ms); }
    bool signal();

private:
    PlNamedEvent handle;
};
