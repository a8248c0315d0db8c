#pragma once
#include "core/XoThreadOnlyMutex.h"
#include "runtime/XoConditionSignal.h"

#include <cstdint>

namespace zym::util {

// Readers-writer lock between threads. Waiting writers have precedence over new
// readers: a reader that arrives while a writer waits or writes blocks until no
// writer is left; writers take turns before the waiting readers all get in.
class ReadWriteLock {
public:
    ReadWriteLock() = default;
    ReadWriteLock(const ReadWriteLock&) = delete;
    ReadWriteLock& operator=(const ReadWriteLock&) = delete;
    virtual ~ReadWriteLock() = default;

    void readLock();
    void readUnlock();
    void writeLock();
    void writeUnlock();

    int32_t getReaders();
    int32_t getWaitingWriters();
    int32_t getWaitingReaders();
    bool isWriterActive();

private:
    XoThreadOnlyMutex mutex{true};
    XoConditionSignal readersSignal;
    XoConditionSignal writersSignal;
    int32_t readers = 0;
    int32_t waitingWriters = 0;
    bool writerActive = false;
    int32_t waitingReaders = 0;
};

// Holds a ReadWriteLock for a scope: mode 0 reads, mode 1 writes, any other mode
// takes nothing.
class ReadWriteGuard {
public:
    static constexpr int kRead = 0;
    static constexpr int kWrite = 1;

    ReadWriteGuard(ReadWriteLock* lock, int mode);
    ~ReadWriteGuard();
    ReadWriteGuard(const ReadWriteGuard&) = delete;
    ReadWriteGuard& operator=(const ReadWriteGuard&) = delete;

private:
    ReadWriteLock* lock;
    int mode;
};

} // namespace zym::util
