/*
 * Checks the lock index at the counter's extremes, the rotation of the message mutexes and the
 * shared empty strings.
 */
#include "core/XoCoreGlobals.h"

#include <gtest/gtest.h>

#include <climits>

TEST(XoCoreGlobals, LockIndexIsValidForEveryCounterValue) {
    const int32_t cases[] = {0, 1, 249, 250, 251, INT_MAX, INT_MIN, INT_MIN + 1, -1, -250};
    for (int32_t n : cases) {
        int i = xoLockIndex(n);
        EXPECT_GE(i, 0) << n;
        EXPECT_LT(i, kXoLockArraySize) << n;
    }
    // INT_MIN becomes 2147483648 as unsigned, which gives 148.
    EXPECT_EQ(xoLockIndex(INT_MIN), static_cast<int>(2147483648u % 250));
}

TEST(XoCoreGlobals, MessageMutexesAreHandedOutInTurn) {
    XoThreadOnlyMutex* m = xoNextMessageMutex();
    for (int i = 1; i < 250; ++i)
        xoNextMessageMutex();
    // Call 251 returns to the first mutex, provided nothing else draws one meanwhile.
    EXPECT_EQ(xoNextMessageMutex(), m);
}

TEST(XoCoreGlobals, EmptyStrings) {
    const XoCoreGlobals& g = xoCoreGlobals();
    EXPECT_TRUE(g.emptyWide.isEmpty());
    EXPECT_EQ(g.emptyUtf8.length(), 0);
}
