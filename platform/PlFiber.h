#pragma once
#include <cstddef>

// Fibers: execution contexts with stacks of their own, switched explicitly. A thread
// is converted into a fiber (standing for its own stack) before it switches to
// another fiber. A fiber that was switched away from may be continued by any
// thread; the code running in it must then read thread-local state afresh.
//
// Stacks are mapped memory with an inaccessible guard page below them.

struct PlFiber;

using PlFiberRoutine = void (*)(void* parameter);

// A fiber standing for the calling thread's own stack, which becomes the thread's
// current fiber. Null when it cannot be made.
PlFiber* plConvertThreadToFiber();

// Frees a fiber made by plConvertThreadToFiber; the thread is no longer running a
// fiber afterwards when it was its current one.
void plConvertFiberToThread(PlFiber* fiber);

// A fiber that runs routine(parameter) when it is first switched to. The stack has
// reserve bytes (rounded up to whole pages, at least 16 KiB); commit is a hint that
// this system does not need. When the routine returns, the fiber switches back to
// the fiber that last switched to it and cannot be continued again. Null on failure.
PlFiber* plCreateFiber(size_t commit, size_t reserve, PlFiberRoutine routine, void* parameter);

// Frees a fiber made by plCreateFiber; it must not be running. Whatever its stack
// still holds is dropped without being destroyed.
void plDeleteFiber(PlFiber* fiber);

// The fiber that the calling thread is running; null when the thread was never
// converted.
PlFiber* plCurrentFiber();

// Saves the calling thread's current fiber and continues `to` on this thread.
// Returns when some thread switches back to the saved fiber. False (nothing done)
// when the thread runs no fiber, `to` is null, is the current fiber or has ended.
bool plSwitchToFiber(PlFiber* to);

// Whether the fiber stands for a thread's own stack.
bool plIsThreadFiber(const PlFiber* fiber);
