#pragma once
#include "core/XoString.h"
#include "platform/PlSystem.h"

#include <cstdint>

// Figures of the machine, as a record.
struct XoSystemInfo {
    uint32_t pageSize = 0;
    uint32_t processorCount = 0;
    uint32_t allocationGranularity = 0;
};

inline void xoGetSystemInfo(XoSystemInfo& out) {
    out.pageSize = plPageSize();
    out.processorCount = plProcessorCount();
    out.allocationGranularity = out.pageSize;
}

// One sample of the processor usage of a process: the processor time used since the
// previous sample over the wall time since then. Not locked.
class XoCpuUsageSample {
public:
    // nowMs: a 32-bit millisecond tick; cpuTime: processor time of the process in 100-ns
    // units. Within 999 ms of the previous sample the previous result is returned. The
    // result is percent of one processor (above 100 when several are busy).
    uint32_t update(uint32_t nowMs, uint64_t cpuTime);

private:
    uint64_t previousCpuTime = 0;
    uint32_t previousResult = 0;
    uint32_t previousTick = 0;
};

// Figures of the machine and of the own process.
class XoSysUtil {
public:
    // Processors of the machine, asked once and cached.
    static uint32_t getCPUCount();
    // Processor usage of the own process in percent of one processor, sampled at most once
    // per 999 ms; the first call measures from the system start.
    static uint32_t getCPUUsage();
    // Resident memory of the own process in bytes; 0 when it cannot be read.
    static uint64_t getProcessWorkingSet();
    // Private memory in use by the own process (anonymous and swapped out), in bytes.
    static uint64_t getProcessPagefileUsage();
    // Resident memory of the own process × 100 / physical memory; 0 when unknown.
    static uint32_t getProcessMemoryPercent();
    // Address space the process may still take, in bytes.
    static uint64_t getAvailableVirtual();
    // Physical memory in use on the machine, in percent.
    static uint32_t getMemoryLoad();
    static XoString getOSName();
    // Major, minor and patch number of the running kernel ("6.1.0").
    static XoString getOSVersion();
    // The system has no privilege to enable for looking into other processes of the same
    // user: always true, the text is left alone.
    static bool enableDebugPrivilege(XoString& text);
};

// Value of a hexadecimal text; characters other than 1-9, A-F and a-f count as 0.
uint32_t xoParseHex(const XoString& text);
