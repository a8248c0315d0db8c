/*
 * Takes and gives up a machine-wide lock in two layers, and waits on a named event while that lock
 * is released. Direct locking, the scoped guard and the condition share the unreported steps
 * waitNamed and releaseNamed, and each adds its own assertion report. Because the local lock comes
 * first, the threads that share one mutex object reach the named mutex one at a time.
 */
#include "runtime/XoProcessMutex.h"

#include "core/XoAssert.h"
#include "core/XoMessageIds.h"
#include "core/XoUtf8String.h"
#include "runtime/DiagnosticLogger.h"

#include <cstdlib>

XoProcessMutex::XoProcessMutex(const XoString& name) {
    if (!handle.open(name.toUtf8().c_str())) {
        xoReportAssert(__FILE__, __LINE__);
        DiagnosticLogger::getLogger()->report(
            ErrorMessage(zym::msgcat::kRuntime, zym::msg::kNamedMutexFailed));
        // _Exit runs neither static destructors nor atexit handlers, so no cleanup code runs
        // without the lock.
        std::_Exit(100);
    }
}

XoProcessMutex::~XoProcessMutex() = default;

bool XoProcessMutex::waitNamed() {
    return handle.lock() != PlNamedMutex::LockResult::failed;
}

bool XoProcessMutex::releaseNamed() {
    return handle.unlock();
}

bool XoProcessMutex::lock() {
    local.lock();
    if (waitNamed()) return true;
    xoReportAssert(__FILE__, __LINE__);
    return false;
}

bool XoProcessMutex::unlock() {
    bool released = releaseNamed();
    if (!released) xoReportAssert(__FILE__, __LINE__);
    local.unlock();
    return released;
}

XoProcessMutexGuard::XoProcessMutexGuard(XoProcessMutex* m) : mutex(m) {
    mutex->local.lock();
    if (!mutex->waitNamed()) xoReportAssert(__FILE__, __LINE__);
}

XoProcessMutexGuard::~XoProcessMutexGuard() {
    if (!mutex->releaseNamed()) xoReportAssert(__FILE__, __LINE__);
    mutex->local.unlock();
}

XoProcessCondition::XoProcessCondition() {
    xoReportAssert(__FILE__, __LINE__);
}

XoProcessCondition::XoProcessCondition(const XoString& name) {
    if (!handle.open(name.toUtf8().c_str())) xoReportAssert(__FILE__, __LINE__);
}

XoProcessCondition::~XoProcessCondition() = default;

int XoProcessCondition::wait(XoProcessMutex* m, uint32_t ms) {
    // Gives up one level only: a caller that holds m twice would keep the named mutex during the
    // wait.
    if (!m->releaseNamed()) xoReportAssert(__FILE__, __LINE__);
    m->local.unlock();
    // A signal sent between the release above and this wait is not lost, because the event stays
    // set until a wait takes it.
    PlWaitResult r = handle.wait(ms);
    m->local.lock();
    if (!m->waitNamed()) xoReportAssert(__FILE__, __LINE__);
    switch (r) {
    case PlWaitResult::signalled:
        return kSignalled;
    case PlWaitResult::timeout:
        return kTimedOut;
    default:
        return kFailed;
    }
}

bool XoProcessCondition::signal() {
    return handle.set();
}
