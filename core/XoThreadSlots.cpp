/*
 * Keeps a small table of values for each thread and runs their cleanup routines on replacement or
 * when the thread ends. Entries are taken out of the table before their cleanup runs, because a
 * cleanup may itself read or store slots.
 */
#include "core/XoThreadSlots.h"

#include <new>

namespace {

struct SlotHolder {
    XoThreadSlotTable* table = nullptr;
    // Runs at thread exit; the table is null here if it was already cleared.
    ~SlotHolder() {
        if (table) xoClearThreadSlots();
    }
};

thread_local SlotHolder t_slots;

void freeEntry(XoThreadSlotEntry* entry) {
    if (entry->cleanup) entry->cleanup(entry->value);
    delete entry;
}

} // namespace

XoThreadSlotTable* xoThreadSlotTable() {
    if (!t_slots.table) t_slots.table = new (std::nothrow) XoThreadSlotTable{};
    return t_slots.table;
}

void* xoGetThreadSlot(uint32_t slot) {
    if (slot >= kXoThreadSlotCount || !t_slots.table) return nullptr;
    XoThreadSlotEntry* entry = t_slots.table->entries[slot];
    return entry ? entry->value : nullptr;
}

bool xoSetThreadSlot(uint32_t slot, void* value, XoSlotCleanup cleanup) {
    if (slot >= kXoThreadSlotCount) return false;
    XoThreadSlotTable* table = xoThreadSlotTable();
    if (!table) return false;
    // Allocated before the old entry is touched, so running out of memory here leaves the slot
    // unchanged. On failure the new value's cleanup is not run and the value stays with the
    // caller.
    auto* fresh = new (std::nothrow) XoThreadSlotEntry{cleanup, value};
    if (!fresh) return false;
    XoThreadSlotEntry* old = table->entries[slot];
    table->entries[slot] = nullptr;
    if (old) freeEntry(old);
    // A cleanup routine may have replaced the table; store into the current one.
    table = xoThreadSlotTable();
    if (!table) {
        delete fresh;
        return false;
    }
    // The old entry's cleanup may have stored into this same slot.
    if (XoThreadSlotEntry* replaced = table->entries[slot]) freeEntry(replaced);
    table->entries[slot] = fresh;
    return true;
}

void xoClearThreadSlots() {
    XoThreadSlotTable* table = t_slots.table;
    if (!table) return;
    // Later slots stay readable while an earlier one is cleaned up. A cleanup that
    // stores into a slot again gets another pass.
    for (int pass = 0; pass < 4; ++pass) {
        bool found = false;
        for (uint32_t i = 0; i < kXoThreadSlotCount; ++i) {
            XoThreadSlotEntry* entry = table->entries[i];
            table->entries[i] = nullptr;
            if (entry) {
                found = true;
                freeEntry(entry);
            }
        }
        if (!found) break;
    }
    // Reset before the delete, so that a later store creates a new table.
    t_slots.table = nullptr;
    delete table;
}
