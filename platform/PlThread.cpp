/*
 * Starts detached threads and has the creator wait until the new thread has read its own kernel
 * id. plStartThread fills a StartBlock and passes it on through a heap-allocated shared pointer;
 * threadMain takes that over, reports the id under the block's lock and then runs the routine.
 */
#include "platform/PlThread.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

namespace {

// Shared between the creator and the new thread until the thread has reported its id.
struct StartBlock {
    PlThreadRoutine routine = nullptr;
    void* argument = nullptr;
    std::mutex lock;
    std::condition_variable ready;
    uint32_t threadId = 0;
    bool started = false;
};

void* threadMain(void* p) {
    PlThreadRoutine routine;
    void* argument;
    {
        std::unique_ptr<std::shared_ptr<StartBlock>> holder(
            static_cast<std::shared_ptr<StartBlock>*>(p));
        std::shared_ptr<StartBlock> block = std::move(*holder);
        // Copied out because the block may be gone once this scope ends, before the routine runs.
        routine = block->routine;
        argument = block->argument;
        std::lock_guard<std::mutex> g(block->lock);
        block->threadId = plCurrentThreadId();
        block->started = true;
        block->ready.notify_one();
    }
    routine(argument);
    return nullptr;
}

} // namespace

uint32_t plStartThread(PlThreadRoutine routine, void* argument) {
    if (!routine) return 0;
    // Both threads hold a share, since either may be the last to touch the lock and condition.
    std::shared_ptr<StartBlock> block(new (std::nothrow) StartBlock);
    if (!block) return 0;
    block->routine = routine;
    block->argument = argument;
    auto* handOff = new (std::nothrow) std::shared_ptr<StartBlock>(block);
    if (!handOff) return 0;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete handOff;
        return 0;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, &threadMain, handOff);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread took the pointer over, so it is still the creator's to free.
        delete handOff;
        return 0;
    }
    std::unique_lock<std::mutex> g(block->lock);
    // The flag covers a report made before the wait begins as well as a spurious wake-up.
    block->ready.wait(g, [&] { return block->started; });
    return block->threadId;
}

uint32_t plCurrentThreadId() {
    static thread_local uint32_t id = static_cast<uint32_t>(gettid());
    return id;
}

uint32_t plCurrentProcessId() {
    return static_cast<uint32_t>(getpid());
}

void plSleepMs(uint32_t ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    timespec rest{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // After a signal, rest holds the time left, so the loop does not start over.
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}
