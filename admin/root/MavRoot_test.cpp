/*
 * These tests drive a root through its life: command line options, resource limits, pool sizes,
 * memory warnings, callbacks, and runs ended by a stop request, a signal or a missing
 * configuration. Most build a TestRoot from a short XML text, call one method per table row and
 * compare the answers, with ReportCapture collecting the message ids that were logged. Some state
 * outlives a root, such as the fibers flag, the started hook, environment variables and the
 * network settings, so several tests set or restore it themselves. Where a table lists steps
 * instead of cases, one root carries its state from row to row and the order of the rows matters.
 */
#include "admin/root/MavSignals.h"
#include "admin/root/MavTestSupport_test.h"
#include "core/XoMessageIds.h"
#include "net/XoAsyncIO.h"
#include "net/XoNetworkEnv.h"
#include "platform/PlSignal.h"
#include "runtime/XoProcessUtils.h"
#include "runtime/XoScheduler.h"
#include "runtime/XoSystemInfo.h"
#include "runtime/XoThreadPool.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using mavtest::ReportCapture;
using mavtest::TestRoot;
using mavtest::utf8;

namespace {

// The pointers lead into the strings of words, so words must outlive the result and must not be
// changed meanwhile. No null pointer is added at the end; the count is passed separately.
std::vector<char*> argvOf(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    return argv;
}

std::string envConf() {
    return xoGetEnv(XoOemString("XO_CONF_FILE")).c_str();
}

} // namespace

// Words before the first option are joined under the empty key, and an option's name becomes upper
// case behind MAV_. The words after it form its value, joined by one blank: -app two words gives
// MAV_APP = "two words".
TEST(MavRoot, OptionMapTable) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> expected;
    };
    const std::vector<Case> cases = {
        {{"prog"}, {{"", "prog"}}},
        {{"prog", "-console"}, {{"", "prog"}, {"MAV_CONSOLE", ""}}},
        {{"prog", "-app", "two", "words"}, {{"", "prog"}, {"MAV_APP", "two words"}}},
        // Repeating an option empties its value again.
        {{"prog", "-app", "a", "-app"}, {{"", "prog"}, {"MAV_APP", ""}}},
        {{"x", "y", "-Name", "v"}, {{"", "x y"}, {"MAV_NAME", "v"}}},
        {{"prog", "-conf", "a\\b/Server.xml"}, {{"", "prog"}, {"MAV_CONF", "a/b/Server.xml"}}},
    };
    for (const Case& c : cases) {
        TestRoot root;
        // buildOptionMap takes writable char pointers, and the case is const, so each pass works
        // on a copy.
        std::vector<std::string> words = c.args;
        std::vector<char*> argv = argvOf(words);
        root.buildOptionMap(static_cast<int>(argv.size()), argv.data());
        std::map<std::string, std::string> got;
        for (const auto& [k, v] : root.getOptions())
            got[utf8(k)] = utf8(v);
        EXPECT_EQ(got, c.expected) << c.args.back();
        EXPECT_EQ(root.isConsoleMode(), c.expected.count("MAV_CONSOLE") == 1);
        // The -conf path also reaches the environment, with its backslash turned into a slash. The
        // variable belongs to the process, so it is compared just for the row that sets it.
        if (c.expected.count("MAV_CONF")) {
            EXPECT_EQ(envConf(), c.expected.at("MAV_CONF"));
        }
    }
}

