/*
 * Exercises the administration adaptor in two ways. The settings tests build a configuration text,
 * put a test root around it and check what readSettings makes of it, without starting anything.
 * The running tests use a fixture that starts the adaptor on a loopback listener, registers fake
 * handlers with it and watches three outlets: how often a handler completed, which messages
 * reached the recording session and which reports were captured. Time is controlled either by
 * replacing the sweep's clock or by moving a handler's start time back, so only the scheduled
 * sweep test has to wait for real seconds.
 */
#include "admin/dispatch/MavAdminAdaptor.h"

#include "admin/root/MavTestSupport_test.h"
#include "core/XoAmfValue.h"
#include "core/XoCommand.h"
#include "core/XoDataArray.h"
#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"
#include "net/XoEngineTestSupport_test.h"
#include "runtime/XoThreadPool.h"
#include "runtime/XoTimeValue.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using mavtest::TestRoot;
using mavtest::utf8;
using xotest::ReportCapture;

namespace {

// The two texts land in different branches: adminServer inside AdminServer, cmdHandler inside
// ResourceLimits/Protocol/RTMP/Admin/CmdHandler. An empty argument still leaves its element in
// place, so the default cases test an element without children rather than a missing one.
std::string withAdminServer(const std::string& adminServer, const std::string& cmdHandler = "") {
    return "<Server><AdminServer>" + adminServer +
           "</AdminServer><ResourceLimits><Protocol><RTMP><Admin><CmdHandler>" + cmdHandler +
           "</CmdHandler></Admin></RTMP></Protocol></ResourceLimits></Server>";
}

// Records what reaches the administrator.
class RecordingSession : public IClientSession {
public:
    explicit RecordingSession(MavAdminAdaptor* adaptor) : IClientSession(adaptor) {}
    // Accepts every message and keeps it. The lock is needed because a reply can come from the
    // scheduled sweep while the test thread is counting.
    bool send(const zym::SingleMessagePtr& message) override {
        std::lock_guard<std::mutex> g(lock);
        sent.push_back(message);
        return true;
    }
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return sent.size();
    }
    std::mutex lock;
    std::vector<zym::SingleMessagePtr> sent;
};

XoMessagePtr request(const char* name, double transaction) {
    XoCommand command;
    command.setName(name);
    command.setTransactionId(XoAmfValue(transaction));
    return command.toMessage();
}

// The sweep's clock in the tests that give handlers an age.
constexpr double kSweepNow = 2000000000.0;
// The adaptor takes the clock as a function pointer, so the fixed time has to come from a plain
// function.
double sweepNow() {
    return kSweepNow;
}

// A handler that waits for the processes it is given and answers with a failure.
class WaitingHandler : public IAdminCmdHandler {
public:
    // A positive age is measured back from kSweepNow, so it makes sense only once the test has
    // passed sweepNow to setSweepClock. With age 0 the start time set by the base class stays, and
    // the handler is judged by the real clock.
    WaitingHandler(const IClientSessionPtr& session, std::vector<int32_t> pids, double age = 0)
        : IAdminCmdHandler(request("getServerStats", 1), session) {
        for (int32_t pid : pids)
            addPendingPid(pid);
        if (age > 0) startTime = kSweepNow - age;
    }
    bool processRequest(const XoMessagePtr&) override { return true; }
    // The failure is sent before the counter goes up. A test that sees completions reach 1 may
    // therefore check the sent messages and the pending count at once, as the scheduled sweep test
    // does.
    void processReplies() override {
        sendFailure(nullptr);
        ++completions;
    }
    // Started that long ago by the real clock.
    void ageBy(double seconds) { startTime = xoNow() - seconds; }
    // Atomic because the scheduled sweep raises it while the test thread polls it.
    std::atomic<int> completions{0};
};

// A process id that no process has: a child that has been waited for.
int32_t deadPid() {
    // The child leaves through _exit, so it runs none of the exit handlers inherited from the test
    // process. Until waitpid collects it the child would remain as a zombie and its id would still
    // exist.
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

} // namespace

