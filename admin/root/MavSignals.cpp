/*
 * Runs the chosen action for each caught stop signal on a watcher thread. The watcher blocks in
 * plWaitStopSignal and looks up the action in an atomic table, so it needs no lock for that;
 * setupLock orders changes to the table and to watcherRunning. A negative signal number ends the
 * thread.
 */
#include "admin/root/MavSignals.h"

#include "admin/root/MavRoot.h"
#include "platform/PlSignal.h"
#include "runtime/XoThreadStart.h"

#include <atomic>
#include <mutex>

namespace {

constexpr int kMaxSignal = 65;

std::mutex setupLock;
std::atomic<MavSignalAction> actions[kMaxSignal];
bool watcherRunning = false;

uint32_t watch(void*) {
    for (;;) {
        const int signal = plWaitStopSignal();
        if (signal < 0) break;
        if (signal < kMaxSignal)
            if (MavSignalAction action = actions[signal].load()) action(signal);
    }
    std::lock_guard<std::mutex> guard(setupLock);
    watcherRunning = false;
    return 0;
}

void rootStop(int) {
    MavRoot::requestStop();
}

} // namespace

bool mavSetSignalAction(int signal, MavSignalAction action, bool replace) {
    if (signal <= 0 || signal >= kMaxSignal) return false;
    std::lock_guard<std::mutex> guard(setupLock);
    // An action already present counts as success.
    if (!replace && actions[signal].load()) return true;
    actions[signal] = action;
    if (!plCatchStopSignal(signal)) return false;
    if (!watcherRunning) {
        if (xoCreateThread(nullptr, &watch, nullptr, 0) == 0) return false;
        watcherRunning = true;
    }
    return true;
}

void mavCatchRootSignals() {
    mavSetSignalAction(kPlSigInt, &rootStop, false);
    mavSetSignalAction(kPlSigTerm, &rootStop, false);
}

void mavReleaseSignals() {
    {
        std::lock_guard<std::mutex> guard(setupLock);
        for (auto& a : actions)
            a = nullptr;
    }
    plReleaseStopSignals();
    // Waits for the watcher, so that a later catch starts a new one.
    for (int i = 0; i < 200; ++i) {
        {
            // Taken anew in each round, because the watcher needs this lock to clear
            // watcherRunning. After 200 rounds the wait ends anyway.
            std::lock_guard<std::mutex> guard(setupLock);
            if (!watcherRunning) return;
        }
        xoSleep(5.0);
    }
}