TEST(MavRoot, ResourceLimitLookups) {
    // A has a general value and an Admin value, and the Admin one wins. C is empty under Admin, so
    // its general x is used. The blanks and capitals around B check that a boolean is trimmed and
    // read in any case.
    TestRoot root("<Server><ResourceLimits><A>5</A><B> TRUE </B><C>x</C><D>-3</D>"
                  "<Admin><A>7</A><C></C></Admin></ResourceLimits></Server>");
    XoString text;
    EXPECT_TRUE(root.getResourceLimit(nullptr, XoString(u"A"), text));
    EXPECT_EQ(utf8(text), "7");
    EXPECT_TRUE(root.getResourceLimit(nullptr, XoString(u"C"), text));
    EXPECT_EQ(utf8(text), "x");
    EXPECT_FALSE(root.getResourceLimit(nullptr, XoString(u"Missing"), text));
    // A failed lookup also empties the text, which still held x from the call before.
    EXPECT_TRUE(text.isEmpty());
    EXPECT_EQ(root.getResourceLimitInt(nullptr, XoString(u"A"), 1), 7);
    EXPECT_EQ(root.getResourceLimitInt(nullptr, XoString(u"Missing"), 11), 11);
    // A value under the floor is replaced by the default, not raised to the floor: -3 with floor 0
    // gives 4. With floor -3 the same value is accepted, so the bound is inclusive.
    EXPECT_EQ(root.getResourceLimitAtLeast(nullptr, XoString(u"D"), 4, 0), 4);
    EXPECT_EQ(root.getResourceLimitAtLeast(nullptr, XoString(u"D"), 4, -3), -3);
    // The upper bound works alike: 7 is over 6 and gives the default 4, while a bound of 7 lets it
    // through.
    EXPECT_EQ(root.getResourceLimitInRange(nullptr, XoString(u"A"), 4, 0, 6), 4);
    EXPECT_EQ(root.getResourceLimitInRange(nullptr, XoString(u"A"), 4, 0, 7), 7);
    EXPECT_TRUE(root.getResourceLimitBool(nullptr, XoString(u"B"), false));
    // The default stands in for a missing key, not for an unknown text: x reads as false although
    // the default is true.
    EXPECT_FALSE(root.getResourceLimitBool(nullptr, XoString(u"C"), true));
    EXPECT_TRUE(root.getResourceLimitBool(nullptr, XoString(u"Missing"), true));
}

TEST(MavRoot, ThreadPoolSizesTable) {
    // Negative limits are multiplied by the processor count, so the expected figures are worked
    // out from this machine's count.
    const int32_t n = static_cast<int32_t>(XoSysUtil::getCPUCount());
    struct Case {
        const char* limits;
        int32_t maxThreads;
        int32_t liveThreads; // the minimum, started at once
    };
    // The defaults are -2 and -8. With 16 processors the first row gives a maximum of 8 * 16 =
    // 128, cut to 100, and a minimum of 32. A maximum of 0 in the second row falls back to -8, and
    // in the last row the minimum of 9 is lowered to the maximum of 4.
    const Case cases[] = {
        {"", std::min(8 * n, 100), std::min(2 * n, std::min(8 * n, 100))},
        {"<MinWorkerThreads>-3</MinWorkerThreads><MaxWorkerThreads>0</MaxWorkerThreads>",
         std::min(8 * n, 100), std::min(3 * n, std::min(8 * n, 100))},
        {"<MinWorkerThreads>2</MinWorkerThreads><MaxWorkerThreads>500</MaxWorkerThreads>", 100, 2},
        {"<MinWorkerThreads>9</MinWorkerThreads><MaxWorkerThreads>4</MaxWorkerThreads>", 4, 4},
    };
    for (const Case& c : cases) {
        TestRoot root(
            (std::string("<Server><ResourceLimits>") + c.limits + "</ResourceLimits></Server>")
                .c_str());
        // createThreadPool hands over a raw pointer, so the test takes ownership at once.
        std::unique_ptr<XoThreadPool> pool(root.createThreadPool(
            -2, -8, XoString(u"MinWorkerThreads"), XoString(u"MaxWorkerThreads"), 600, true));
        ASSERT_TRUE(pool) << c.limits;
        EXPECT_EQ(pool->getMaxThreads(), c.maxThreads) << c.limits;
        EXPECT_EQ(pool->getLiveThreads(), c.liveThreads) << c.limits;
        pool->shutdown(false, 10000);
    }
}

TEST(MavRoot, FibersSetting) {
    {
        TestRoot root;
        // The text is compared without regard to case, so FALSE turns fibers off, and then no pool
        // is built.
        root.configureFibers(XoConfigNode::parse(XoString(u"<Fibers>FALSE</Fibers>")));
        EXPECT_FALSE(MavRoot::areFibersEnabled());
        EXPECT_EQ(root.getFiberPool(), nullptr);
    }
    {
        // A fresh root has no fiber pool yet, so the pool found below comes from this call. The
        // flag is shared by all roots, and this block leaves it on.
        TestRoot root;
        root.configureFibers(XoConfigNode::parse(XoString(u"<Fibers ceiling=\"0\">true</Fibers>")));
        EXPECT_TRUE(MavRoot::areFibersEnabled());
        EXPECT_NE(root.getFiberPool(), nullptr);
    }
}

