/*
 * Drives failed checks and hand-made records through the reporting path and looks at where they
 * arrive: in an installed report capture, or in the sink and event outlet attached to the process
 * logger. That logger is shared by the whole process, so whatever a test attaches or switches on
 * has to be undone before the test ends. Further tests cover the echo to stderr and reports raised
 * from inside a sink.
 */
#include "core/XoAssert.h"

#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"
#include "runtime/DiagnosticCapture_test.h"
#include "runtime/XoMessageCatalogue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using diagtest::CapturingOutlet;
using diagtest::CapturingSink;

namespace {

constexpr uint32_t kAssertId = zym::msg::kInternalCheckFailed;

// Puts a capturing sink and event outlet on the process logger for one test.
class ProcessLoggerCapture {
public:
    // Remembers the sink's index and the outlet that was set before, since the destructor needs
    // both to put the logger back.
    ProcessLoggerCapture() : sink(new CapturingSink) {
        index = DiagnosticLogger::getLogger()->addSink(sink);
        previousOutlet = DiagnosticLogger::getLogger()->setEventLogOutlet(&outlet);
    }
    // Undoing this in a destructor also covers a fatal assertion that leaves the test early. The
    // logger was given the address of the outlet member, which would dangle if it stayed set after
    // this object is gone.
    ~ProcessLoggerCapture() {
        DiagnosticLogger::getLogger()->removeSink(index);
        DiagnosticLogger::getLogger()->setEventLogOutlet(previousOutlet);
    }

    XoPtr<CapturingSink> sink;
    CapturingOutlet outlet;

private:
    int32_t index;
    IEventLogOutlet* previousOutlet;
};

} // namespace

TEST(XoAssert, FailedCheckIsLoggedWithFileAndLineAndExecutionGoesOn) {
    ProcessLoggerCapture capture;
    bool after = false;
    // The check must stay on the line directly below, or the expected line number no longer
    // matches.
    const int line = __LINE__ + 1;
    XO_CHECK(1 + 1 == 3);
    after = true;
    // A check that holds logs nothing, so the count below stays at one line.
    XO_CHECK(true);
    EXPECT_TRUE(after);

    ASSERT_EQ(capture.sink->lines().size(), 1u);
    const diagtest::Line logged = capture.sink->lines()[0];
    EXPECT_EQ(logged.level, 3);
    const XoString expected =
        ResourceMap::getResourceMap(ResourceMap::Messages)
            ->text(kAssertId, u"runtime/XoAssert_test.cpp", XoString::fromInt(line));
    // An empty catalogue text could equal an empty logged line, so the comparison below would
    // prove nothing without this.
    EXPECT_FALSE(expected.isEmpty());
    EXPECT_EQ(logged.text, diagtest::utf8(expected));
    EXPECT_TRUE(capture.outlet.events().empty()) << "a failed check never reaches the event log";
}

TEST(XoAssert, ReportsTheIdCategoryAndInserts) {
    struct Case {
        std::string file;
        int line;
        std::string reportedFile;
        std::string reportedLine;
    };
    // Paths arrive unshortened, and zero or negative lines as plain decimals. The byte 0xFF cannot
    // occur in UTF-8: that name is expected to arrive empty, while its line number 3 survives.
    const Case cases[] = {
        {"plain.cpp", 12, "plain.cpp", "12"},
        {"./admin/Cmd.cpp", 1, "./admin/Cmd.cpp", "1"},
        {"/elsewhere/core/XoString.cpp", 0, "/elsewhere/core/XoString.cpp", "0"},
        {"a/b.cpp", -5, "a/b.cpp", "-5"},
        {"bad\xff.cpp", 3, "", "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A new capture for each case keeps the count at exactly one report.
        xotest::ReportCapture capture;
        xoReportAssert(c.file.c_str(), c.line);
        std::vector<xotest::Report> reports = capture.reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].id, kAssertId);
        EXPECT_EQ(reports[0].type, 3);
        EXPECT_EQ(reports[0].category, zym::msgcat::kRuntime);
        EXPECT_FALSE(reports[0].eventLog);
        EXPECT_EQ(reports[0].args, (std::vector<std::string>{c.reportedFile, c.reportedLine}));
    }
    xotest::ReportCapture capture;
    // A null file name is replaced by an empty string before the message is built, so the report
    // still goes out with its line.
    xoReportAssert(nullptr, 9);
    EXPECT_EQ(capture.count(kAssertId, "", "9"), 1);
}