// The cases pin the mode bits. Without an RTMP element only bit 1 is set; RTMP without RTMPE adds
// 2. An RTMPE element adds 2 for revision 1 and 8 for revision 3, while a missing revision or the
// unlisted 7 adds 4. With enabled set to FALSE the revision is ignored and bit 1 stands alone. The
// true and false words are accepted in either case.
TEST(MavAdminAdaptorSettings, HandshakeModesAndReflection) {
    struct Case {
        const char* adminServer;
        uint8_t modes;
        bool reflectionOff;
    } cases[] = {
        {"", 1, false},
        {"<RTMP/>", 1 | 2, false},
        {"<RTMP><RTMPE enabled=\"FALSE\" revision=\"3\"/></RTMP>", 1, false},
        {"<RTMP><RTMPE revision=\"7\"/></RTMP>", 1 | 4, false},
        {"<RTMP><RTMPE/></RTMP>", 1 | 4, false},
        {"<RTMP><RTMPE revision=\"1\"/></RTMP>", 1 | 2, false},
        {"<RTMP><RTMPE enabled=\"true\" revision=\"3\"/></RTMP>", 1 | 8, false},
        {"<RTMP><DisableReflection>TRUE</DisableReflection></RTMP>", 1 | 2, true},
    };
    for (const Case& c : cases) {
        // A fresh root for each case keeps settings from leaking into the next. The adaptor is
        // declared after the root and so is destroyed before it.
        TestRoot root(withAdminServer(c.adminServer).c_str());
        MavAdminAdaptor adaptor;
        adaptor.readSettings();
        EXPECT_EQ(c.modes, adaptor.getRtmpHandshakeModes()) << c.adminServer;
        EXPECT_EQ(c.reflectionOff, adaptor.isReflectionDisabled()) << c.adminServer;
    }
}

// Out-of-range values fall back to the default instead of being clamped: a minimum of 60 gives 1,
// a maximum of 0 or 101 gives 10, an idle time of 0 or -5 gives 30. The idle time of -1 is the
// exception and is kept. Each value is checked on its own, so a minimum of 5 beside a maximum of 3
// stays as written.
TEST(MavAdminAdaptorSettings, CommandLimits) {
    struct Case {
        const char* cmdHandler;
        int32_t idle, gc, minThreads, maxThreads;
        bool terminate;
    } cases[] = {
        {"", 30, 30, 1, 10, false},
        {"<CmdIdleTime>-1</CmdIdleTime>", -1, 30, 1, 10, false},
        {"<CmdIdleTime>0</CmdIdleTime><GCInterval>0</GCInterval>", 30, 30, 1, 10, false},
        {"<CmdIdleTime>-5</CmdIdleTime><GCInterval>7</GCInterval>", 30, 7, 1, 10, false},
        {"<MinCmdThreads>60</MinCmdThreads><MaxCmdThreads>0</MaxCmdThreads>", 30, 30, 1, 10, false},
        {"<MaxCmdThreads>101</MaxCmdThreads>", 30, 30, 1, 10, false},
        {"<MinCmdThreads>5</MinCmdThreads><MaxCmdThreads>3</MaxCmdThreads>", 30, 30, 5, 3, false},
        {"<TerminateUnresponsiveCores>True</TerminateUnresponsiveCores>", 30, 30, 1, 10, true},
    };
    for (const Case& c : cases) {
        TestRoot root(withAdminServer("", c.cmdHandler).c_str());
        MavAdminAdaptor adaptor;
        adaptor.readSettings();
        const auto& s = adaptor.getSettings();
        EXPECT_EQ(c.idle, s.idleSeconds) << c.cmdHandler;
        EXPECT_EQ(c.gc, s.gcSeconds) << c.cmdHandler;
        EXPECT_EQ(c.minThreads, s.minCmdThreads) << c.cmdHandler;
        EXPECT_EQ(c.maxThreads, s.maxCmdThreads) << c.cmdHandler;
        EXPECT_EQ(c.terminate, adaptor.getTerminateUnresponsiveCores()) << c.cmdHandler;
    }
}

