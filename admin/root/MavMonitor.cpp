/*
 * Fires periodic events from one background thread. The loop sleeps on a signal, then makes a pass
 * that copies the entries, calls the monitors whose period has passed and writes the firing ticks
 * back. The lock guards the entries but is not held during the callbacks, so a callback may add
 * events.
 */
#include "admin/root/MavMonitor.h"

#include "core/XoMutexGuard.h"
#include "core/XoThrowable.h"
#include "runtime/XoThreadStart.h"
#include "runtime/XoTimeValue.h"

#include <vector>

namespace {

constexpr uint32_t kStopWaitStepMs = 50;
constexpr uint32_t kStopWaitLimitMs = 60 * 1000;

} // namespace

MavMonitor::MavMonitor() : clock(&xoTickCount) {}

MavMonitor::~MavMonitor() {
    stop();
}

int32_t MavMonitor::addEvent(int32_t type, int32_t periodSeconds, IMonitor* monitor) {
    return addEventMs(type, static_cast<uint32_t>(periodSeconds) * 1000u, monitor);
}

int32_t MavMonitor::addEventMs(int32_t type, uint32_t periodMs, IMonitor* monitor) {
    XoMutexGuard guard(lock);
    Entry e;
    e.id = ++lastId;
    e.type = type;
    e.period = periodMs;
    e.monitor = monitor;
    entries[e.id] = e;
    return e.id;
}

bool MavMonitor::start() {
    stopRequested = false;
    // Set before the thread exists, so that a stop() right after start() waits for a thread that
    // has not yet run.
    threadAlive = true;
    if (xoCreateThread(nullptr, &MavMonitor::threadMain, this, 0) == 0) {
        threadAlive = false;
        stopRequested = true;
        return false;
    }
    return true;
}

bool MavMonitor::stop() {
    {
        XoMutexGuard guard(lock);
        // Flag and signal change under the lock, so the loop cannot test the flag and then sleep
        // past the signal.
        if (!stopRequested) {
            stopRequested = true;
            wakeSignal.signal();
        }
    }
    for (uint32_t waited = 0; threadAlive && waited < kStopWaitLimitMs; waited += kStopWaitStepMs)
        xoSleep(static_cast<double>(kStopWaitStepMs));
    return !threadAlive;
}

uint32_t MavMonitor::threadMain(void* monitor) {
    static_cast<MavMonitor*>(monitor)->loop();
    return 0;
}

void MavMonitor::loop() {
    {
        XoMutexGuard guard(lock);
        while (!stopRequested) {
            wakeSignal.timedWait(lock, wakeMs);
            if (stopRequested) break;
            // runPass() takes the lock itself.
            lock.unlock();
            runPass();
            lock.lock();
        }
    }
    threadAlive = false;
}

void MavMonitor::runPass() {
    std::vector<Entry> copy;
    {
        XoMutexGuard guard(lock);
        copy.reserve(entries.size());
        for (const auto& [id, e] : entries)
            copy.push_back(e);
    }
    try {
        for (Entry& e : copy) {
            // Without a thread stopRequested is true from the start, so threadAlive is tested too;
            // otherwise a direct runPass() would fire nothing.
            if (stopRequested && threadAlive) break;
            const uint32_t now = clock();
            if (e.last == 0) e.last = now;
            // Unsigned subtraction stays right when the tick wraps: last 0xFFFFFFF0 and now 0x10
            // give 32 ms.
            if (now - e.last > e.period) {
                e.monitor->onMonitorEvent(e.type, e.last, e.period);
                e.last = now;
            }
        }
    } catch (const XoThrowable&) {
        // The failing event keeps its time; the later ones wait for the next pass.
    }
    XoMutexGuard guard(lock);
    for (const Entry& e : copy) {
        auto it = entries.find(e.id);
        if (it != entries.end()) it->second.last = e.last;
    }
}