TEST(MavRoot, MemoryLoadWarningsTable) {
    ReportCapture capture;
    TestRoot root;
    struct Step {
        int32_t load;
        bool pressure;
        std::vector<uint32_t> reported;
    };
    // The rows build on each other. A load of 91 is the first above 90 and warns once; 80 reports
    // the return to normal once, yet the pressure flag stays set. The later 92 warns again, so the
    // return to normal has rearmed the warning.
    const Step steps[] = {
        {50, false, {}},
        {90, false, {}}, // the threshold itself does not warn
        {91, true, {zym::msg::kLowMemory}},
        {95, true, {}}, // reported once
        {80, true, {zym::msg::kMemoryNormal}},
        {80, true, {}},
        {92, true, {zym::msg::kLowMemory}},
    };
    for (const Step& s : steps) {
        // Clearing before each step makes the ids below belong to that step alone.
        capture.clear();
        root.setFigures({0, 0, s.load});
        root.checkMemoryLoad();
        EXPECT_EQ(capture.ids(), s.reported) << s.load;
        EXPECT_EQ(root.isMemoryPressure(), s.pressure) << s.load;
    }
    // The capture was last cleared before the final step, so it holds just the warning for 92,
    // whose argument is the load.
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].category, zym::msgcat::kRuntime);
    EXPECT_EQ(records[0].args, std::vector<std::string>{"92"});
}

namespace {
// The usage source is a plain function without state of its own, so the test sets its figure
// through this variable.
std::atomic<uint64_t> pagefileBytes{0};
uint64_t fakePagefile() {
    return pagefileBytes.load();
}
} // namespace

TEST(MavRoot, ProcessVmSizeWarningsTable) {
    ReportCapture capture;
    struct Config {
        const char* limits;
        int32_t warn, nominal;
    };
    // The limits are megabytes, while the expected values are bytes. 0x70800000 is 1800 MB and
    // 0x64000000 is 1600 MB, the defaults that a 0 also falls back to. 4096 MB would be 2^32
    // bytes, too much for an int32_t, so the default stands there as well.
    const Config configs[] = {
        {"", 0x70800000, 0x64000000},
        {"<ProcVMSizeWarn>0</ProcVMSizeWarn><ProcVMSizeNominal>100</ProcVMSizeNominal>", 0x70800000,
         100 * 1048576},
        {"<ProcVMSizeWarn>200</ProcVMSizeWarn><ProcVMSizeNominal>0</ProcVMSizeNominal>",
         200 * 1048576, 0x64000000},
        {"<Admin><ProcVMSizeWarn>4096</ProcVMSizeWarn></Admin>", 0x70800000, 0x64000000},
    };
    for (const Config& c : configs) {
        TestRoot root(
            (std::string("<Server><ResourceLimits>") + c.limits + "</ResourceLimits></Server>")
                .c_str());
        root.init(0, nullptr);
        EXPECT_EQ(root.getVmSizeWarnBytes(), c.warn) << c.limits;
        EXPECT_EQ(root.getVmSizeNominalBytes(), c.nominal) << c.limits;
        root.shutdown();
    }

    // With 200 and 100 MB the two thresholds lie far enough apart to test the range between them.
    TestRoot root("<Server><ResourceLimits><ProcVMSizeWarn>200</ProcVMSizeWarn>"
                  "<ProcVMSizeNominal>100</ProcVMSizeNominal></ResourceLimits></Server>");
    root.init(0, nullptr);
    root.setPagefileUsageSource(&fakePagefile);
    const uint64_t mb = 1048576;
    struct Step {
        uint64_t usage;
        std::vector<uint32_t> reported;
    };
    // Usage has to pass 200 MB to be reported as high and then drop under 100 MB to be reported as
    // normal. The first 150 MB is quiet because nothing was high before, the second because the
    // high state lasts until the lower threshold is crossed.
    const Step steps[] = {
        {150 * mb, {}},
        {201 * mb, {zym::msg::kVmSizeHigh}},
        {300 * mb, {}},
        {150 * mb, {}}, // between the thresholds nothing changes
        {99 * mb, {zym::msg::kVmSizeNormal}},
        {50 * mb, {}},
    };
    for (const Step& s : steps) {
        capture.clear();
        pagefileBytes = s.usage;
        root.checkProcessVMSize();
        EXPECT_EQ(capture.ids(), s.reported) << s.usage / mb;
    }
    root.shutdown();
}

