/*
 * Puts a pthread mutex or an event word into named shared memory, so that processes opening the
 * same name work on one object. Each open passes PlShm a function that sets the memory up and one
 * that tells whether it is ready. The mutex relies on pthread for locking between processes and
 * keeps the holder and depth beside it to check unlocks. The event is a single word, 1 when set,
 * which waiters take back to 0 and sleep on through the futex call.
 */
#include "platform/PlNamedMutex.h"

#include "platform/PlThread.h"
#include "platform/PlTime.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
namespace {
// Named objects order memory that other processes also write; the race detector sees
// only this process, so every hand-over through them counts as one on this clock.
char machineClock;
} // namespace
#define PL_SHARED_ACQUIRE() __tsan_acquire(&machineClock)
#define PL_SHARED_RELEASE() __tsan_release(&machineClock)
#else
#define PL_SHARED_ACQUIRE() ((void)0)
#define PL_SHARED_RELEASE() ((void)0)
#endif

// Processes share this layout, so changing it calls for a new kVersion, which mutexReady compares.
struct PlNamedMutexObject {
    uint32_t magic;
    uint32_t version;
    pthread_mutex_t mutex;
};

namespace {

// The two marks differ, so memory set up as an event does not pass for a mutex, nor the reverse.
constexpr uint32_t kMutexMagic = 0x4D4D595Au; // "ZYMM"
constexpr uint32_t kEventMagic = 0x454D595Au; // "ZYME"
constexpr uint32_t kVersion = 1;

struct EventObject {
    uint32_t magic;
    uint32_t version;
    uint32_t state;
    uint32_t spare;
};

void setUpMutex(void* base, size_t, void*) {
    auto* o = static_cast<PlNamedMutexObject*>(base);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    // Robust means that when a holder dies, the next locker gets EOWNERDEAD instead of waiting
    // forever.
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&o->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    o->version = kVersion;
    // Stored last and with release order: whoever reads the mark with acquire order in mutexReady
    // also sees the finished mutex and version.
    __atomic_store_n(&o->magic, kMutexMagic, __ATOMIC_RELEASE);
}

bool mutexReady(const void* base, size_t, void*) {
    auto* o = static_cast<const PlNamedMutexObject*>(base);
    return __atomic_load_n(&o->magic, __ATOMIC_ACQUIRE) == kMutexMagic && o->version == kVersion;
}

void setUpEvent(void* base, size_t, void*) {
    auto* o = static_cast<EventObject*>(base);
    o->version = kVersion;
    __atomic_store_n(&o->magic, kEventMagic, __ATOMIC_RELEASE);
}

bool eventReady(const void* base, size_t, void*) {
    auto* o = static_cast<const EventObject*>(base);
    return __atomic_load_n(&o->magic, __ATOMIC_ACQUIRE) == kEventMagic && o->version == kVersion;
}

// The operations are passed without FUTEX_PRIVATE_FLAG, because waiter and waker may be in
// different processes.
long futex(uint32_t* word, int op, uint32_t value, const struct timespec* timeout) {
    return ::syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

} // namespace

bool PlNamedMutex::open(const std::string& name) {
    close();
    PlShm::Result r = shm.open(name, sizeof(PlNamedMutexObject), sizeof(PlNamedMutexObject),
                               &setUpMutex, &mutexReady, nullptr);
    if (r != PlShm::Result::created && r != PlShm::Result::joined) {
        lastError = shm.error();
        return false;
    }
    object = static_cast<PlNamedMutexObject*>(shm.data());
    return true;
}

void PlNamedMutex::close() {
    object = nullptr;
    shm.close();
}

PlNamedMutex::LockResult PlNamedMutex::lock() {
    if (!object) return LockResult::failed;
    const uint32_t self = plCurrentThreadId();
    int r = pthread_mutex_lock(&object->mutex);
    if (r == 0) {
        PL_SHARED_ACQUIRE();
        // Equal only when this thread already holds the lock through this object, as holder is
        // written while the mutex is held.
        if (holder.load(std::memory_order_relaxed) == self) {
            ++depth;
        } else {
            holder.store(self, std::memory_order_relaxed);
            depth = 1;
        }
        return LockResult::acquired;
    }
    if (r == EOWNERDEAD) {
        // Without this call the mutex would become unusable for everyone after the next unlock.
        // The caller does own the lock, but abandoned warns that the data it guards may be half
        // changed.
        pthread_mutex_consistent(&object->mutex);
        PL_SHARED_ACQUIRE();
        holder.store(self, std::memory_order_relaxed);
        depth = 1;
        return LockResult::abandoned;
    }
    lastError = r;
    return LockResult::failed;
}

bool PlNamedMutex::unlock() {
    if (!object || holder.load(std::memory_order_relaxed) != plCurrentThreadId()) {
        lastError = EPERM;
        return false;
    }
    // Done before the pthread unlock, after which another thread may write both fields. After two
    // locks, the first unlock leaves depth 1 and the holder in place; the second clears the
    // holder.
    if (--depth == 0) holder.store(0, std::memory_order_relaxed);
    PL_SHARED_RELEASE();
    int r = pthread_mutex_unlock(&object->mutex);
    if (r != 0) lastError = r;
    return r == 0;
}

bool PlNamedEvent::open(const std::string& name) {
    close();
    PlShm::Result r =
        shm.open(name, sizeof(EventObject), sizeof(EventObject), &setUpEvent, &eventReady, nullptr);
    if (r != PlShm::Result::created && r != PlShm::Result::joined) {
        lastError = shm.error();
        return false;
    }
    state = &static_cast<EventObject*>(shm.data())->state;
    return true;
}

void PlNamedEvent::close() {
    state = nullptr;
    shm.close();
}

bool PlNamedEvent::set() {
    if (!state) return false;
    PL_SHARED_RELEASE();
    // The word has to be 1 before the wake, or a woken waiter would find nothing to take. Setting
    // it twice before a wait still lets only one wait through.
    __atomic_store_n(state, 1u, __ATOMIC_SEQ_CST);
    futex(state, FUTEX_WAKE, 1, nullptr);
    return true;
}

PlWaitResult PlNamedEvent::wait(uint32_t ms) {
    if (!state) return PlWaitResult::failed;
    const int64_t deadline = ms == kPlInfinite ? 0 : static_cast<int64_t>(plMonotonicMs()) + ms;
    for (;;) {
        uint32_t expected = 1;
        // Taking the signal and resetting it are one step, so one set releases one waiter. It also
        // comes before the time check, so a wait of 0 ms can still succeed.
        if (__atomic_compare_exchange_n(state, &expected, 0u, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
            PL_SHARED_ACQUIRE();
            return PlWaitResult::signalled;
        }
        struct timespec rel;
        struct timespec* limit = nullptr;
        if (ms != kPlInfinite) {
            int64_t left = deadline - static_cast<int64_t>(plMonotonicMs());
            if (left <= 0) return PlWaitResult::timeout;
            // FUTEX_WAIT takes a relative time, so the rest is worked out anew each round: 2500 ms
            // left become 2 s and 500000000 ns.
            rel.tv_sec = static_cast<time_t>(left / 1000);
            rel.tv_nsec = static_cast<long>(left % 1000) * 1000000L;
            limit = &rel;
        }
        // The kernel sleeps only if the word is still 0, so a set arriving just before gives
        // EAGAIN and is not missed. Wake-ups, signals and timeouts all go round the loop to try
        // the word again.
        if (futex(state, FUTEX_WAIT, 0, limit) != 0 && errno != EAGAIN && errno != EINTR &&
            errno != ETIMEDOUT) {
            lastError = errno;
            return PlWaitResult::failed;
        }
    }
}
