#pragma once
#include "core/XoThreadOnlyMutex.h"
#include "runtime/XoSpan100ns.h"
#include "runtime/XoThread.h"

#include <cstdint>
#include <map>
#include <set>

// Every thread of the system but the main thread starts through xoCreateThread
// and runs its routine inside xoThreadEntry, which registers it by group (the
// routine's argument), counts it as live, reports any exception that escapes
// the routine and ends only that thread, and at the end undoes all of it and
// clears the thread's slots.

using XoThreadRoutine = uint32_t (*)(void* argument);

// One per started thread; xoThreadEntry frees it.
struct XoThreadStartRecord {
    XoThreadRoutine routine;
    void* argument;
    uint32_t flag; // carried, not read
    uint32_t exitCode;
};

// Process-wide registry of the threads started through xoCreateThread.
struct XoThreadRegistry {
    XoThreadOnlyMutex registryLock{true};
    std::map<XoThreadPtr, uintptr_t> threadGroups;                     // by object address
    std::map<uintptr_t, std::map<uint32_t, XoThreadPtr>> groupThreads; // group -> id -> thread
    int32_t liveThreads = 0;                                           // interlocked
};

// Never destroyed, so threads still running at exit can use it.
XoThreadRegistry& xoThreadRegistry();

// Starts a thread running routine(argument) inside xoThreadEntry. Returns the new
// thread's id (the one it sees for itself), 0 when the thread could not start.
// `reserved` and `flag` have no effect.
uint32_t xoCreateThread(void* reserved, XoThreadRoutine routine, void* argument, uint32_t flag);

// Runs a started thread to its end; frees the record and returns the exit code.
uint32_t xoThreadEntry(XoThreadStartRecord* record);

// Makes sure the calling thread has its slot table and stores the thread in slot 7.
bool xoInitThread(const XoThreadPtr& thread);

void xoRegisterThread(XoThreadPtr thread, uintptr_t group);
void xoUnregisterThread(XoThreadPtr thread);

// Sets the user value of the first registered thread with that id (groups in key
// order); false when there is none.
bool xoSetThreadUserValue(uint32_t threadId, int64_t value);

// Adds the threads of the group, or of every group when group is 0.
void xoListThreads(std::set<XoThreadPtr>& out, uintptr_t group);

int32_t xoLiveThreadCount();

void xoYield();
// Sleeps whole milliseconds (truncated; negative sleeps 0).
void xoSleep(double milliseconds);
void xoSleep(XoSpan100ns span);
void xoSleepSeconds(double seconds);
