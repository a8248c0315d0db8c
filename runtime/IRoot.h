#pragma once
#include <cstdint>

class ZymFiber;

// The process root object, as far as the runtime needs it.
class IRoot {
public:
    // Queues a pool job that continues the fiber (IWorker::dispatch) and then drops
    // one reference to it. -1 when the root is not running, has no fiber pool, the
    // fiber is null or the pool refuses the job; 0 when queued.
    virtual int32_t queueFiber(ZymFiber* fiber) = 0;

protected:
    ~IRoot() = default;
};

// The process root; null until one is set. The root outlives every user.
IRoot* getRoot();
void setRoot(IRoot* root);
