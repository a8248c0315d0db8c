#pragma once
#include "core/XoObject.h"

class IMutex;
class IWorker;

// A link of the wait queue of a worker-owned lock.
struct XoWorkerLink {
    IWorker* worker;
    XoWorkerLink* next;
    XoWorkerLink* prev;
};

// Something that can wait for a lock: a plain thread or a fiber. A lock suspends
// a waiting worker and resumes it when the lock is handed to it.
class IWorker : public XoObject {
public:
    IWorker() : link{this, nullptr, nullptr} {}
    IWorker(const IWorker& other) : XoObject(other), link{this, nullptr, nullptr} {}
    IWorker& operator=(const IWorker&) { return *this; }

    // 0 thread, 1 fiber, 2 delegate of a plain thread.
    virtual int workerType() = 0;
    virtual bool suspend() = 0;
    virtual bool resume() = 0;
    virtual void dispatch() = 0;
    virtual void setState(int state) = 0;
    virtual void setWaitMutex(IMutex* mutex) = 0;

    XoWorkerLink link;
};
