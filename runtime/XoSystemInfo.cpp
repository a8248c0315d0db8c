/*
 * Answers queries about processor, memory and system version through platform calls, and parses
 * hexadecimal text. Processor count and CPU usage keep state between calls, the first in an
 * atomic, the second in one sample that callers share under a lock. Memory figures are read
 * afresh, and 0 stands for a platform call that reports failure.
 */
#include "runtime/XoSystemInfo.h"

#include "core/XoThreadOnlyMutex.h"
#include "platform/PlTime.h"

#include <atomic>
#include <cstdlib>
#include <string>

uint32_t XoCpuUsageSample::update(uint32_t nowMs, uint64_t cpuTime) {
    // Unsigned subtraction keeps this right when the 32-bit tick wraps: from 0xFFFFFF00 to 0x400
    // is 1280 ms.
    const uint32_t elapsed = nowMs - previousTick;
    if (elapsed < 999) return previousResult;
    const uint64_t used = cpuTime >= previousCpuTime ? cpuTime - previousCpuTime : 0;
    // With CPU time in 100 ns units this is a percentage of one processor: 5,000,000 units in 1000
    // ms give 50, and two busy processors give 200.
    previousResult = static_cast<uint32_t>(used / elapsed / 100);
    previousCpuTime = cpuTime;
    previousTick = nowMs;
    return previousResult;
}

uint32_t XoSysUtil::getCPUCount() {
    static std::atomic<uint32_t> count{0};
    uint32_t n = count.load(std::memory_order_relaxed);
    // Zero means not asked yet; threads that race here merely ask twice.
    if (n == 0) {
        n = plProcessorCount();
        count.store(n, std::memory_order_relaxed);
    }
    return n;
}

uint32_t XoSysUtil::getCPUUsage() {
    // Built on first use, destroyed at exit.
    static XoThreadOnlyMutex lock;
    static XoCpuUsageSample sample;
    // Both clocks are read under the lock, so samples arrive in order; an older tick arriving late
    // would make the unsigned elapsed time huge.
    lock.lock();
    const uint32_t result =
        sample.update(static_cast<uint32_t>(plMonotonicMs()), plProcessCpuTime());
    lock.unlock();
    return result;
}

uint64_t XoSysUtil::getProcessWorkingSet() {
    PlProcessMemory m;
    return plProcessMemory(m) ? m.resident : 0;
}

uint64_t XoSysUtil::getProcessPagefileUsage() {
    PlProcessMemory m;
    return plProcessMemory(m) ? m.committed : 0;
}

uint32_t XoSysUtil::getProcessMemoryPercent() {
    PlProcessMemory m;
    PlMemoryStatus s;
    if (!plProcessMemory(m) || !plMemoryStatus(s)) return 0;
    return static_cast<uint32_t>(m.resident * 100 / s.totalPhysical);
}

uint64_t XoSysUtil::getAvailableVirtual() {
    return plAvailableVirtual();
}

uint32_t XoSysUtil::getMemoryLoad() {
    PlMemoryStatus s;
    if (!plMemoryStatus(s)) return 0;
    const uint64_t used = s.totalPhysical - s.availablePhysical;
    return static_cast<uint32_t>(static_cast<double>(used) * 100.0 /
                                 static_cast<double>(s.totalPhysical));
}

XoString XoSysUtil::getOSName() {
    return XoString(u"WIN");
}

XoString XoSysUtil::getOSVersion() {
    const std::string release = plOsRelease();
    // The leading numbers of the release text, at most three.
    unsigned long parts[3] = {0, 0, 0};
    const char* p = release.c_str();
    // "5.15.0-91" gives 5, 15, 0 and "6.8" gives 6, 8, 0; missing parts stay zero.
    for (int i = 0; i < 3; ++i) {
        char* end = nullptr;
        unsigned long v = std::strtoul(p, &end, 10);
        if (end == p) break;
        parts[i] = v;
        p = end;
        if (*p != '.') break;
        ++p;
    }
    XoString text = XoString::fromULong(parts[0]);
    text += u'.';
    text += XoString::fromULong(parts[1]);
    text += u'.';
    text += XoString::fromULong(parts[2]);
    return text;
}

bool XoSysUtil::enableDebugPrivilege(XoString&) {
    return true;
}

uint32_t xoParseHex(const XoString& text) {
    uint32_t v = 0;
    const char16_t* s = text.c_str();
    for (int i = 0, n = text.length(); i < n; ++i) {
        const char16_t c = s[i];
        uint32_t digit = 0;
        if (c >= u'1' && c <= u'9')
            digit = c - u'0';
        else if (c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else if (c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        // Zero and characters that are no hex digit both count as digit 0, so "0x1F" gives 31;
        // beyond eight digits the highest fall out.
        v = v * 16 + digit;
    }
    return v;
}
