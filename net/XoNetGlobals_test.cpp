/*
 * Checks the process-wide mutex rotation and the range check of the chunk channel id base.
 */
#include "net/XoNetGlobals.h"

#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"

#include <gtest/gtest.h>

TEST(XoNetGlobals, IOHandleMutexesAreHandedOutInTurn) {
    XoThreadOnlyMutex* first = xoNextIOHandleMutex();
    XoThreadOnlyMutex* last = nullptr;
    // The counter is shared by the process, so the test compares with its own first mutex: the
    // 250th call after it wraps around to the same one.
    for (int i = 1; i < 251; ++i) {
        last = xoNextIOHandleMutex();
        if (i < 250) {
            EXPECT_NE(last, first);
        }
    }
    EXPECT_EQ(last, first);
}

TEST(XoNetGlobals, ChunkChannelIdBaseTakesOnlyItsRange) {
    EXPECT_EQ(xoChunkChannelIdBase(), 3);
    xotest::ReportCapture capture;
    struct Case {
        int32_t value;
        int32_t stored;
        int reports;
    } cases[] = {{3, 3, 0}, {65600, 65600, 0}, {100, 100, 0}, {2, 3, 1}, {65601, 3, 1}, {-1, 3, 1}};
    for (const Case& c : cases) {
        // The capture accumulates over the cases, so each one counts from here.
        int before = capture.count(zym::msg::kInternalCheckFailed);
        xoSetChunkChannelIdBase(c.value);
        EXPECT_EQ(xoChunkChannelIdBase(), c.stored) << c.value;
        EXPECT_EQ(capture.count(zym::msg::kInternalCheckFailed) - before, c.reports) << c.value;
    }
    // Restores the start-up value, which outlives this test.
    xoSetChunkChannelIdBase(3);
}
