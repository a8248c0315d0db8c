#pragma once
#include "tools/sounder/ClientLock.h"

#include <cstdint>
#include <memory>
#include <thread>

namespace sounder {

// One worker thread with a cooperative stop and a bounded join. The thread's state is
// shared between the object and the thread, so a thread that outlives its object (a join
// that gave up) never touches freed memory.
class ClientThread {
public:
    using Routine = void (*)(void* argument);

    ClientThread() = default;
    // Joins for up to 2000 ms; a routine still running then goes on, detached.
    ~ClientThread();
    ClientThread(const ClientThread&) = delete;
    ClientThread& operator=(const ClientThread&) = delete;

    // Starts routine(argument) on a new thread. Priority 1 (below normal) and 2 (above
    // normal) are accepted and left to the system's scheduler. With a non-zero existing
    // thread id no thread is created: the id is recorded and the object reads as running.
    void start(Routine routine, void* argument, int priority = 0, uint64_t existingThreadId = 0);
    // Asks the routine to stop and waits up to ms milliseconds for it to return.
    bool join(uint32_t ms);
    bool isRunning();
    bool isStopRequested();
    uint64_t threadId();

private:
    struct State {
        ClientLock lock;
        bool stopRequested = false;
        bool running = false;
        Routine routine = nullptr;
        void* argument = nullptr;
        uint64_t threadId = 0;
    };
    static void runRoutine(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state = std::make_shared<State>();
    std::thread thread;
};

} // namespace sounder
