#pragma once
#include <cstdint>
#include <string>

// Figures of the machine and of the own process.

// Processors online (at least 1).
uint32_t plProcessorCount();
uint32_t plPageSize();

// Processor time of the own process, user plus system, in 100-ns units.
uint64_t plProcessCpuTime();

// Physical memory of the machine, in bytes. False when it cannot be read.
struct PlMemoryStatus {
    uint64_t totalPhysical = 0;
    uint64_t availablePhysical = 0;
};
bool plMemoryStatus(PlMemoryStatus& out);

// Memory of the own process, in bytes. False when it cannot be read.
struct PlProcessMemory {
    uint64_t resident = 0;  // resident set
    uint64_t committed = 0; // private memory in use: anonymous resident plus swapped out
    uint64_t reserved = 0;  // whole virtual address space in use
};
bool plProcessMemory(PlProcessMemory& out);

// Bytes of address space the process may use: its address-space limit when one is set,
// else the size of the user address space.
uint64_t plAddressSpaceLimit();

// Bytes of address space the process may still take: the limit less what is in use; the
// limit when the use cannot be read.
uint64_t plAvailableVirtual();

// Release text of the running kernel ("6.1.0-18-amd64"); empty when unknown.
std::string plOsRelease();
