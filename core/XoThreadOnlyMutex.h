#pragma once
#include "core/IMutex.h"
#include "platform/PlMutex.h"

#include <cstdint>

// Recursive in-process lock. An unlock by a thread that does not hold the lock
// is reported and ignored. With held-lock counting switched on (process-wide)
// and enabled for the instance, every lock and unlock is counted per thread in
// thread slot 8.
class XoThreadOnlyMutex : public IMutex {
public:
    explicit XoThreadOnlyMutex(bool countHeldLocks = true);
    XoThreadOnlyMutex(const XoThreadOnlyMutex&) = delete;
    XoThreadOnlyMutex& operator=(const XoThreadOnlyMutex&) = delete;
    virtual ~XoThreadOnlyMutex();

    bool lock() override;
    bool unlock() override;
    // The underlying PlMutex.
    void* nativeHandle() override;
    uint32_t setSpinCount(uint32_t count) override;

    virtual void noteLocked();
    virtual void noteUnlocked();

private:
    PlMutex section;
    bool countHeldLocks;
};

// The process-wide switch of held-lock counting (off by default).
bool xoHeldLockCounting();
void xoSetHeldLockCounting(bool on);

// The calling thread's count of held, counted locks (0 when it has none).
int32_t xoHeldLockCount();