namespace {
std::atomic<int> callbackRuns{0};
void countCallback(XoObjectPtr* object, uint32_t userValue) {
    // The run counts when the user value arrived unchanged. The pointer to the object holder must
    // be set, but the holder itself may be empty, as in the timed call below.
    if (object && userValue == 7) ++callbackRuns;
}
// Polls up to 500 times with 10 ms between, about 5 seconds, and asks once more at the end so that
// a late success still counts.
bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}
} // namespace

TEST(MavRoot, QueueCallbackAnswers) {
    // The answers are -1 for a refused callback, -2 for one queued without an event and 0 or more
    // for one that became a scheduler event. A root that has not been started refuses.
    TestRoot root;
    // Not running yet.
    EXPECT_EQ(root.queueCallback(&countCallback, XoObjectPtr(), 7, 0), -1);
    ASSERT_TRUE(root.init(0, nullptr));
    ASSERT_TRUE(root.start());
    // The counter is shared by the whole process, so it starts from 0 here.
    callbackRuns = 0;
    struct Case {
        MavCallback callback;
        uint32_t delay;
        bool queued;
        bool event;
    };
    // The delay picks the path: 0 queues the callback directly, 20 goes through the scheduler. A
    // null callback is refused on both.
    const Case cases[] = {
        {&countCallback, 0, true, false},
        {&countCallback, 20, true, true},
        {nullptr, 0, false, false},
        {nullptr, 20, false, false},
    };
    int expectedRuns = 0;
    for (const Case& c : cases) {
        const int32_t answer =
            root.queueCallback(c.callback, XoObjectPtr(new XoObject), 7, c.delay);
        if (!c.queued)
            EXPECT_EQ(answer, -1);
        else if (c.event)
            EXPECT_GE(answer, 0);
        else
            EXPECT_EQ(answer, -2);
        if (c.queued) ++expectedRuns;
    }
    // Callbacks run on other threads, so the test waits for the count instead of reading it once.
    EXPECT_TRUE(waitFor([&] { return callbackRuns.load() == expectedRuns; }));
    EXPECT_GE(root.queueCallbackAtTime(&countCallback, XoObjectPtr(), 7, xoNow() + 0.02), 0);
    EXPECT_TRUE(waitFor([&] { return callbackRuns.load() == expectedRuns + 1; }));
    // A cron text the scheduler cannot use is logged.
    {
        ReportCapture capture;
        struct Nothing : XoScheduleEvent {
            void fire() override {}
        };
        EXPECT_EQ(root.addCronEvent(XoString(u"not a cron"), new Nothing, -1), -1);
        EXPECT_EQ(capture.ids(), std::vector<uint32_t>{zym::msg::kBadCronText});
    }
    root.stop();
    // After stop both ways of queuing refuse, just as before start.
    EXPECT_EQ(root.queueCallback(&countCallback, XoObjectPtr(), 7, 0), -1);
    EXPECT_EQ(root.queueCallbackAt(&countCallback, XoObjectPtr(), 7, 0), -1);
    root.shutdown();
    EXPECT_FALSE(root.removeEvent(0));
}

