#pragma once
#include "platform/PlEvent.h"
#include "platform/PlShm.h"

#include <atomic>
#include <cstdint>
#include <string>

// System-wide named objects in small shared-memory objects (see PlShm for names and
// lifetime). Two objects opened under the same name, in one process or in two, are the
// same lock or event.

struct PlNamedMutexObject;

// A recursive, robust, process-shared mutex. When its holder dies (its thread or its
// process ends) the next taker gets it as abandoned, which counts as acquired.
// Object layout: u32 magic "ZYMM", u32 version 1, then a pthread_mutex_t.
class PlNamedMutex {
public:
    enum class LockResult { acquired, abandoned, failed };

    PlNamedMutex() = default;
    PlNamedMutex(const PlNamedMutex&) = delete;
    PlNamedMutex& operator=(const PlNamedMutex&) = delete;
    ~PlNamedMutex() { close(); }

    // Creates or opens the mutex of the name; false (error() set) when that fails.
    bool open(const std::string& name);
    void close();
    bool isOpen() const { return object != nullptr; }
    int error() const { return lastError; }

    // Waits without limit.
    LockResult lock();
    // False when the calling thread does not hold the mutex through this object.
    bool unlock();

private:
    PlShm shm;
    PlNamedMutexObject* object = nullptr;
    int lastError = 0;
    // The thread holding the mutex through this object, and how often.
    std::atomic<uint32_t> holder{0};
    uint32_t depth = 0;
};

// An auto-reset event: a set with no waiter stays set until one wait takes it, one set
// releases at most one waiter. Waiters that die leave nothing behind.
// Object layout: u32 magic "ZYME", u32 version 1, u32 state (0 or 1, a futex word), u32 0.
class PlNamedEvent {
public:
    PlNamedEvent() = default;
    PlNamedEvent(const PlNamedEvent&) = delete;
    PlNamedEvent& operator=(const PlNamedEvent&) = delete;
    ~PlNamedEvent() { close(); }

    // Creates (not set) or opens the event of the name; false (error() set) on failure.
    bool open(const std::string& name);
    void close();
    bool isOpen() const { return state != nullptr; }
    int error() const { return lastError; }

    bool set();
    // Waits up to ms milliseconds (kPlInfinite: no limit) for the event and resets it.
    PlWaitResult wait(uint32_t ms);

private:
    PlShm shm;
    uint32_t* state = nullptr;
    int lastError = 0;
};
