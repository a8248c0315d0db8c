/*
 * Runs the logger against real folders: lines are queued through its write calls, the writer
 * thread or a direct flush takes them to the log file, and the tests read that file back. An
 * interval of 50 ms or less leaves the writing to the timer, while 60000 ms is far beyond a test's
 * run, so that only stop or a full queue can account for the lines. Two tests never start the
 * writer and call flush themselves, which makes their results independent of timing. Where XML
 * settings are needed, they are written before the log is configured.
 */
#include "config/MavLogTestSupport_test.h"
#include "config/MavLogger.h"
#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"
#include "runtime/DiagnosticLogger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using namespace logtest;

namespace {

// Its address doubles as the context, so that countStop can check that the pointer comes back
// unchanged.
std::atomic<int> stopRequests{0};
void countStop(void* context) {
    EXPECT_EQ(context, &stopRequests);
    ++stopRequests;
}

class LoggerTest : public LoggerFixture {
protected:
    // The process logger and the stop request outlive a test, so both are cleared here. Some tests
    // have already stopped the logger and others never started it, so stop must accept both.
    void TearDown() override {
        logger.stop();
        DiagnosticLogger::getLogger()->setFileLogger(nullptr);
        MavLogger::setStopRequest(nullptr, nullptr);
        LoggerFixture::TearDown();
    }
    std::string adminLog() { return readFile(logs() / "admin.00.log"); }
    size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
};

TEST_F(LoggerTest, DiagnosticMessageReachesTheAdminLogWithinTheUpdateInterval) {
    logger.configureDiagnostic(XoString(u"admin"), confFolder());
    logger.setUpdateInterval(50);
    installFileLogger(&logger);
    logger.start();
    ASSERT_TRUE(logger.isStarted());
    DiagnosticLogger::getLogger()->log(
        InformationMessage(zym::msgcat::kRuntime, zym::msg::kText, XoString(u"hello there")), 1);
    // The message travels through the process logger, hence the installation before the log call.
    // The 2000 ms limit leaves room for 40 intervals of 50 ms.
    EXPECT_TRUE(eventually(
        [&] { return adminLog().find("\t(i)2581173\thello there\t-\r\n") != std::string::npos; },
        2000));
    logger.stop();
    EXPECT_FALSE(logger.isStarted());
}

TEST_F(LoggerTest, StopWritesEverythingQueuedBeforeIt) {
    logger.configureDiagnostic(XoString(u"admin"), confFolder());
    logger.setUpdateInterval(60000);
    // Queued while no writer exists yet; start has to keep it for the writer.
    logger.writeDiagnostic(XoString(u"before start"), 1, 258, 1);
    logger.start();
    for (int i = 0; i < 5; ++i)
        logger.writeDiagnostic(wide("queued " + std::to_string(i)), 1, 258, 1);
    logger.stop();
    // Read once without polling, so stop may return only after the last line is in the file.
    const std::string text = adminLog();
    EXPECT_NE(text.find("\tbefore start\t"), std::string::npos);
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(text.find("\tqueued " + std::to_string(i) + "\t"), std::string::npos) << i;
}

TEST_F(LoggerTest, MoreLinesThanTheQueueSizeWakeTheWriter) {
    writeLoggerXml("<Diagnostic><MaxQueueSize>3</MaxQueueSize></Diagnostic>");
    logger.configureDiagnostic(XoString(u"admin"), confFolder());
    logger.setUpdateInterval(60000);
    logger.start();
    for (int i = 0; i < 8; ++i)
        logger.writeDiagnostic(wide("line " + std::to_string(i)), 1, 258, 1);
    // A pass of the writer between the writes may leave up to MaxQueueSize lines for the
    // next interval; everything older than that is written at once.
    EXPECT_TRUE(eventually(
        [&] {
            const std::string text = adminLog();
            for (int i = 0; i < 5; ++i)
                if (text.find("\tline " + std::to_string(i) + "\t") == std::string::npos)
                    return false;
            return true;
        },
        2000));
}

TEST_F(LoggerTest, ManyThreadsWriteWholeLines) {
    logger.configureDiagnostic(XoString(u"admin"), confFolder());
    logger.setUpdateInterval(5);
    logger.start();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                std::string text("t");
                text += std::to_string(t);
                text += " n";
                text += std::to_string(i);
                logger.writeDiagnostic(wide(text), 1, 258, 1);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    logger.stop();
    const std::vector<std::string> lines = splitLines(adminLog(), "\r\n");
    size_t records = 0;
    int last[4] = {-1, -1, -1, -1};
    for (const std::string& line : lines) {
        if (line.empty() || line[0] == '#') continue;
        ++records;
        // Two records run together would hold 10 tabs, and a torn one fewer than 5.
        EXPECT_EQ(count(line, "\t"), 5u) << line;
        // Each thread's lines keep their order.
        size_t at = line.find("\tt");
        ASSERT_NE(at, std::string::npos) << line;
        // One digit is enough for threads 0 to 3. From "t2 n17" this takes 2, and atoi reads 17
        // and stops at the tab.
        int thread = line[at + 2] - '0';
        int n = std::atoi(line.c_str() + line.find(" n", at) + 2);
        EXPECT_EQ(n, last[thread] + 1) << line;
        last[thread] = n;
    }
    // 4 threads times 500 lines. The order check alone would miss lines lost at the end of a
    // thread's run.
    EXPECT_EQ(records, 2000u);
}

TEST_F(LoggerTest, UnwritableFolderWarnsAndWithRecordsNumberZeroAsksForTheStop) {
    writeFile(dir / "blocker", "not a folder");
    // A path below a plain file cannot be created, whoever runs the test; errno 20 is ENOTDIR on
    // Linux.
    const std::string folder = (dir / "blocker" / "logs").string();
    writeLoggerXml("<Diagnostic><Directory>" + folder + "</Directory></Diagnostic>");
    logger.configureDiagnostic(XoString(u"admin"), confFolder());
    MavLogConfigPtr log = logger.getLog(XoString(u"_diagnostic"));
    xotest::ReportCapture capture;
    MavLogger::setStopRequest(&countStop, &stopRequests);
    stopRequests = 0;

    log->formatDiagnostic(XoString(u"lost"), 1, 258, 1);
    // The last argument is the records number: at 0, one unwritten line is enough for the stop
    // request. The flush runs on this thread, so the reports can be checked at once.
    EXPECT_FALSE(log->flush(0, 0, 0));
    EXPECT_EQ(stopRequests.load(), 1);
    std::vector<xotest::Report> messages = capture.reports();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].id, zym::msg::kText);
    EXPECT_EQ(messages[0].type, 2);
    EXPECT_EQ(messages[0].args.at(0),
              "Failed to open log file " + folder + "/admin.00.log errno=20");
    EXPECT_EQ(messages[1].id, zym::msg::kLogBacklogStop);
    EXPECT_EQ(messages[1].type, 3);

    // With the default records number (-1) nothing more than the warning happens.
    log->formatDiagnostic(XoString(u"lost"), 1, 258, 1);
    log->flush(1, 1, -1);
    EXPECT_EQ(stopRequests.load(), 1);
    messages = capture.reports();
    // The capture keeps its earlier reports, so 2 old ones plus 1 new warning make 3, with no
    // second backlog message.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2].args.at(0),
              "Failed to open log file " + folder + "/admin.00.log errno=20 retrying");
}

TEST_F(LoggerTest, DisabledFileWritingSwitchesTheLogOff) {
    writeLoggerXml("<AuthEvent><FileName enable=\"false\"/><Events>*</Events></AuthEvent>");
    logger.configureAuthEvent(confFolder());
    MavLogConfigPtr log = logger.getLog(XoString(u"_authEvent"));
    ASSERT_TRUE(log);
    logger.writeAuthEvent(1, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_GT(log->pendingLines(), 0u);
    // The disabled file name takes effect in this flush: the event before it was still queued, the
    // one after it is not.
    log->flush(0, 0, -1);
    EXPECT_EQ(log->maxSizeSeen.load(), 0u);
    logger.writeAuthEvent(1, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(log->pendingLines(), 0u);
}

} // namespace
