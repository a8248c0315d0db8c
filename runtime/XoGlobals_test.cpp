/*
 * Checks the process-wide tables and the helpers around them: the mapping of a counter to a lock
 * index, the rotation through the mutex arrays, the texts behind the enumerators, and the range of
 * the chunk channel id base. The last test changes a process-wide setting and puts it back at its
 * end.
 */
#include "runtime/XoGlobals.h"

#include "runtime/XoTestSupport_test.h"

#include <gtest/gtest.h>

#include <climits>

// Covers both sides of the wrap at 250 and the negative counters that follow an overflow.
TEST(XoGlobals, LockIndexIsValidForEveryCounterValue) {
    const int32_t cases[] = {0, 1, 249, 250, 251, INT_MAX, INT_MIN, INT_MIN + 1, -1, -250};
    for (int32_t n : cases) {
        int i = xoLockIndex(n);
        EXPECT_GE(i, 0) << n;
        EXPECT_LT(i, kXoLockArraySize) << n;
    }
    // INT_MIN has no positive counterpart in 32 bits, so its magnitude is taken as unsigned:
    // 2147483648 % 250 is 148.
    EXPECT_EQ(xoLockIndex(INT_MIN), static_cast<int>(2147483648u % 250));
}

TEST(XoGlobals, IOHandleMutexesAreHandedOutInTurn) {
    XoThreadOnlyMutex* first = xoNextIOHandleMutex();
    XoThreadOnlyMutex* last = nullptr;
    // The loop makes calls 2 to 251. Calls 2 to 250 must differ from the first, and call 251 must
    // come round to it.
    for (int i = 1; i < 251; ++i) {
        last = xoNextIOHandleMutex();
        if (i < 250) {
            EXPECT_NE(last, first);
        }
    }
    EXPECT_EQ(last, first);

    XoThreadOnlyMutex* m = xoNextMessageMutex();
    for (int i = 1; i < 250; ++i)
        xoNextMessageMutex();
    EXPECT_EQ(xoNextMessageMutex(), m);
}

// Mostly looks at late entries of each table, where a text inserted or dropped further up would
// show as a shift.
TEST(XoGlobals, NameConstants) {
    const XoProcessGlobals& g = xoGlobals();
    EXPECT_TRUE(g.distributionNames[5] == u"5 (unknown)");
    EXPECT_TRUE(g.scopeLevelNames[0] == u"0 (unknown)");
    EXPECT_TRUE(g.scopeLevelNames[1] == u"1 (unknown)");
    EXPECT_TRUE(g.optionKeys[kOptNoLimit] == u"MAV_NOLIMIT");
    EXPECT_TRUE(g.optionNames[kOptNoLimit] == u"-nolimit");
    EXPECT_TRUE(g.serverConfigKeys[kMaxFiberThreads] == u"MaxFIberThreads");
    EXPECT_TRUE(g.serverConfigKeys[kProcVMSizeMonitorInterval] == u"ProcVMSizeMonitorInterval");
    EXPECT_TRUE(g.reservedNames[kMavRegistryQueue] == u"__MAV_REGISTRY__");
    EXPECT_TRUE(g.configFiles[kSubstitutionXml] == u"Substitution.xml");
    EXPECT_TRUE(g.scopeSeparators[kSepAll] == u":|>");
    EXPECT_TRUE(g.emptyWide.isEmpty());
    EXPECT_EQ(g.emptyUtf8.length(), 0);
}

TEST(XoGlobals, ChunkChannelIdBaseTakesOnlyItsRange) {
    EXPECT_EQ(xoChunkChannelIdBase(), 3);
    xotest::ReportCapture capture;
    // The accepted range is 3 to 65600, both ends included. Case 2 comes right after 100 was
    // stored, so reading 3 shows that a refused value resets the base instead of leaving the old
    // one.
    struct Case {
        int32_t value;
        int32_t stored;
        int reports;
    } cases[] = {{3, 3, 0}, {65600, 65600, 0}, {100, 100, 0}, {2, 3, 1}, {65601, 3, 1}, {-1, 3, 1}};
    for (const Case& c : cases) {
        // The capture keeps counting over all cases, so each case compares the difference.
        int before = capture.count(0xc00004ff);
        xoSetChunkChannelIdBase(c.value);
        EXPECT_EQ(xoChunkChannelIdBase(), c.stored) << c.value;
        EXPECT_EQ(capture.count(0xc00004ff) - before, c.reports) << c.value;
    }
    xoSetChunkChannelIdBase(3);
}
