/*
 * Builds the lock from one mutex, two condition signals and four state variables that are touched
 * only under the mutex. A blocked thread counts itself as waiting and rechecks its condition after
 * each wake, so an early or stale wake does no harm.
 */
#include "runtime/ReadWriteLock.h"

#include "core/XoMutexGuard.h"

namespace zym::util {

void ReadWriteLock::readLock() {
    XoMutexGuard guard(mutex);
    // A thread that already reads must not lock again: with a writer waiting, it would block here
    // while the writer waits for it to leave.
    if (writerActive || waitingWriters > 0) {
        ++waitingReaders;
        while (writerActive || waitingWriters > 0)
            readersSignal.wait(mutex);
        --waitingReaders;
    }
    ++readers;
    // A writer's release wakes one reader; each reader that gets in wakes the next.
    if (waitingReaders > 0) readersSignal.signal();
}

void ReadWriteLock::readUnlock() {
    XoMutexGuard guard(mutex);
    // With two readers the first unlock leaves 1 and wakes nobody; the second reaches 0 and
    // signals a writer.
    if (--readers == 0) writersSignal.signal();
}

void ReadWriteLock::writeLock() {
    XoMutexGuard guard(mutex);
    // Counted before the wait, which is what holds back new readers.
    ++waitingWriters;
    while (readers > 0 || writerActive)
        writersSignal.wait(mutex);
    --waitingWriters;
    writerActive = true;
}

void ReadWriteLock::writeUnlock() {
    XoMutexGuard guard(mutex);
    writerActive = false;
    if (waitingWriters > 0)
        writersSignal.signal();
    else if (waitingReaders > 0)
        readersSignal.signal();
}

int32_t ReadWriteLock::getReaders() {
    XoMutexGuard guard(mutex);
    return readers;
}

int32_t ReadWriteLock::getWaitingWriters() {
    XoMutexGuard guard(mutex);
    return waitingWriters;
}

int32_t ReadWriteLock::getWaitingReaders() {
    XoMutexGuard guard(mutex);
    return waitingReaders;
}

bool ReadWriteLock::isWriterActive() {
    XoMutexGuard guard(mutex);
    return writerActive;
}

ReadWriteGuard::ReadWriteGuard(ReadWriteLock* lock, int mode) : lock(lock), mode(mode) {
    if (mode == kRead)
        lock->readLock();
    else if (mode == kWrite)
        lock->writeLock();
}

ReadWriteGuard::~ReadWriteGuard() {
    if (mode == kRead)
        lock->readUnlock();
    else if (mode == kWrite)
        lock->writeUnlock();
}

} // namespace zym::util
