/*
 * Tests starting and stopping the completion-routine threads, worker trimming, the statistics copy
 * and lookups of unknown ids. Each test sets up its own engine, whose callbacks are stubs, and
 * calls term before leaving.
 */
#include "net/XoCompletionRoutine.h"

#include "core/XoTestSupport_test.h"

#include <gtest/gtest.h>

using xotest::eventually;

namespace {

class Engine : public XoCompletionRoutineIO {
public:
    void createContext(XoObjectPtr&, int32_t, XoObjectPtr&, bool, XoMessagePtr&) override {}
    bool onConnect(XoObjectPtr&) override { return true; }
    void onClose(XoObjectPtr&) override {}
    bool onReadReady(XoObjectPtr&) override { return true; }
    bool onWriteReady(XoObjectPtr&) override { return true; }
    XoTransportPtr createTransport(const XoString&, const XoObjectPtr&) override { return {}; }
    bool allowIdleClose(XoObjectPtr&) override { return true; }
    bool importConnection(XoBuffer&, int, XoBuffer&, XoObjectPtr&, XoMessagePtr&) override {
        return false;
    }
    // Moves the base that trimWorkers compares with, without changing how many workers init
    // started.
    void setIoThreads(uint32_t n) { ioThreads = n; }
};

TEST(XoCompletionRoutine, PortModeStartsNoCompletionRoutineThread) {
    Engine e;
    EXPECT_EQ(e.init(2, 2, 8, 16, 4, 0), 0);
    EXPECT_EQ(e.getRunningCompletionRoutines(), 0);
    EXPECT_FALSE(e.queueRequest(nullptr)); // no thread would take it
    e.term();
}

TEST(XoCompletionRoutine, StopEndsEveryCompletionRoutineThread) {
    Engine e;
    e.init(1, 1, 0, 16, 4, 0);
    EXPECT_EQ(e.startCompletionRoutines(3), 3);
    EXPECT_EQ(e.getCrThreads(), 3u);
    e.term();
    e.stopCompletionRoutines();
    EXPECT_EQ(e.getRunningCompletionRoutines(), 0);
    EXPECT_EQ(e.getCrThreads(), 0u);
}

TEST(XoCompletionRoutine, TrimWorkersEndsHalfTheSurplus) {
    struct Case {
        uint32_t workers, io;
        int32_t left;
    } cases[] = {{16, 10, 13}, {11, 10, 11}, {4, 4, 4}};
    for (const Case& c : cases) {
        Engine e;
        e.init(c.workers, c.workers, 0, 16, 4, 0);
        // trimWorkers reads the thread count once, so the test first waits until the workers have
        // been counted.
        ASSERT_TRUE(eventually([&] { return e.getStats().threads.load() == int32_t(c.workers); }));
        e.setIoThreads(c.io);
        e.trimWorkers();
        EXPECT_TRUE(eventually([&] { return e.getStats().threads.load() == c.left; }));
        e.term();
    }
}

TEST(XoCompletionRoutine, StatsSnapshotAndUnknownIds) {
    Engine e;
    e.init(1, 1, 0, 16, 4, 0);
    XoAsyncIOStats copy;
    e.getStats(copy);
    EXPECT_EQ(copy.threads.load(), e.getStats().threads.load());
    EXPECT_FALSE(e.attachConnectionToPort(-5));
    // Starts out non-empty, so that the check below shows that an unknown id clears the text.
    XoUtf8String text("x");
    e.getLocalAddressText(text, -5);
    EXPECT_STREQ(text.c_str(), "");
    e.term();
}

} // namespace
