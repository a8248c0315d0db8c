/*
 * Keeps an owner, a recursion count and a queue of waiting workers, all guarded by a PlMutex that
 * is held only briefly. lock takes a free lock, counts a repeated one, or queues the calling
 * worker and suspends it with the section released. unlock chooses the next owner before resuming
 * it, so a resumed worker returns from lock without competing again. The queue runs through links
 * inside the workers, between two sentinel links.
 */
#include "runtime/XoFiberMutex.h"

#include "core/XoAssert.h"
#include "core/XoThreadSlots.h"
#include "runtime/ZymThreadMutexDelegate.h"

#include <cstdint>

namespace {

IWorker* marker(uintptr_t value) {
    return reinterpret_cast<IWorker*>(value);
}

void releaseWorker(void* worker) {
    static_cast<IWorker*>(worker)->release();
}

// Holds the section; leaving it checks that the calling thread is its holder.
class SectionGuard {
public:
    explicit SectionGuard(PlMutex& section) : section(section) { enter(); }
    ~SectionGuard() {
        if (held) leave();
    }
    void enter() {
        section.lock();
        held = true;
    }
    void leave() {
        // Cleared first, so the destructor does not unlock the section a second time.
        held = false;
        if (!section.unlock()) xoReportAssert("ZymThreadUtils", 85);
    }

private:
    PlMutex& section;
    bool held = false;
};

} // namespace

XoFiberMutex::XoFiberMutex()
    : head(&headLink),
      tail(&tailLink), headLink{marker(0xcaaaaaaa), &tailLink, nullptr}, tailLink{
                                                                             marker(0xceeeeeee),
                                                                             nullptr, &headLink} {}

XoFiberMutex::~XoFiberMutex() = default;

IWorker* XoFiberMutex::currentWorker() {
    if (void* fiber = xoGetThreadSlot(kXoCurrentFiberSlot)) return static_cast<IWorker*>(fiber);
    if (void* worker = xoGetThreadSlot(kXoCurrentWorkerSlot)) return static_cast<IWorker*>(worker);
    xoThreadSlotTable();
    auto* delegate = new ZymThreadMutexDelegate;
    delegate->addRef();
    // Without a slot the delegate serves this one call and is never freed.
    xoSetThreadSlot(kXoCurrentWorkerSlot, static_cast<IWorker*>(delegate), &releaseWorker);
    return delegate;
}

void XoFiberMutex::append(XoWorkerLink* link) {
    link->prev = tail->prev;
    link->next = tail;
    // The sentinels make an empty queue no special case: tail->prev is then head, and the link
    // lands between the two.
    tail->prev->next = link;
    tail->prev = link;
}

XoWorkerLink* XoFiberMutex::takeFirst() {
    XoWorkerLink* first = head->next;
    if (first == tail) return nullptr;
    head->next = first->next;
    first->next->prev = head;
    first->next = nullptr;
    first->prev = nullptr;
    return first;
}

bool XoFiberMutex::lock() {
    SectionGuard guard(section);
    IWorker* worker = currentWorker();
    if (!owner) {
        owner = worker;
    } else if (owner == worker) {
        // The first lock is not counted: three locks by one worker leave recursion at 2, and the
        // third unlock frees it.
        ++recursion;
    } else {
        // Queued before the section is left, so an unlock in between already finds this waiter.
        append(&worker->link);
        guard.leave();
        if (worker->workerType() == 1) {
            // The reference is dropped by whoever continues the fiber.
            worker->addRef();
            worker->setWaitMutex(this);
            worker->setState(3);
        }
        // Returns once the unlocking worker has made this one the owner.
        worker->suspend();
        guard.enter();
    }
    return true;
}

bool XoFiberMutex::unlock() {
    SectionGuard guard(section);
    if (recursion > 0) {
        --recursion;
        return true;
    }
    if (owner) owner->setWaitMutex(nullptr);
    owner = nullptr;
    while (XoWorkerLink* next = takeFirst()) {
        owner = next->worker;
        // The owner is set before resume because the worker may run at once. One that refuses has
        // already left the queue, and the next is tried; if all refuse, the lock ends up free.
        if (owner->resume()) break;
        owner = nullptr;
    }
    return true;
}

void* XoFiberMutex::nativeHandle() {
    return &section;
}

uint32_t XoFiberMutex::setSpinCount(uint32_t count) {
    return section.setSpinCount(count);
}

IWorker* XoFiberMutex::getOwner() {
    SectionGuard guard(section);
    return owner;
}

uint32_t XoFiberMutex::getRecursion() {
    SectionGuard guard(section);
    return recursion;
}

int32_t XoFiberMutex::getWaiterCount() {
    SectionGuard guard(section);
    int32_t n = 0;
    for (XoWorkerLink* l = head->next; l != tail; l = l->next)
        ++n;
    return n;
}
