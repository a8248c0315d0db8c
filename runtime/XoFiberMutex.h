#pragma once
#include "core/IMutex.h"
#include "platform/PlMutex.h"
#include "runtime/IWorker.h"

#include <cstdint>

// Recursive lock owned by a worker (a fiber or a thread) rather than a thread.
// A worker that finds the lock taken is queued and suspended; the unlock hands
// the lock straight to the longest waiter, first come first served, and resumes
// it, so a fiber that waits frees its thread and may go on on another one.
// The caller of unlock must be the owner; this is not checked.
class XoFiberMutex : public IMutex {
public:
    XoFiberMutex();
    XoFiberMutex(const XoFiberMutex&) = delete;
    XoFiberMutex& operator=(const XoFiberMutex&) = delete;
    virtual ~XoFiberMutex();

    bool lock() override;
    bool unlock() override;
    // The PlMutex that guards the lock's own fields.
    void* nativeHandle() override;
    uint32_t setSpinCount(uint32_t count) override;

    IWorker* getOwner();
    uint32_t getRecursion();
    int32_t getWaiterCount();

    // The worker of the calling code: the fiber it runs on (thread slot 5), else the
    // thread's worker (slot 7), which is created for a thread that has none.
    static IWorker* currentWorker();

private:
    void append(XoWorkerLink* link);
    XoWorkerLink* takeFirst();

    PlMutex section; // held only while the fields change, never while a worker waits
    IWorker* owner = nullptr;
    XoWorkerLink* head;
    XoWorkerLink* tail;
    XoWorkerLink headLink;
    XoWorkerLink tailLink;
    uint32_t recursion = 0;
};