// The adaptor running on a loopback listener, under a root with a scheduler.
class MavAdminAdaptorRun : public ::testing::Test {
protected:
    // The order matters: the root and its scheduler have to exist before the adaptor starts, and
    // the listener must be bound and added before start is called. The session comes last because
    // it is built on the adaptor.
    void start(const std::string& cmdHandler = "") {
        root = std::make_unique<TestRoot>(withAdminServer("", cmdHandler).c_str());
        root->makeScheduler();
        adaptor = std::make_unique<MavAdminAdaptor>();
        XoSocketAddress address(XoString(u"127.0.0.1"), XoSocketAddress::kNumeric, 0);
        auto* listener = new XoListenerInfo(XoString(u"127.0.0.1"), 0, address, false);
        XoString error;
        ASSERT_TRUE(listener->getBridge()->createListener(address, error, -1, -1, 0, 0, 64));
        // Port 0 lets the system choose a free port, so the real number can be read only after the
        // listener has been created.
        port = listener->getBridge()->getListenAddress().getPort();
        adaptor->addListener(listener);
        ASSERT_TRUE(adaptor->start());
        session = IClientSessionPtr(new RecordingSession(adaptor.get()));
    }
    // Stops the adaptor before destroying it, and destroys it while its root still exists. The
    // test for null covers a test that has already released the adaptor itself.
    void TearDown() override {
        if (adaptor) adaptor->stop();
        adaptor.reset();
        root.reset();
    }
    // Registers the handler under its own request id and also returns a counted pointer. The test
    // can thus read completions after the adaptor has dropped the handler from its registry.
    XoPtr<WaitingHandler> add(std::vector<int32_t> pids, double age = 0) {
        XoPtr<WaitingHandler> h(new WaitingHandler(session, std::move(pids), age));
        adaptor->registerHandler(h->getRequestId(), IAdminCmdHandlerPtr(h));
        return h;
    }
    // The cast is valid because start puts nothing but a RecordingSession into session.
    RecordingSession& recorded() { return *static_cast<RecordingSession*>(session.get()); }

    ReportCapture capture;
    std::unique_ptr<TestRoot> root;
    std::unique_ptr<MavAdminAdaptor> adaptor;
    IClientSessionPtr session;
    int port = 0;
};

// The first byte of a connection chooses the transport; an empty maker keeps the
// placeholder, which holds the connection open.
TEST_F(MavAdminAdaptorRun, FirstByteChoosesTheTransport) {
    start();
    // Both variables are static so that the makers can reach them without capturing anything.
    static std::mutex lock;
    static std::vector<std::string> made;
    adaptor->setTransportMaker(XoString(u"RTMPTransport"),
                               [](MavAdminAdaptor*, const XoObjectPtr&) {
                                   std::lock_guard<std::mutex> g(lock);
                                   made.push_back("RTMP");
                                   return XoTransportPtr();
                               });
    adaptor->setTransportMaker(XoString(u"httptransport"),
                               [](MavAdminAdaptor*, const XoObjectPtr&) {
                                   std::lock_guard<std::mutex> g(lock);
                                   made.push_back("HTTP");
                                   return XoTransportPtr();
                               });
    // RTMP is expected for 0x00, 0x03, 0x06, 0x08 and the two values with the top bit set, 0x80
    // and 0xC3. The other values go to HTTP, including 0x04, 0x05 and 0x07, which lie between RTMP
    // ones. The pair 0x7F and 0x80 marks the upper boundary.
    struct Case {
        uint8_t first;
        const char* transport;
    } cases[] = {{0x03, "RTMP"}, {0x06, "RTMP"}, {0x08, "RTMP"}, {0x00, "RTMP"},
                 {0xC3, "RTMP"}, {0x80, "RTMP"}, {0x04, "HTTP"}, {0x05, "HTTP"},
                 {0x07, "HTTP"}, {'G', "HTTP"},  {'P', "HTTP"},  {0x7F, "HTTP"}};
    for (const Case& c : cases) {
        {
            // Emptied before connecting, so a name found afterwards can only belong to this
            // connection.
            std::lock_guard<std::mutex> g(lock);
            made.clear();
        }
        int s = enginetest::connectLoopback(port);
        ASSERT_GE(s, 0);
        ASSERT_TRUE(enginetest::writeAll(s, &c.first, 1));
        EXPECT_TRUE(xotest::eventually([&] {
            std::lock_guard<std::mutex> g(lock);
            return !made.empty();
        }));
        {
            std::lock_guard<std::mutex> g(lock);
            // One byte must lead to one maker call. Asserting the size first also keeps made[0]
            // from being read on an empty list.
            ASSERT_EQ(1u, made.size()) << int(c.first);
            EXPECT_EQ(c.transport, made[0]) << int(c.first);
        }
        ::close(s);
    }
}

