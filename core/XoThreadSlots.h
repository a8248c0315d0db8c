#pragma once
#include <cstdint>

// Nine per-thread slots, each holding a value and the routine that cleans it up:
//   0-4 object-pool caches, 5 the fiber now running, 6 the fiber the thread was
//   converted into, 7 the current worker, 8 the held-lock counter.
// A thread's table is created on first use and cleared in slot order when the
// thread ends.

constexpr uint32_t kXoThreadSlotCount = 9;
constexpr uint32_t kXoCurrentFiberSlot = 5;
constexpr uint32_t kXoOwnFiberSlot = 6;
constexpr uint32_t kXoCurrentWorkerSlot = 7;
constexpr uint32_t kXoHeldLockSlot = 8;

using XoSlotCleanup = void (*)(void* value);

struct XoThreadSlotEntry {
    XoSlotCleanup cleanup;
    void* value;
};

struct XoThreadSlotTable {
    XoThreadSlotEntry* entries[kXoThreadSlotCount];
};

// The calling thread's table, created all empty on first use; null when it cannot be made.
XoThreadSlotTable* xoThreadSlotTable();

// The slot's value; null for a slot of 9 or more, a thread without table or an empty slot.
void* xoGetThreadSlot(uint32_t slot);

// Stores {cleanup, value} in the slot (also a null value), first running the
// cleanup of the entry it replaces. False for a slot above 8 or when no table
// can be made.
bool xoSetThreadSlot(uint32_t slot, void* value, XoSlotCleanup cleanup);

// Runs the cleanup of every entry in slot order, frees them and the table; the
// thread is left without a table. A thread that ends with a table still present
// (one not started through xoCreateThread) has it cleared in the same way.
void xoClearThreadSlots();
