// The root's pools: the event scheduler, the thread pools sized from the resource limits,
// and the fibers with their pool.
#include "admin/root/MavRoot.h"

#include "admin/root/MavSettings.h"
#include "core/XoAssert.h"
#include "runtime/XoScheduler.h"
#include "runtime/XoThreadPool.h"
#include "runtime/ZymFiber.h"

#include <atomic>

namespace {

// The Fibers setting.
std::atomic<bool> fibersEnabled{true};

// Both counts are compared as unsigned, so a negative one counts as huge and loses to the bound:
// -5 against 100 gives 100.
int32_t smallerUnsigned(int32_t a, int32_t b) {
    return static_cast<uint32_t>(a) < static_cast<uint32_t>(b) ? a : b;
}

} // namespace

void MavRoot::createScheduler() {
    int32_t minimum = getResourceLimitInt(nullptr, XoString(u"MinEventQueueThreads"), 1);
    if (minimum == 0) minimum = 1;
    // A negative count is per processor: -2 with 4 processors gives 8. Zero has been replaced
    // first, since it would stay zero here.
    minimum = perProcessor(minimum, cpuCount);
    int32_t maximum = getResourceLimitInt(nullptr, XoString(u"MaxEventQueueThreads"), -1);
    if (maximum == 0) maximum = -1;
    if (maximum < 0) {
        maximum = -maximum * cpuCount;
        // A per-processor maximum gives way to the minimum, while a maximum set as a plain count
        // lowers the minimum further down. With 4 processors and a minimum of 6, -1 ends as 6 and
        // 6, but a set 4 ends as 4 and 4.
        if (static_cast<uint32_t>(minimum) > static_cast<uint32_t>(maximum)) maximum = minimum;
    }
    maximum = smallerUnsigned(maximum, 100);
    minimum = smallerUnsigned(minimum, maximum);
    int32_t queues = getResourceLimitInt(nullptr, XoString(u"NumSchedQueues"), 8);
    if (queues == 0) queues = 8;
    // The count is narrowed to int16_t below, and 32767 is the largest value that survives the
    // cast.
    if (queues > 32767) queues = 32767;
    // A negative count of queues is refused like a count of 0 threads.
    if (minimum != 0 && queues > 0) {
        scheduler = std::make_unique<XoEventScheduler>(static_cast<int16_t>(queues));
        // The maximum comes first here, the reverse of the XoThreadPool constructor's order.
        scheduler->start(maximum, minimum, 0);
    } else {
        XO_CHECK(false);
    }
}

// The caller owns the returned pool. Null comes back when the minimum ends at 0.
XoThreadPool* MavRoot::createThreadPool(int32_t minDefault, int32_t maxDefault,
                                        const XoString& minKey, const XoString& maxKey,
                                        int32_t idleSeconds, bool flag) {
    int32_t minimum = getResourceLimitInt(nullptr, minKey, minDefault);
    // Zero means not set. The default may itself be per processor, so it is put in before the
    // conversion.
    if (minimum == 0) minimum = minDefault;
    minimum = perProcessor(minimum, cpuCount);
    int32_t maximum = getResourceLimitInt(nullptr, maxKey, maxDefault);
    if (maximum == 0) maximum = maxDefault;
    maximum = perProcessor(maximum, cpuCount);
    maximum = smallerUnsigned(maximum, 100);
    minimum = smallerUnsigned(minimum, maximum);
    if (minimum == 0) {
        XO_CHECK(false);
        return nullptr;
    }
    return new XoThreadPool(minimum, maximum, -1, static_cast<uint32_t>(idleSeconds) * 1000u, false,
                            flag);
}

bool MavRoot::areFibersEnabled() {
    return fibersEnabled.load();
}

void MavRoot::configureFibers(const XoConfigNodePtr& node) {
    XoString text;
    readConfigString(node, text);
    const bool on = !text.equalsIgnoreCase(u"false");
    fibersEnabled = on;
    // A pool that already exists is kept, even when the setting now turns fibers off; only the
    // flag changes.
    if (fiberPool || !on) return;
    int32_t ceiling = 1500;
    if (node) {
        const int32_t commit = node->getAttribute(XoString(u"commit_size")).toInt();
        const int32_t stack = node->getAttribute(XoString(u"stack_size")).toInt();
        ZymFiber::setStackSizes(static_cast<uint32_t>(commit), static_cast<uint32_t>(stack));
        const int32_t c = node->getAttribute(XoString(u"ceiling")).toInt();
        // A ceiling of 0 keeps 1500.
        if (c != 0) ceiling = c;
    }
    fiberPool = std::make_unique<ZymFiberPool>(ceiling);
}

void MavRoot::trimPools() {
    if (fiberPool) fiberPool->trim();
}

int32_t MavRoot::queueFiber(ZymFiber* fiber) {
    if (getRunningCount() == 0 || !fiberThreadPool || !fiber) return -1;
    auto* job = new QueueFiber(fiber);
    if (fiberThreadPool->enqueue(job)) return 0;
    // A refused job still belongs to this method, so it is deleted here.
    delete job;
    return -1;
}