TEST_F(MavAdminAdaptorRun, RegistryFindsAndForgetsHandlers) {
    start();
    auto a = add({});
    auto b = add({});
    // The request ids must differ although both handlers were built from the same transaction
    // number, since the id is the registry key.
    EXPECT_NE(a->getRequestId(), b->getRequestId());
    EXPECT_EQ(a.get(), adaptor->findHandler(a->getRequestId()).get());
    EXPECT_TRUE(adaptor->removeHandler(a->getRequestId()));
    EXPECT_FALSE(adaptor->findHandler(a->getRequestId()));
    EXPECT_TRUE(adaptor->removeHandler(a->getRequestId())); // unknown: nothing happens
    EXPECT_EQ(1u, adaptor->getPendingCount());
    // Answering unregisters, and a second answer sends nothing.
    b->sendFailure("first");
    b->sendFailure("second");
    EXPECT_EQ(0u, adaptor->getPendingCount());
    EXPECT_EQ(1u, recorded().count());
}

// A server process that goes away completes the handlers that waited for it alone;
// a handler that has not yet sent its request (nobody pending) is left to run.
TEST_F(MavAdminAdaptorRun, CoreDisconnectCompletesOnlyItsWaiters) {
    start();
    auto alone = add({100});
    auto notYetSent = add({});
    auto withOthers = add({100, 200});
    auto unrelated = add({300});
    adaptor->onCoreDisconnect(100);
    EXPECT_EQ(1, alone->completions);
    EXPECT_EQ(0, notYetSent->completions);
    EXPECT_EQ(0, withOthers->completions);
    // The entry for 100 has been removed from the list but 200 is still awaited, which is why this
    // handler has not completed yet.
    EXPECT_EQ(std::vector<int32_t>{200}, withOthers->getPendingPids());
    EXPECT_EQ(0, unrelated->completions);
    adaptor->onCoreDisconnect(200);
    EXPECT_EQ(1, withOthers->completions);
    // Of the four handlers, alone and withOthers are finished; notYetSent and unrelated remain.
    EXPECT_EQ(2u, adaptor->getPendingCount());
}

TEST_F(MavAdminAdaptorRun, TimeoutSweepLogsAndEndsOldHandlers) {
    start("<TerminateUnresponsiveCores>true</TerminateUnresponsiveCores>");
    // The test's own process id is certain to belong to a running process.
    const int32_t alive = static_cast<int32_t>(::getpid());
    const int32_t gone = deadPid();
    adaptor->setSweepClock(&sweepNow);
    // The limit is 30 seconds and these ages sit on either side of the cut: 30.9 must survive and
    // 31.0 must be ended. The one without pending processes is swept too, unlike on a core
    // disconnect, which leaves such a handler alone.
    auto young = add({alive}, 30.9);
    auto old = add({alive, gone}, 31.0);
    auto empty = add({}, 45);
    adaptor->checkTimeouts(30);
    EXPECT_EQ(0, young->completions);
    EXPECT_EQ(1, old->completions);
    EXPECT_EQ(1, empty->completions);
    EXPECT_EQ(1u, adaptor->getPendingCount());

    // The report lists the process ids in ascending order, whatever order they were added in.
    // Which of the two ids is smaller varies from run to run, so the expected text is put together
    // from min and max.
    const std::string first = "Command (getServerStats) timed out.";
    const std::string listed =
        first + " No response from core(s) : " + std::to_string(std::min(alive, gone)) +
        (alive < gone ? " (active), " : " (inactive), ") + std::to_string(std::max(alive, gone)) +
        (alive < gone ? " (inactive)" : " (active)");
    EXPECT_EQ(1, capture.count(zym::msg::kCommandTimedOut, listed));
    // The longer text begins with this one, so a count of 1 shows that the handler without pending
    // processes got the short form and that whole texts are compared.
    EXPECT_EQ(1, capture.count(zym::msg::kCommandTimedOut, first));
    // StopCore for the live process only.
    EXPECT_EQ(1, capture.count(zym::msg::kCoreStopped, "Core PID : " + std::to_string(alive)));
    EXPECT_EQ(0, capture.count(zym::msg::kCoreStopped, "Core PID : " + std::to_string(gone)));
}

