#pragma once
#include <cstdint>

// Threads as the system needs them: detached threads whose id is the 32-bit
// kernel thread id, the same value the thread reads for itself.

using PlThreadRoutine = void (*)(void* argument);

// Starts a detached thread with the default stack size running routine(argument).
// Returns the new thread's id once the thread has read it for itself; 0 when the
// system refuses the thread (the routine is then never called).
uint32_t plStartThread(PlThreadRoutine routine, void* argument);

uint32_t plCurrentThreadId();
uint32_t plCurrentProcessId();

// Sleeps at least ms milliseconds; 0 gives up the rest of the time slice.
void plSleepMs(uint32_t ms);
