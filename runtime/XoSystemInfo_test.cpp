/*
 * Checks the figures of the machine and the own process in two ways. Values read live from the
 * running system are held to plausible bounds and to agreement with one another, because their
 * exact size is not known beforehand. The usage formula and the hexadecimal parser get fixed
 * inputs with exact results; the formula runs on a sample object of its own, so neither real load
 * nor real time enters into it.
 */
#include "runtime/XoSystemInfo.h"

#include <gtest/gtest.h>

#include <string>

TEST(XoSysUtil, ProcessorAndMemoryFiguresArePlausible) {
    const uint32_t cpus = XoSysUtil::getCPUCount();
    EXPECT_GT(cpus, 0u);
    EXPECT_EQ(XoSysUtil::getCPUCount(), cpus);

    // The record asks the platform anew, so this compares the cached count with a fresh one.
    XoSystemInfo info;
    xoGetSystemInfo(info);
    EXPECT_EQ(info.processorCount, cpus);
    EXPECT_GE(info.pageSize, 4096u);

    EXPECT_GT(XoSysUtil::getProcessWorkingSet(), 0u);
    EXPECT_GT(XoSysUtil::getProcessPagefileUsage(), 0u);
    EXPECT_LE(XoSysUtil::getProcessMemoryPercent(), 100u);
    const uint32_t load = XoSysUtil::getMemoryLoad();
    EXPECT_GT(load, 0u);
    EXPECT_LE(load, 100u);
    EXPECT_GT(XoSysUtil::getAvailableVirtual(), 0u);
}

TEST(XoSysUtil, CpuUsageIsInRangeAndCached) {
    const uint32_t first = XoSysUtil::getCPUUsage();
    // The result is percent of one processor, so on four processors the bound is 400.
    EXPECT_LE(first, 100u * XoSysUtil::getCPUCount());
    // Within 999 ms the cached value comes back, however busy the process is.
    volatile uint64_t spin = 0;
    for (int i = 0; i < 2000000; ++i)
        spin = spin + i;
    EXPECT_EQ(XoSysUtil::getCPUUsage(), first);
}

TEST(XoSysUtil, CpuUsageSampleFormula) {
    struct Step {
        uint32_t nowMs;
        uint64_t cpuTime; // 100-ns units
        uint32_t expected;
    };
    // The rows go through one sample in order, each building on the state left before it. A cached
    // row leaves that state alone: the 170000000 at 102998 is dropped, so the next row measures
    // 71000000 - 70000000 = 1000000 units (0.1 s) over the 1000 ms since 102000.
    const Step steps[] = {
        {100000, 50000000, 5},      // 5 s over 100 s since the start: 5 %
        {100500, 90000000, 5},      // 500 ms later: the cached value
        {101000, 70000000, 200},    // 2 s over 1 s: 200 %
        {102000, 70000000, 0},      // idle
        {102998, 170000000, 0},     // 998 ms: cached
        {103000, 71000000, 10},     // 0.1 s over 1 s: 10 %
        {0x00000100u, 90000000, 0}, // the tick wrapped: counted unsigned
    };
    XoCpuUsageSample sample;
    for (const Step& s : steps)
        EXPECT_EQ(sample.update(s.nowMs, s.cpuTime), s.expected) << s.nowMs;
}

TEST(XoSysUtil, SystemTexts) {
    EXPECT_EQ(XoSysUtil::getOSName(), XoString(u"WIN"));
    const std::string version = XoSysUtil::getOSVersion().toUtf8().c_str();
    int dots = 0;
    for (char c : version) {
        if (c == '.')
            ++dots;
        else
            EXPECT_TRUE(c >= '0' && c <= '9') << version;
    }
    EXPECT_EQ(dots, 2) << version;
    EXPECT_NE(version, "0.0.0");

    XoString text(u"untouched");
    EXPECT_TRUE(XoSysUtil::enableDebugPrivilege(text));
    EXPECT_EQ(text, XoString(u"untouched"));
}

TEST(XoSysUtil, ParseHex) {
    struct Case {
        const char16_t* text;
        uint32_t value;
    };
    // A character that is no digit still takes a place: "1G" is 1 * 16 + 0 = 16, and the x in
    // "0x1A" only adds a leading zero. With nine digits the first is shifted out of the 32 bits.
    const Case cases[] = {{u"ff", 255},
                          {u"1G", 16},
                          {u"", 0},
                          {u"10", 16},
                          {u"FFFFFFFF", 0xFFFFFFFF},
                          {u"0x1A", 26},
                          {u"aBc", 0xABC},
                          {u"123456789", 0x23456789}};
    for (const Case& c : cases)
        EXPECT_EQ(xoParseHex(XoString(c.text)), c.value);
}
