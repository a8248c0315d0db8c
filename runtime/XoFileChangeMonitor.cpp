/*
 * Looks at the watched files from one polling thread and calls the handlers of those that became
 * newer. The monitor and the thread share a reference-counted State, so either may end first. Its
 * mutex guards the watches and the stop request, while endLock guards the thread's start and end.
 * poll gathers the changed watches under the mutex and calls their handlers after releasing it.
 * stop sets the request, empties the watches, wakes the thread and waits for its end.
 */
#include "runtime/XoFileChangeMonitor.h"

#include "core/XoAssert.h"
#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "core/XoThreadOnlyMutex.h"
#include "core/XoThrowable.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/DiagnosticMessage.h"
#include "runtime/XoConditionSignal.h"
#include "runtime/XoThreadStart.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <vector>

namespace {

constexpr int kStopWaits = 60;
constexpr uint32_t kStopWaitMs = 1000;
// About 24.8 days; longer intervals are cut to this, negative ones become 0.
constexpr int64_t kLongestIntervalMs = 0x7FFFFFFF;

bool isNewer(const XoFileStat& now, const XoFileStat& before) {
    // Whole seconds decide first and nanoseconds only break a tie: 100 s 5 ns is newer than 100 s
    // 4 ns, but 99 s 900 ns is not newer than 100 s 0 ns.
    if (now.modified != before.modified) return now.modified > before.modified;
    return now.modifiedNs > before.modifiedNs;
}

void notify(const XoFileChangeCtxPtr& watch) {
    XoFileChangeHandlerPtr handler = watch->handler;
    if (!handler) return;
    // A throwing handler is reported here, so the polling thread goes on with the next watch.
    try {
        handler->onFileChanged(watch->path);
    } catch (const XoThrowable&) {
        DiagnosticLogger::getLogger()->report(ErrorMessage(
            zym::msgcat::kRuntime, zym::msg::kExceptionCaught, u"XoFileChangeMonitor"));
    } catch (const std::exception&) {
        DiagnosticLogger::getLogger()->report(ErrorMessage(
            zym::msgcat::kRuntime, zym::msg::kExceptionCaught, u"XoFileChangeMonitor"));
    }
}

} // namespace

XoFileChangeCtx::XoFileChangeCtx(const XoString& path, uint32_t userValue,
                                 const XoFileChangeHandlerPtr& handler)
    : path(path), userValue(userValue), handler(handler) {
    // With a zeroed status, a file that appears before the next poll counts as newer and is
    // reported.
    if (xoStat(path, lastStat) != 0) lastStat = XoFileStat{};
}

// What the monitor and its polling thread share; each holds a reference.
class XoFileChangeMonitor::State : public XoObject {
public:
    // True before any thread runs, so watches can be added at once, also with an interval of 0.
    std::atomic<bool> running{true};
    bool stopRequested = false;
    XoThreadOnlyMutex mutex{true};
    XoConditionSignal wakeSignal;
    std::map<XoString, XoFileChangeCtxPtr, XoStringLessNoCase> watches;
    uint32_t intervalMs = 0;
    // The end of the polling thread.
    XoThreadOnlyMutex endLock{true};
    XoConditionSignal endedSignal;
    bool threadStarted = false;
};

XoFileChangeMonitor::XoFileChangeMonitor(uint32_t intervalSeconds)
    : XoFileChangeMonitor(std::chrono::milliseconds(int64_t(intervalSeconds) * 1000)) {}

XoFileChangeMonitor::XoFileChangeMonitor(std::chrono::milliseconds interval) : state(new State) {
    state->intervalMs =
        static_cast<uint32_t>(std::clamp<int64_t>(interval.count(), 0, kLongestIntervalMs));
    if (state->intervalMs != 0) startThread();
}

void XoFileChangeMonitor::startThread() {
    {
        XoMutexGuard guard(state->endLock);
        state->threadStarted = true;
    }
    // Taken before the thread exists, since a short-lived thread could drop its reference before
    // xoCreateThread returns. When creation fails it is given back below.
    state->addRef(); // the polling thread's
    if (xoCreateThread(nullptr, &XoFileChangeMonitor::poll, state.get(), 1) != 0) return;
    state->release();
    XoMutexGuard guard(state->endLock);
    state->threadStarted = false;
    state->running = false;
}