TEST(XoAssert, ConsoleEchoShowsTheCatalogueText) {
    ProcessLoggerCapture capture;
    // The echo is a static setting, so it is switched off again below; left on, it would affect
    // later tests.
    DiagnosticLogger::setConsoleEcho(true);
    testing::internal::CaptureStderr();
    xoReportAssert("/x/y.cpp", 42);
    const std::string echoed = testing::internal::GetCapturedStderr();
    DiagnosticLogger::setConsoleEcho(false);
    const XoString expected =
        ResourceMap::getResourceMap(ResourceMap::Messages)->text(kAssertId, u"/x/y.cpp", u"42");
    EXPECT_EQ(echoed, diagtest::utf8(expected) + "\n");
    EXPECT_NE(echoed.find("/x/y.cpp"), std::string::npos);
    EXPECT_NE(echoed.find("42"), std::string::npos);
    EXPECT_TRUE(capture.outlet.events().empty());
}

TEST(XoAssert, ReportFromInsideTheLoggerIsBounded) {
    struct Asserting : DiagnosticLoggerSink {
        int calls = 0;
        // Each write raises another report while the outer one is still being logged.
        // xoReportAssert drops reports beyond four nested levels on a thread, which ends the
        // recursion: with one write per report that is four calls, within the bounds of 1 to 8
        // below.
        void write(const XoString&, const char16_t*, int32_t) override {
            ++calls;
            xoReportAssert("loop.cpp", 1);
        }
    };
    XoPtr<Asserting> sink(new Asserting);
    const int32_t index = DiagnosticLogger::getLogger()->addSink(sink);
    xoReportAssert("loop.cpp", 1);
    DiagnosticLogger::getLogger()->removeSink(index);
    EXPECT_GE(sink->calls, 1);
    EXPECT_LE(sink->calls, 8);
}

TEST(XoReportSeam, RecordsReachTheProcessLoggerWhenNoSinkIsInstalled) {
    ProcessLoggerCapture capture;
    const char* args[] = {"__XoThreadEntry"};
    XoReportRecord reported;
    reported.type = 3;
    reported.category = zym::msgcat::kRuntime;
    reported.id = zym::msg::kExceptionCaught;
    reported.args[0] = args[0];
    reported.argc = 1;
    reported.eventLog = true;
    xoReportEvent(reported);
    ASSERT_EQ(capture.outlet.events().size(), 1u);
    EXPECT_EQ(capture.outlet.events()[0].id, zym::msg::kExceptionCaught);
    // The outlet numbers its types differently from the record: type 3 arrives as event type 1.
    EXPECT_EQ(capture.outlet.events()[0].eventType, 1);
    EXPECT_EQ(capture.outlet.events()[0].args, std::vector<std::string>{"__XoThreadEntry"});

    // The same record without the event log flag adds a line but no event: lines go from one to
    // two, events stay at one.
    XoReportRecord logged = reported;
    logged.type = 2;
    logged.eventLog = false;
    xoReportEvent(logged);
    EXPECT_EQ(capture.outlet.events().size(), 1u);
    ASSERT_EQ(capture.sink->lines().size(), 2u);
    EXPECT_EQ(capture.sink->lines()[1].level, 2);
    EXPECT_NE(capture.sink->lines()[1].text.find("__XoThreadEntry"), std::string::npos);
}

TEST(XoReportSeam, InstalledSinkTakesMessagesInPlaceOfTheLogger) {
    ProcessLoggerCapture logger;
    {
        // The inner block sets how long the capture is installed; it has to end before the last
        // check, which expects the logger to receive messages again.
        xotest::ReportCapture capture;
        // report() marks its message for the event log and log() does not, yet the capture takes
        // both.
        DiagnosticLogger::getLogger()->report(WarningMessage(
            zym::msgcat::kAdministration, zym::msg::kNeedsServerAdmin, u"a", u"b", u"c", u"d"));
        ErrorMessage five(zym::msgcat::kRuntime, zym::msg::kInternalCheckFailed, u"1", u"2", u"3",
                          u"4");
        DiagnosticLogger::getLogger()->log(five, 3);
        std::vector<xotest::Report> reports = capture.reports();
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_TRUE(reports[0].eventLog);
        EXPECT_EQ(reports[0].type, 2);
        EXPECT_EQ(reports[0].category, zym::msgcat::kAdministration);
        EXPECT_EQ(reports[0].args, (std::vector<std::string>{"a", "b", "c", "d"}));
        EXPECT_FALSE(reports[1].eventLog);
    }
    // The logger's sink and outlet were attached the whole time, so finding them empty shows that
    // captured messages are not delivered twice.
    EXPECT_TRUE(logger.outlet.events().empty());
    EXPECT_TRUE(logger.sink->lines().empty());
    // Removed again: the logger's outlets see messages once more.
    XO_CHECK(false);
    EXPECT_EQ(logger.sink->lines().size(), 1u);
}