// The scheduled sweep ends a handler once CmdIdleTime has passed.
TEST_F(MavAdminAdaptorRun, ScheduledSweepEndsAStuckHandler) {
    start("<CmdIdleTime>1</CmdIdleTime><GCInterval>1</GCInterval>");
    // An id of -1 means that no sweep was scheduled; the stop test below relies on the same value
    // with an idle time of -1.
    EXPECT_NE(-1, adaptor->getGcEventId());
    const int32_t gone = deadPid();
    auto stuck = add({gone});
    EXPECT_TRUE(xotest::eventually([&] { return stuck->completions.load() == 1; },
                                   std::chrono::seconds(8)));
    EXPECT_EQ(0u, adaptor->getPendingCount());
    EXPECT_EQ(1u, recorded().count());
    EXPECT_EQ(1, capture.count(zym::msg::kCommandTimedOut,
                               "Command (getServerStats) timed out. No response from core(s) : " +
                                   std::to_string(gone) + " (inactive)"));
}

// A handler inside its own wait (reloadApp waiting for a process to take the instance) is
// not swept, however old; its idle time counts from the end of that wait.
TEST_F(MavAdminAdaptorRun, AHandlerInItsOwnWaitIsNotSwept) {
    start();
    auto waiting = add({});
    // Aged by the real clock, because this test leaves the adaptor's sweep clock unchanged.
    waiting->ageBy(45);
    {
        IAdminCmdHandler::OwnWait inside(*waiting);
        adaptor->checkTimeouts(30);
        EXPECT_EQ(0, waiting->completions);
        EXPECT_TRUE(waiting->isInOwnWait());
    }
    EXPECT_FALSE(waiting->isInOwnWait());
    // The handler was 45 seconds old before its wait, so it survives this sweep only because
    // leaving the scope restarted its idle time.
    adaptor->checkTimeouts(30);
    EXPECT_EQ(0, waiting->completions);
    waiting->ageBy(31);
    adaptor->checkTimeouts(30);
    EXPECT_EQ(1, waiting->completions);
    EXPECT_EQ(0u, adaptor->getPendingCount());
}

TEST_F(MavAdminAdaptorRun, StopRefusesJobsAndForgetsHandlers) {
    // An idle time of -1 turns the sweep off. With a minimum of 5 above a maximum of 3, the
    // general pool ends up with 5 threads, so the larger number wins when the pool is made.
    start("<CmdIdleTime>-1</CmdIdleTime><MinCmdThreads>5</MinCmdThreads>"
          "<MaxCmdThreads>3</MaxCmdThreads>");
    EXPECT_EQ(-1, adaptor->getGcEventId());
    EXPECT_EQ(5, adaptor->getGeneralPool()->getMaxThreads());
    // A single thread means that configuration requests run one after another.
    EXPECT_EQ(1, adaptor->getConfigPool()->getMaxThreads());
    struct Job : XoThreadPoolHandler {
        explicit Job(std::atomic<int>& runs) : runs(runs) {}
        void run() override { ++runs; }
        std::atomic<int>& runs;
    };
    std::atomic<int> runs{0};
    EXPECT_TRUE(adaptor->queueRequest(new Job(runs)));
    EXPECT_TRUE(adaptor->queueConfigRequest(new Job(runs)));
    add({1});
    EXPECT_TRUE(adaptor->stop());
    // Both jobs were accepted before stop, so stop has to let them run before it returns.
    EXPECT_EQ(2, runs.load()); // drained
    EXPECT_EQ(0u, adaptor->getPendingCount());
    // This job lives on the stack, so the test depends on a refused job staying with the caller
    // and not being deleted by the queue.
    Job refused(runs);
    EXPECT_FALSE(adaptor->queueRequest(&refused));
    EXPECT_FALSE(adaptor->queueConfigRequest(&refused));
    adaptor.reset();
}
