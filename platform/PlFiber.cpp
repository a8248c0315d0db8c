#include "platform/PlFiber.h"

#include "platform/PlSystem.h"

#include <boost/context/detail/fcontext.hpp>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define PL_FIBER_ASAN 1
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#define PL_FIBER_TSAN 1
#include <sanitizer/tsan_interface.h>
#endif

namespace bctx = boost::context::detail;

struct PlFiber {
    bctx::fcontext_t context = nullptr; // where the fiber goes on when switched to
    void* mapping = nullptr;            // guard page and stack
    size_t mappingSize = 0;
    void* stack = nullptr; // lowest usable address
    size_t stackSize = 0;
    PlFiberRoutine routine = nullptr;
    void* parameter = nullptr;
    PlFiber* resumer = nullptr; // the fiber that switched to this one last
    bool threadFiber = false;
    bool ended = false;
    // The stack as the address sanitizer knows it; learnt on the first switch
    // away from a thread's own stack.
    const void* asanBottom = nullptr;
    size_t asanSize = 0;
    void* tsanFiber = nullptr;
};

namespace {

constexpr size_t kMinimumStack = 16 * 1024;

thread_local PlFiber* t_current = nullptr;

// Thread-local state is read through calls that the compiler cannot merge, since a
// fiber may continue on another thread after any switch (clang has no noipa).
#if defined(__clang__)
#define PL_FIBER_OPAQUE __attribute__((noinline))
#else
#define PL_FIBER_OPAQUE __attribute__((noinline, noipa))
#endif
PL_FIBER_OPAQUE PlFiber* currentFiber() {
    return t_current;
}
PL_FIBER_OPAQUE void setCurrentFiber(PlFiber* fiber) {
    t_current = fiber;
}

// Tells the sanitizers that this thread leaves its current stack for `to`.
// fakeStack null: the current stack is left for good.
void beforeSwitch(PlFiber* to, void** fakeStack) {
#if PL_FIBER_ASAN
    __sanitizer_start_switch_fiber(fakeStack, to->asanBottom, to->asanSize);
#else
    (void)fakeStack;
#endif
#if PL_FIBER_TSAN
    __tsan_switch_to_fiber(to->tsanFiber, 0);
#else
    (void)to;
#endif
}

// Runs first in a fiber that was just switched to: records where the fiber that
// switched here can be continued.
void afterSwitch(bctx::transfer_t t, void* fakeStack) {
    auto* source = static_cast<PlFiber*>(t.data);
#if PL_FIBER_ASAN
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(fakeStack, &bottom, &size);
    if (source->threadFiber) {
        source->asanBottom = bottom;
        source->asanSize = size;
    }
#else
    (void)fakeStack;
#endif
    source->context = t.fctx;
}

void fiberEntry(bctx::transfer_t t) {
    afterSwitch(t, nullptr);
    PlFiber* self = currentFiber();
    self->routine(self->parameter);
    // The routine may have been continued by another thread: read afresh.
    self = currentFiber();
    self->ended = true;
    PlFiber* back = self->resumer;
    setCurrentFiber(back);
    beforeSwitch(back, nullptr);
    bctx::jump_fcontext(back->context, self);
    std::abort(); // an ended fiber is never continued
}

} // namespace

PlFiber* plConvertThreadToFiber() {
    auto* fiber = new (std::nothrow) PlFiber;
    if (!fiber) return nullptr;
    fiber->threadFiber = true;
#if PL_FIBER_TSAN
    fiber->tsanFiber = __tsan_get_current_fiber();
#endif
    setCurrentFiber(fiber);
    return fiber;
}

void plConvertFiberToThread(PlFiber* fiber) {
    if (!fiber || !fiber->threadFiber) return;
    if (currentFiber() == fiber) setCurrentFiber(nullptr);
    delete fiber;
}

PlFiber* plCreateFiber(size_t /*commit*/, size_t reserve, PlFiberRoutine routine, void* parameter) {
    if (!routine) return nullptr;
    const size_t page = plPageSize();
    size_t size = reserve < kMinimumStack ? kMinimumStack : reserve;
    size = (size + page - 1) / page * page;

    auto* fiber = new (std::nothrow) PlFiber;
    if (!fiber) return nullptr;
    fiber->mappingSize = size + page;
    fiber->mapping = ::mmap(nullptr, fiber->mappingSize, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (fiber->mapping == MAP_FAILED) {
        delete fiber;
        return nullptr;
    }
    // The stack grows down towards the guard page.
    if (::mprotect(fiber->mapping, page, PROT_NONE) != 0) {
        ::munmap(fiber->mapping, fiber->mappingSize);
        delete fiber;
        return nullptr;
    }
    fiber->stack = static_cast<char*>(fiber->mapping) + page;
    fiber->stackSize = size;
    fiber->asanBottom = fiber->stack;
    fiber->asanSize = size;
    fiber->routine = routine;
    fiber->parameter = parameter;
    fiber->context =
        bctx::make_fcontext(static_cast<char*>(fiber->stack) + size, size, &fiberEntry);
#if PL_FIBER_TSAN
    fiber->tsanFiber = __tsan_create_fiber(0);
#endif
    return fiber;
}

void plDeleteFiber(PlFiber* fiber) {
    if (!fiber) return;
    if (fiber->threadFiber) {
        plConvertFiberToThread(fiber);
        return;
    }
#if PL_FIBER_ASAN
    // Frames that never returned leave their stack poisoned; the addresses may be
    // mapped again for something else.
    __asan_unpoison_memory_region(fiber->stack, fiber->stackSize);
#endif
#if PL_FIBER_TSAN
    __tsan_destroy_fiber(fiber->tsanFiber);
#endif
    ::munmap(fiber->mapping, fiber->mappingSize);
    delete fiber;
}

PlFiber* plCurrentFiber() {
    return currentFiber();
}

bool plSwitchToFiber(PlFiber* to) {
    PlFiber* from = currentFiber();
    if (!from || !to || to == from || to->ended) return false;
    to->resumer = from;
    setCurrentFiber(to);
    void* fakeStack = nullptr;
    beforeSwitch(to, &fakeStack);
    bctx::transfer_t t = bctx::jump_fcontext(to->context, from);
    // Back in `from`, possibly on another thread, which has made `from` its current fiber.
    afterSwitch(t, fakeStack);
    return true;
}

bool plIsThreadFiber(const PlFiber* fiber) {
    return fiber && fiber->threadFiber;
}