XoFileChangeMonitor::~XoFileChangeMonitor() {
    // With an interval of 0 running stays true, but threadStarted is false, so stop does not wait
    // and nothing is reported.
    if (state->running) stop();
    bool alive;
    {
        XoMutexGuard guard(state->endLock);
        alive = state->threadStarted && state->running;
    }
    if (alive) xoReportAssert("XoFileChangeMonitor", 81);
}

bool XoFileChangeMonitor::addWatch(const XoString& path, uint32_t userValue,
                                   const XoFileChangeHandlerPtr& handler) {
    // Declared before the guard and so destroyed after it: dropping the last reference may run a
    // handler's destructor, which must not happen under the mutex.
    XoFileChangeCtxPtr replaced; // dropped after the lock
    XoMutexGuard guard(state->mutex);
    if (!state->running || state->stopRequested) return false;
    XoFileChangeCtxPtr watch(new XoFileChangeCtx(path, userValue, handler));
    // The key takes the new spelling of the path too.
    auto it = state->watches.find(path);
    if (it != state->watches.end()) {
        replaced = it->second;
        state->watches.erase(it);
    }
    state->watches.emplace(path, watch);
    return true;
}

bool XoFileChangeMonitor::removeWatch(const XoString& path) {
    XoFileChangeCtxPtr removed; // dropped after the lock
    XoMutexGuard guard(state->mutex);
    if (!state->running || state->stopRequested) return false;
    auto it = state->watches.find(path);
    if (it != state->watches.end()) {
        removed = it->second;
        state->watches.erase(it);
    }
    // True also when the path had no watch.
    return true;
}

void XoFileChangeMonitor::stop() {
    std::map<XoString, XoFileChangeCtxPtr, XoStringLessNoCase> removed;
    {
        XoMutexGuard guard(state->mutex);
        if (state->stopRequested) return;
        state->stopRequested = true;
        removed.swap(state->watches);
    }
    state->wakeSignal.signal();
    XoMutexGuard guard(state->endLock);
    // Ends when no thread was started, when it has ended, or after 60 waits. Testing running under
    // endLock before each wait catches an end that was signalled earlier.
    for (int i = 0; i < kStopWaits && state->threadStarted && state->running; ++i)
        state->endedSignal.timedWait(state->endLock, kStopWaitMs);
}

bool XoFileChangeMonitor::isRunning() const {
    return state->running;
}

size_t XoFileChangeMonitor::getWatchCount() {
    XoMutexGuard guard(state->mutex);
    return state->watches.size();
}

uint32_t XoFileChangeMonitor::poll(void* argument) {
    auto* s = static_cast<State*>(argument);
    s->running = true;
    s->mutex.lock();
    std::vector<XoFileChangeCtxPtr> changed;
    // Tested under the mutex before the first wait, so a stop made before the thread got here is
    // not missed.
    while (!s->stopRequested) {
        s->wakeSignal.timedWait(s->mutex, s->intervalMs);
        if (s->stopRequested) break;
        changed.reserve(s->watches.size());
        for (auto it = s->watches.begin(); it != s->watches.end();) {
            // Its own reference keeps the watch alive if the entry is erased below.
            XoFileChangeCtxPtr watch = it->second;
            XoFileStat now;
            if (xoStat(watch->path, now) != 0) {
                it = s->watches.erase(it);
                continue;
            }
            if (isNewer(now, watch->lastStat)) {
                // Stored only when newer, so the mark never moves back: after 100 s, a file set to
                // 95 s and then 98 s stays unreported, and 101 s is reported.
                watch->lastStat = now;
                changed.push_back(watch);
            }
            ++it;
        }
        s->mutex.unlock();
        // The list holds its own references, so a watch removed by an earlier handler of this
        // round still gets its call.
        for (const XoFileChangeCtxPtr& watch : changed)
            notify(watch);
        s->mutex.lock();
        changed.clear();
    }
    s->mutex.unlock();
    {
        XoMutexGuard guard(s->endLock);
        // Changed and signalled under endLock, so stop cannot miss it between its test and its
        // wait.
        s->running = false;
        s->endedSignal.signal();
    }
    // May destroy the State, so it comes after the guard on endLock is gone and s is not used
    // again.
    s->release();
    return 0;
}
