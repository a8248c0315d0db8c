#pragma once
#include "core/IMutex.h"
#include "core/XoObject.h"

// An activation counter with a hook on the first activation and on the last
// deactivation. The hooks run while the mutex is held.
class ActiveObject : public XoObject {
public:
    explicit ActiveObject(IMutex* mutex);
    ~ActiveObject() override = default;

    virtual void onActivate() = 0;
    virtual void onDeactivate() = 0;

    void activate();
    void deactivate();
    bool isActive();

protected:
    int32_t activationCount;
    IMutex* mutex;
};
