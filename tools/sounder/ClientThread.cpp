/*
 * Runs a routine on a thread with a timed join. Object and thread each hold the shared state, so
 * either may go first. start fills it in, runRoutine clears the running flag when the routine
 * returns, and join polls that flag after asking for a stop, which the routine must watch for
 * itself.
 */
#include "tools/sounder/ClientThread.h"

#include "tools/sounder/ClientTime.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace sounder {

ClientThread::~ClientThread() {
    if (join(2000)) {
        if (thread.joinable()) thread.join();
    } else if (thread.joinable()) {
        // Destroying a std::thread that is still joinable would terminate the program.
        thread.detach();
    }
}

void ClientThread::start(Routine routine, void* argument, int priority, uint64_t existingThreadId) {
    (void)priority;
    if (thread.joinable()) {
        // The previous run keeps its own state whether or not it has ended.
        if (isRunning())
            thread.detach();
        else
            thread.join();
        // A fresh state keeps a detached earlier run from clearing the flags of the new one.
        state = std::make_shared<State>();
    }
    std::shared_ptr<State> s = state;
    {
        ClientLockGuard hold(s->lock);
        s->running = true;
        s->stopRequested = false;
        s->routine = routine;
        s->argument = argument;
        s->threadId = existingThreadId;
    }
    if (existingThreadId != 0) return;
    try {
        thread = std::thread([s] {
            {
                ClientLockGuard hold(s->lock);
                s->threadId = static_cast<uint64_t>(::syscall(SYS_gettid));
            }
            runRoutine(s);
        });
    } catch (const std::system_error&) {
        // Left running with no thread: a later join waits its full time.
    }
}

void ClientThread::runRoutine(const std::shared_ptr<State>& s) {
    Routine routine;
    void* argument;
    {
        ClientLockGuard hold(s->lock);
        routine = s->routine;
        argument = s->argument;
    }
    // Called without the lock, so that isStopRequested and join can be used from other threads
    // while it runs.
    if (routine) routine(argument);
    ClientLockGuard hold(s->lock);
    s->running = false;
    s->stopRequested = false;
}

bool ClientThread::join(uint32_t ms) {
    std::shared_ptr<State> s = state;
    {
        ClientLockGuard hold(s->lock);
        s->stopRequested = true;
    }
    uint32_t began = clientMilliseconds();
    for (;;) {
        {
            ClientLockGuard hold(s->lock);
            if (!s->running) break;
        }
        // The mask keeps the difference right when the 31-bit clock wraps: from 0x7FFFFFFF to 4 is
        // 5 ms.
        if (((clientMilliseconds() - began) & 0x7FFFFFFFu) >= ms) return false;
        clientPause();
    }
    if (thread.joinable()) thread.join();
    return true;
}

bool ClientThread::isRunning() {
    ClientLockGuard hold(state->lock);
    return state->running;
}

bool ClientThread::isStopRequested() {
    ClientLockGuard hold(state->lock);
    return state->stopRequested;
}

uint64_t ClientThread::threadId() {
    ClientLockGuard hold(state->lock);
    return state->threadId;
}

} // namespace sounder
