#include "core/ActiveObject.h"

#include "core/XoAssert.h"
#include "core/XoMutexGuard.h"

ActiveObject::ActiveObject(IMutex* m) : activationCount(0), mutex(m) {
    if (!m) xoReportAssert("XoObject", 70);
}

void ActiveObject::activate() {
    XoMutexGuard guard(mutex);
    if (++activationCount == 1) onActivate();
}

void ActiveObject::deactivate() {
    XoMutexGuard guard(mutex);
    if (--activationCount == 0) onDeactivate();
}

bool ActiveObject::isActive() {
    XoMutexGuard guard(mutex);
    return activationCount > 0;
}