TEST(MavRoot, StopBeforeStartEndsTheWaitAtOnce) {
    TestRoot root;
    // The request is made before run begins and must not be lost: run has to notice it and return
    // 0 without waiting for another one.
    MavRoot::requestStop();
    char prog[] = "prog";
    char* argv[] = {prog};
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(root.run(1, argv), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    mavReleaseSignals();
}

TEST(MavRoot, SignalsStopTheRun) {
    for (int signal : {kPlSigTerm, kPlSigInt}) {
        TestRoot root;
        std::atomic<bool> started{false};
        static std::atomic<bool>* flag;
        // The started hook captures nothing, so it can reach the local flag just through a static
        // pointer. The pointer is set anew in each pass, because each pass has its own flag.
        flag = &started;
        MavRoot::setStartedHook([] { *flag = true; });
        // run blocks this thread until the signal comes, so a second thread sends it, and it holds
        // back until the hook has reported the start.
        std::thread sender([&] {
            waitFor([&] { return started.load(); });
            plRaiseSignal(signal);
        });
        char prog[] = "prog";
        char* argv[] = {prog};
        EXPECT_EQ(root.run(1, argv), 0) << signal;
        // The sender refers to locals of this pass, so it must end before they do.
        sender.join();
        // Without this a later run would call the hook and write to a flag that no longer exists.
        MavRoot::setStartedHook(nullptr);
        mavReleaseSignals();
    }
}

TEST(MavRoot, RunWithoutConfigurationFails) {
    ReportCapture capture;
    xoSetEnv(XoOemString("XO_CONF_FILE"), XoOemString("/nonexistent/zym/Server.xml"));
    // This root derives from MavRoot directly and is given no XML text, so run has to load the
    // file named in the environment, which does not exist.
    struct LoadingRoot : MavRoot {
        bool reportsLifecycle() override { return false; }
    } root;
    char prog[] = "prog";
    char* argv[] = {prog};
    EXPECT_EQ(root.run(1, argv), 100);
    const auto ids = capture.ids();
    ASSERT_FALSE(ids.empty());
    // Other messages may come first; the failed run has to be the last one reported.
    EXPECT_EQ(ids.back(), zym::msg::kRunFailed);
    mavReleaseSignals();
    // The variable would otherwise send later tests to the missing file.
    xoUnsetEnv(XoOemString("XO_CONF_FILE"));
}

// The server-level settings that init hands to the network layer, with their defaults and
// clamps, and the scheduler's queues.
TEST(MavRoot, ServerSettingsTable) {
    struct Case {
        const char* server;
        const char* limits;
        uint32_t readSize;
        uint32_t threshold;
        const char* localhost;
        const char* publicIp;
        int32_t queues; // 0: no scheduler
    };
    // Sizes are clamped instead of replaced by the default: 10 becomes 128, 100000 becomes 65536,
    // and a threshold of 150 becomes 100, while 0 is accepted. For the queues, 0 means the default
    // of 8 and the Admin value 2 beats the general 5. With -4 no scheduler is created, yet init
    // still succeeds.
    const Case cases[] = {
        {"", "", 4096, 70, "127.0.0.1", "", 8},
        {"<ReadBufferSize>10</ReadBufferSize><ReadBufferThreshold>150</ReadBufferThreshold>",
         "<NumSchedQueues>0</NumSchedQueues>", 128, 100, "127.0.0.1", "", 8},
        {"<ReadBufferSize>100000</ReadBufferSize><ReadBufferThreshold>0</ReadBufferThreshold>",
         "<NumSchedQueues>3</NumSchedQueues>", 65536, 0, "127.0.0.1", "", 3},
        {"<ReadBufferSize>8192</ReadBufferSize><Localhost>box</Localhost>"
         "<PublicIP>192.0.2.7</PublicIP>",
         "<Admin><NumSchedQueues>2</NumSchedQueues></Admin><NumSchedQueues>5</NumSchedQueues>",
         8192, 70, "box", "192.0.2.7", 2},
        {"", "<NumSchedQueues>-4</NumSchedQueues>", 4096, 70, "127.0.0.1", "", 0},
        {"",
         "<MinEventQueueThreads>0</MinEventQueueThreads><MaxEventQueueThreads>-1"
         "</MaxEventQueueThreads>",
         4096, 70, "127.0.0.1", "", 8},
    };
    for (const Case& c : cases) {
        // These settings belong to the process, so each case starts from known values; otherwise a
        // row without the keys would see what the row before it left.
        xoSetReadBufferSize(4096);
        xoSetReadBufferThreshold(70);
        xoNetworkEnv().setPublicIP(XoString());
        TestRoot root((std::string("<Server>") + c.server + "<ResourceLimits>" + c.limits +
                       "</ResourceLimits></Server>")
                          .c_str());
        ASSERT_TRUE(root.init(0, nullptr));
        EXPECT_EQ(xoReadBufferSize(), c.readSize) << c.server;
        EXPECT_EQ(xoReadBufferThreshold(), c.threshold) << c.server;
        EXPECT_EQ(utf8(xoNetworkEnv().getLocalhostName()), c.localhost) << c.server;
        EXPECT_EQ(utf8(xoNetworkEnv().getPublicIP()), c.publicIp) << c.server;
        XoEventScheduler* scheduler = root.getScheduler();
        EXPECT_EQ(scheduler ? scheduler->getQueueCount() : 0, c.queues) << c.limits;
        root.shutdown();
    }
    // The last row's values would otherwise stay in force for tests that run later in this
    // process.
    xoSetReadBufferSize(4096);
    xoSetReadBufferThreshold(70);
    xoNetworkEnv().setLocalhost(XoString());
    xoNetworkEnv().setPublicIP(XoString());
}
