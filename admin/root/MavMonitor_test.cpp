#include "admin/root/MavMonitor.h"
#include "admin/root/MavTestSupport_test.h"
#include "core/XoException.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::atomic<uint32_t> fakeNow{0};
uint32_t fakeClock() {
    return fakeNow.load();
}

struct Recorder : IMonitor {
    std::mutex lock;
    std::vector<int32_t> fired;
    int32_t throwOn = -1;
    void onMonitorEvent(int32_t type, uint32_t, uint32_t) override {
        {
            std::lock_guard<std::mutex> g(lock);
            fired.push_back(type);
        }
        if (type == throwOn) throw XoException(XoString(u"event failed"));
    }
    std::vector<int32_t> take() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<int32_t> out;
        out.swap(fired);
        return out;
    }
};

} // namespace

// An event fires in the first pass in which more than its period has passed since the
// pass that first saw it; period 0 fires from the second pass on.
TEST(MavMonitor, PassesFireByPeriodTable) {
    MavMonitor monitor;
    monitor.setClock(&fakeClock);
    Recorder r;
    EXPECT_EQ(monitor.addEventMs(0, 0, &r), 1);
    EXPECT_EQ(monitor.addEvent(1, 60, &r), 2);
    EXPECT_EQ(monitor.addEventMs(4, 1000, &r), 3);
    struct Pass {
        uint32_t now;
        std::vector<int32_t> fired;
    };
    const Pass passes[] = {
        {1000, {}},       // first sight of every event
        {2000, {0}},      // 1000 is not more than the period of type 4
        {2001, {0, 4}},   //
        {3001, {0}},      //
        {61000, {0, 4}},  // 60000 since first sight: not yet
        {61001, {0, 1}},  // type 4 fired at 61000, 1 ms ago
        {62002, {0, 4}},  //
        {121001, {0, 4}}, // 60000 ms since type 1 fired at 61001: not yet
        {121002, {0, 1}},
    };
    for (const Pass& p : passes) {
        fakeNow = p.now;
        monitor.runPass();
        EXPECT_EQ(r.take(), p.fired) << p.now;
    }
}

TEST(MavMonitor, ExceptionEndsThePass) {
    MavMonitor monitor;
    monitor.setClock(&fakeClock);
    Recorder r;
    monitor.addEventMs(0, 0, &r);
    monitor.addEventMs(5, 0, &r);
    fakeNow = 100;
    monitor.runPass();
    fakeNow = 200;
    r.throwOn = 0;
    monitor.runPass();
    EXPECT_EQ(r.take(), (std::vector<int32_t>{0}));
    r.throwOn = -1;
    fakeNow = 300;
    monitor.runPass();
    EXPECT_EQ(r.take(), (std::vector<int32_t>{0, 5}));
}

TEST(MavMonitor, ThreadFiresAndStops) {
    MavMonitor monitor;
    monitor.setWakeInterval(5);
    Recorder r;
    monitor.addEventMs(0, 0, &r);
    monitor.addEventMs(3, 20, &r);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(monitor.start());
    std::vector<int32_t> all;
    for (int i = 0; i < 400; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (int32_t t : r.take())
            all.push_back(t);
        if (std::count(all.begin(), all.end(), 3) >= 2) break;
    }
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(monitor.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
    EXPECT_FALSE(monitor.isRunning());
    for (int32_t t : r.take())
        all.push_back(t);
    const auto ranMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
    const auto every20 = std::count(all.begin(), all.end(), 3);
    EXPECT_GE(every20, 2);
    // The 20 ms event fires at most once per 20 ms; the other on every pass.
    EXPECT_LE(every20, ranMs / 20 + 1);
    EXPECT_GE(std::count(all.begin(), all.end(), 0), every20);
}

// The root's dispatch of the event types.
TEST(MavMonitor, RootDispatchOfTypeZeroSamplesFigures) {
    mavtest::TestRoot root;
    root.setMemoryLoadThreshold(101);
    root.setFigures({-1, -1, -1});
    root.onMonitorEvent(0, 0, 0);
    EXPECT_GE(root.getMemoryLoad(), 0);
    EXPECT_GE(root.getProcessMemoryPercent(), 0);
    EXPECT_GE(root.getCPUUsage(false), 0);
    EXPECT_FALSE(root.isMemoryPressure());
    for (int32_t type : {1, 2, 3, 4, 5, 6, 7, 99})
        root.onMonitorEvent(type, 0, 0); // none fails
}
