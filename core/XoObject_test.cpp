/*
 * Checks the intrusive reference count, the pointers that drive it, the activation hooks and the
 * scoped lock by what each leaves behind. Helper objects raise an int owned by the test when built
 * and lower it when destroyed, so a deletion shows without touching freed memory. That int is
 * declared before the pointers and so outlives them. A counting mutex does the same for locks: a
 * depth of 0 at the end means locks and unlocks balanced.
 */
#include "core/ActiveObject.h"
#include "core/XoMutexGuard.h"
#include "core/XoPtr.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

struct Tracked : XoObject {
    explicit Tracked(int* alive) : alive(alive) { ++*alive; }
    // Passing o to the base runs XoObject's copy constructor, which starts the new count at 0; the
    // copy is one more living object on the same counter.
    Tracked(const Tracked& o) : XoObject(o), alive(o.alive) { ++*alive; }
    ~Tracked() override { --*alive; }
    int* alive;
};

struct Node : XoObject {
    explicit Node(int* alive) : alive(alive) { ++*alive; }
    ~Node() override { --*alive; }
    XoPtr<Node> next;
    int* alive;
};

// Counts lock depth; enough to observe what the guard and ActiveObject do.
struct CountingMutex : IMutex {
    bool lock() override {
        ++depth;
        // Not lowered by unlock, so a test can tell a mutex that was locked and released from one
        // that was never locked.
        ++locks;
        return true;
    }
    bool unlock() override {
        --depth;
        return true;
    }
    void* nativeHandle() override { return this; }
    uint32_t setSpinCount(uint32_t) override { return 0; }
    int depth = 0;
    int locks = 0;
};

} // namespace

TEST(XoObject, CountStartsAtZeroAndLastPointerDeletes) {
    int alive = 0;
    auto* t = new Tracked(&alive);
    EXPECT_EQ(t->getRefCount(), 0);
    {
        XoPtr<Tracked> p(t);
        EXPECT_EQ(t->getRefCount(), 1);
        XoPtr<Tracked> q(p);
        EXPECT_EQ(t->getRefCount(), 2);
    }
    // q goes first and takes the count from 2 to 1, then p takes it to 0 and the object is
    // deleted; t dangles from here on.
    EXPECT_EQ(alive, 0);
}

TEST(XoObject, CopyDoesNotInheritCount) {
    int alive = 0;
    XoPtr<Tracked> p(new Tracked(&alive));
    // Lives on the stack with a count of 0, so no XoPtr may take it: the last release would call
    // delete on it.
    Tracked copy(*p);
    EXPECT_EQ(p->getRefCount(), 1);
    EXPECT_EQ(copy.getRefCount(), 0);
    static_cast<XoObject&>(copy) = *p;
    EXPECT_EQ(copy.getRefCount(), 0);
}

TEST(XoPtr, AssignmentCases) {
    int alive = 0;
    XoPtr<Tracked> a(new Tracked(&alive));
    Tracked* x = a.get();
    XoPtr<Tracked>& self = a;
    a = self; // sole holder assigned to itself: stays alive, count unchanged
    EXPECT_EQ(x->getRefCount(), 1);
    EXPECT_EQ(alive, 1);

    XoPtr<Tracked> b(new Tracked(&alive));
    Tracked* y = b.get();
    a = b; // X destroyed, Y gains a reference
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(a.get(), y);
    EXPECT_EQ(y->getRefCount(), 2);

    a = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(y->getRefCount(), 1);
    a = nullptr;
    EXPECT_EQ(alive, 0);

    XoPtr<Tracked> empty(nullptr);
    XoPtr<Tracked> empty2 = empty;
    EXPECT_FALSE(empty2);
}

TEST(XoPtr, WalkingAChainThroughItsOwnLinksFreesNothingEarly) {
    int alive = 0;
    XoPtr<Node> head(new Node(&alive));
    Node* n = head.get();
    for (int i = 0; i < 5; ++i) {
        n->next = new Node(&alive);
        n = n->next.get();
    }
    EXPECT_EQ(alive, 6);
    XoPtr<Node> p = head;
    // p still holds the first node, which holds the rest through the next links, so nothing is
    // freed yet.
    head = nullptr;
    int steps = 0;
    while (p) {
        p = p->next; // the old node owns `next`; it must survive until the new reference is taken
        ++steps;
        EXPECT_EQ(alive, 6 - steps);
    }
    EXPECT_EQ(steps, 6);
    EXPECT_EQ(alive, 0);
}

TEST(XoPtr, ConvertsToBasePointer) {
    int alive = 0;
    XoPtr<Tracked> t(new Tracked(&alive));
    XoObjectPtr o(t);
    EXPECT_EQ(t->getRefCount(), 2);
    // Only the base pointer is left, so the final delete relies on XoObject's virtual destructor
    // to reach ~Tracked.
    t = nullptr;
    EXPECT_EQ(alive, 1);
    o = nullptr;
    EXPECT_EQ(alive, 0);
}

namespace {
struct Activity : ActiveObject {
    using ActiveObject::ActiveObject;
    void onActivate() override {
        ++activated;
        if (throwOnActivate) throw std::runtime_error("hook");
    }
    void onDeactivate() override { ++deactivated; }
    int activated = 0, deactivated = 0;
    bool throwOnActivate = false;
};
} // namespace

TEST(ActiveObject, HooksRunOnFirstActivateAndLastDeactivate) {
    CountingMutex m;
    Activity a(&m);
    EXPECT_FALSE(a.isActive());
    a.activate();
    a.activate();
    EXPECT_TRUE(a.isActive());
    a.deactivate();
    EXPECT_TRUE(a.isActive());
    a.deactivate();
    EXPECT_FALSE(a.isActive());
    EXPECT_EQ(a.activated, 1);
    EXPECT_EQ(a.deactivated, 1);
    EXPECT_EQ(m.depth, 0);
}

TEST(ActiveObject, ThrowingHookLeavesMutexUnlocked) {
    CountingMutex m;
    Activity a(&m);
    a.throwOnActivate = true;
    EXPECT_THROW(a.activate(), std::runtime_error);
    EXPECT_EQ(m.depth, 0);
}

TEST(XoMutexGuard, UnlocksWhenExceptionLeavesBlock) {
    CountingMutex m;
    try {
        XoMutexGuard g(&m);
        EXPECT_EQ(m.depth, 1);
        throw 42;
    } catch (int) {
    }
    EXPECT_EQ(m.depth, 0);
    EXPECT_EQ(m.locks, 1);
}
