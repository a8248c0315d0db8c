#pragma once
#include "core/XoThreadOnlyMutex.h"
#include "runtime/IWorker.h"
#include "runtime/XoConditionSignal.h"

// The worker that stands for a plain thread. The constructing thread holds the
// gate for the delegate's whole life except while it is suspended, so a resume
// (which takes the gate) waits until the thread has entered its wait.
class ZymThreadMutexDelegate : public IWorker {
public:
    ZymThreadMutexDelegate();
    ZymThreadMutexDelegate(const ZymThreadMutexDelegate&) = delete;
    ZymThreadMutexDelegate& operator=(const ZymThreadMutexDelegate&) = delete;
    ~ZymThreadMutexDelegate() override;

    int workerType() override { return 2; }
    bool suspend() override;
    bool resume() override;
    void dispatch() override { resume(); }
    void setState(int) override {}
    void setWaitMutex(IMutex* mutex) override { waitMutex = mutex; }

protected:
    XoConditionSignal wake;
    XoThreadOnlyMutex gate{false};
    IMutex* waitMutex = nullptr;
    bool woken = false;
};
