/*
 * Runs the monitor on real files in a temporary folder, changing their modification times instead
 * of waiting for the clock. A Recorder collects the reported paths under its own lock and wakes
 * the waiting test. To show that something is not reported, a test moves a sentinel file forward
 * and waits for its report before it counts. The last two tests need no reports: they check how
 * paths are keyed and how stop behaves.
 */
#include "runtime/XoFileChangeMonitor.h"

#include "core/XoException.h"
#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"
#include "platform/PlFile.h"
#include "platform/PlThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto kInterval = 20ms;

// Collects the paths reported, in order; runs an optional action per call.
class Recorder : public XoFileChangeHandler {
public:
    void onFileChanged(const XoString& path) override {
        const std::string p = path.toUtf8().c_str();
        std::function<void(const std::string&)> run;
        {
            std::lock_guard<std::mutex> g(lock);
            // Copied under the lock and run without it, so an action may block while the test
            // calls setAction or count.
            run = action;
        }
        if (run) run(p);
        std::lock_guard<std::mutex> g(lock);
        // Recorded after the action has returned, so a call whose action throws leaves no entry.
        paths.push_back(p);
        changed.notify_all();
    }
    void setAction(std::function<void(const std::string&)> a) {
        std::lock_guard<std::mutex> g(lock);
        action = std::move(a);
    }
    int count(const std::string& path) {
        std::lock_guard<std::mutex> g(lock);
        return static_cast<int>(std::count(paths.begin(), paths.end(), path));
    }
    bool waitFor(const std::string& path, int n) {
        std::unique_lock<std::mutex> g(lock);
        // The condition is tested before waiting, so reports that came earlier count too; after 10
        // s the result is false.
        return changed.wait_for(g, 10s,
                                [&] { return std::count(paths.begin(), paths.end(), path) >= n; });
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> g(lock);
        return paths;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> paths;
    std::function<void(const std::string&)> action;
};

class XoFileChangeMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep runs at the same time out of each other's
        // folders.
        dir = fs::path(plTempDirectory()) /
              ("xofcm-" + std::to_string(plCurrentProcessId()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        recorder = new Recorder;
        // The counted reference is this one; the plain pointer beside it only gives access to the
        // Recorder's own methods.
        handler = recorder;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string file(const std::string& name) {
        const std::string p = (dir / name).string();
        // Creates the file or empties an existing one, then writes its name as the content.
        std::ofstream(p) << name;
        return p;
    }
    // Moves the modification time by delta.
    static void shift(const std::string& path, std::chrono::nanoseconds delta) {
        fs::last_write_time(path, fs::last_write_time(path) + delta);
    }
    // Makes the sentinel newer and waits until a poll has reported it, so that
    // every other watch was looked at after the changes made before.
    void pollOnce(const std::string& sentinel) {
        // Counted before the shift, so a report that comes at once is still seen as the next one.
        const int seen = recorder->count(sentinel);
        shift(sentinel, 1s);
        ASSERT_TRUE(recorder->waitFor(sentinel, seen + 1));
    }

    fs::path dir;
    Recorder* recorder = nullptr;
    XoFileChangeHandlerPtr handler;
};

} // namespace

TEST_F(XoFileChangeMonitorTest, NewerFileIsReportedOnceOutsideTheLock) {
    XoFileChangeMonitor monitor(kInterval);
    const std::string watched = file("watched.xml");
    const std::string sentinel = file("sentinel");
    ASSERT_TRUE(monitor.addWatch(XoString(watched.c_str()), 1, handler));
    ASSERT_TRUE(monitor.addWatch(XoString(sentinel.c_str()), 2, handler));

    // The handler runs without the monitor's lock: another thread can use the monitor.
    std::atomic<bool> lockFree{false};
    recorder->setAction([&](const std::string& p) {
        if (p != watched) return;
        // getWatchCount needs the monitor's mutex. Were the polling thread holding it during this
        // call, the wait would time out and leave lockFree false.
        auto other = std::async(std::launch::async, [&] { return monitor.getWatchCount(); });
        lockFree = other.wait_for(10s) == std::future_status::ready;
    });
    shift(watched, 1ns); // a nanosecond is enough
    ASSERT_TRUE(recorder->waitFor(watched, 1));
    EXPECT_TRUE(lockFree);
    pollOnce(sentinel);
    // The first report stored the new time, so later polls find nothing newer.
    EXPECT_EQ(recorder->count(watched), 1);

    // A modification time that goes back or stays is no change.
    shift(watched, -5s);
    pollOnce(sentinel);
    fs::last_write_time(watched, fs::last_write_time(watched));
    pollOnce(sentinel);
    // The time 5 s back, and the same time written again, both lie before the one stored at the
    // first report.
    EXPECT_EQ(recorder->count(watched), 1);
}

TEST_F(XoFileChangeMonitorTest, ChangesOfOnePollComeInCaseInsensitiveOrder) {
    XoFileChangeMonitor monitor(kInterval);
    // The leading 0 sorts this file before the other two, so its handler is called first.
    const std::string gate = file("0-gate");
    const std::string lower = file("a.txt");
    const std::string upper = file("B.txt");
    // Added with B before a, so the order expected below cannot come from the order of adding.
    for (const std::string& p : {gate, upper, lower})
        ASSERT_TRUE(monitor.addWatch(XoString(p.c_str()), 0, handler));

    // Both files change while the polling thread is held in the gate's handler.
    xotest::Gate entered, released;
    recorder->setAction([&](const std::string& p) {
        if (p != gate) return;
        entered.open();
        released.wait();
    });
    shift(gate, 1s);
    // The polling thread is now inside the gate's handler, its scan finished, so both shifts below
    // fall into the next poll.
    ASSERT_TRUE(entered.wait());
    shift(upper, 1s);
    shift(lower, 1s);
    // The running call works on its own copy of the action; later calls only record.
    recorder->setAction({});
    released.open();
    ASSERT_TRUE(recorder->waitFor(upper, 1));
    // By plain code units B (0x42) would come before a (0x61); ignoring case, a comes first.
    EXPECT_EQ(recorder->get(), (std::vector<std::string>{gate, lower, upper}));
}

TEST_F(XoFileChangeMonitorTest, DeletedFileLosesItsWatch) {
    XoFileChangeMonitor monitor(kInterval);
    const std::string doomed = file("doomed");
    const std::string sentinel = file("sentinel");
    ASSERT_TRUE(monitor.addWatch(XoString(doomed.c_str()), 0, handler));
    ASSERT_TRUE(monitor.addWatch(XoString(sentinel.c_str()), 0, handler));
    fs::remove(doomed);
    pollOnce(sentinel);
    // The failed look at the missing file erased its watch and left the sentinel's.
    EXPECT_EQ(monitor.getWatchCount(), 1u);

    // A file that returns under the same name does not bring its watch back, not even with a time
    // 10 s later.
    file("doomed");
    shift(doomed, 10s);
    pollOnce(sentinel);
    EXPECT_EQ(recorder->count(doomed), 0);
}

TEST_F(XoFileChangeMonitorTest, HandlerMayRemoveItsWatchAndExceptionsAreReported) {
    xotest::ReportCapture capture;
    XoFileChangeMonitor monitor(kInterval);
    const std::string watched = file("watched");
    const std::string sentinel = file("sentinel");
    ASSERT_TRUE(monitor.addWatch(XoString(watched.c_str()), 0, handler));
    ASSERT_TRUE(monitor.addWatch(XoString(sentinel.c_str()), 0, handler));
    recorder->setAction([&](const std::string& p) {
        if (p != watched) return;
        // Possible inside the handler because the monitor's mutex is not held during the call.
        monitor.removeWatch(XoString(p.c_str()));
        throw XoException(u"handler failed");
    });
    shift(watched, 1s);
    ASSERT_TRUE(capture.waitForCount(zym::msg::kExceptionCaught, 1));
    // A further report shows that the polling thread outlived the exception.
    pollOnce(sentinel);
    EXPECT_EQ(monitor.getWatchCount(), 1u);
    EXPECT_EQ(capture.count(zym::msg::kExceptionCaught, "XoFileChangeMonitor"), 1);
    EXPECT_EQ(recorder->count(watched), 0); // the recorder never got past the throw
}

TEST_F(XoFileChangeMonitorTest, PathsIgnoreLetterCase) {
    // An interval of 0 never looks at the disk, so paths that do not exist keep their watches.
    XoFileChangeMonitor monitor(0u);
    EXPECT_TRUE(monitor.addWatch(u"/x/A.xml", 1, handler));
    EXPECT_TRUE(monitor.addWatch(u"/X/a.XML", 2, handler));
    // The second path replaced the first, as they differ only in case.
    EXPECT_EQ(monitor.getWatchCount(), 1u);
    EXPECT_TRUE(monitor.removeWatch(u"/x/a.xml"));
    // Nothing is left to remove, yet the answer is true: false is kept for a monitor that is not
    // running.
    EXPECT_TRUE(monitor.removeWatch(u"/x/a.xml"));
    EXPECT_EQ(monitor.getWatchCount(), 0u);
}

TEST_F(XoFileChangeMonitorTest, StopIsFinalAndQuick) {
    // No thread, a short wait and an hour's wait. In the last case stop can finish within 5 s only
    // by waking the thread.
    for (auto interval : {0ms, 20ms, 3600000ms}) {
        const auto started = std::chrono::steady_clock::now();
        XoFileChangeMonitor monitor(interval);
        ASSERT_TRUE(monitor.addWatch(XoString(file("f").c_str()), 0, handler));
        monitor.stop();
        EXPECT_EQ(monitor.getWatchCount(), 0u);
        EXPECT_FALSE(monitor.addWatch(u"/x", 0, handler));
        EXPECT_FALSE(monitor.removeWatch(u"/x"));
        monitor.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << interval.count();
        // With an interval of 0 there is no polling thread to clear running, so isRunning stays
        // true after stop.
        if (interval.count()) {
            EXPECT_FALSE(monitor.isRunning());
        }
    }
}
