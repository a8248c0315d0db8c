#include "runtime/ZymThreadMutexDelegate.h"

#include "platform/PlMutex.h"

ZymThreadMutexDelegate::ZymThreadMutexDelegate() {
    gate.lock();
}

ZymThreadMutexDelegate::~ZymThreadMutexDelegate() {
    // Normally the constructing thread drops the last reference and still holds the
    // gate. When the delegate dies elsewhere (its thread may have ended) the gate is
    // left as it is: the lock may be destroyed while held.
    if (static_cast<PlMutex*>(gate.nativeHandle())->heldByCurrentThread()) gate.unlock();
}

bool ZymThreadMutexDelegate::suspend() {
    while (!woken)
        wake.wait(&gate);
    woken = false;
    return true;
}

bool ZymThreadMutexDelegate::resume() {
    gate.lock();
    woken = true;
    wake.signal();
    gate.unlock();
    return true;
}
