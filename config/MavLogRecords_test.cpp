/*
 * Checks the text of queued log lines before they reach a file: date and fields headers,
 * diagnostic lines, event records, and the escaping and quoting of values. Each test configures a
 * log through a MavLogger, formats records on a fixed clock and compares what collectPending hands
 * over. Settings such as the terminator or EscapeFields are put in place before the log is
 * configured, because the log takes them over at that point.
 */
#include "config/MavLogConfig.h"
#include "config/MavLogNames.h"
#include "config/MavLogTestSupport_test.h"
#include "config/MavLogger.h"
#include "platform/PlThread.h"

#include <gtest/gtest.h>

using namespace logtest;

namespace {

// Takes the queued lines.
std::vector<std::string> pending(MavLogConfig& log) {
    MavLogLines lines;
    log.collectPending(lines);
    std::vector<std::string> out;
    for (size_t i = 0; i < lines.count(); ++i)
        out.emplace_back(lines.line(i));
    return out;
}

class LogRecordsTest : public LogTest {
protected:
    void SetUp() override {
        LogTest::SetUp();
        useFakeClock(localTime(2026, 3, 10, 9, 0, 5));
        logger = std::make_unique<MavLogger>();
        logger->setBaseFolder(baseFolder());
    }
    // Kept out of SetUp so that a test can change the logger's settings before the log is made.
    MavLogConfigPtr diagnostic() {
        logger->configureDiagnostic(XoString(u"admin"), confFolder());
        return logger->getLog(XoString(u"_diagnostic"));
    }

    std::unique_ptr<MavLogger> logger;
    const std::string pid = std::to_string(plCurrentProcessId());
};

TEST_F(LogRecordsTest, DiagnosticLinesAndTheirHeaders) {
    MavLogConfigPtr log = diagnostic();
    // The result counts the lines waiting, headers included: the first record brings a date and a
    // fields line, so it answers 3.
    EXPECT_EQ(log->formatDiagnostic(XoString(u"hello"), 2, 258, 1173), 3);
    EXPECT_EQ(log->formatDiagnostic(XoString(u"check"), 3, 258, 1279), 4);
    // Level 9 is outside 1 to 5 and shows as an underscore. Category and code are padded to three
    // and four digits, so 7 and 12 become 0070012.
    EXPECT_EQ(log->formatDiagnostic(XoString(u"other"), 9, 7, 12), 5);
    // An empty text queues nothing and only reports the count, still 5.
    EXPECT_EQ(log->formatDiagnostic(XoString(), 1, 1, 1), 5);
    // A new local day repeats both header lines ahead of the record.
    fakeNow = localTime(2026, 3, 11, 0, 0, 1);
    log->formatDiagnostic(XoString(u"next day"), 1, 258, 1173);
    const std::vector<std::string> expected = {
        "#Date: 2026-03-10\r\n",
        "#Fields: date\ttime\tx-pid\tx-status\tx-ctx\tx-comment\r\n",
        "2026-03-10\t09:00:05\t" + pid + "\t(w)2581173\thello\t-\r\n",
        "2026-03-10\t09:00:05\t" + pid + "\t(e)2581279\tcheck\t-\r\n",
        "2026-03-10\t09:00:05\t" + pid + "\t(_)0070012\tother\t-\r\n",
        "#Date: 2026-03-11\r\n",
        "#Fields: date\ttime\tx-pid\tx-status\tx-ctx\tx-comment\r\n",
        "2026-03-11\t00:00:01\t" + pid + "\t(i)2581173\tnext day\t-\r\n",
    };
    EXPECT_EQ(pending(*log), expected);
}

TEST_F(LogRecordsTest, LineBreaksAndDelimitersInATextStayInsideTheRecord) {
    MavLogConfigPtr log = diagnostic();
    // CR, LF and tab each become one blank, so two blanks stand between a and b.
    log->formatDiagnostic(XoString(u"a\r\nb\tc"), 1, 258, 1);
    EXPECT_EQ(pending(*log).back(), "2026-03-10\t09:00:05\t" + pid + "\t(i)2580001\ta  b c\t-\r\n");

    // With escaping on (the template's EscapeFields), they become codes.
    writeLoggerXml("<Access><EscapeFields>enable</EscapeFields></Access>");
    MavLogger escaping;
    escaping.setBaseFolder(baseFolder());
    // Comes before configureDiagnostic because it loads EscapeFields into the template that the
    // diagnostic log is then made from.
    escaping.configureServerAccess(confFolder());
    escaping.configureDiagnostic(XoString(u"admin"), confFolder());
    MavLogConfigPtr escaped = escaping.getLog(XoString(u"_diagnostic"));
    // Only line breaks and the delimiter turn into codes, such as %09 for the tab; the accented
    // letter is written as its two UTF-8 bytes.
    escaped->formatDiagnostic(XoString(u"a\r\nb\tc\u00e9"), 1, 258, 1);
    EXPECT_EQ(pending(*escaped).back(),
              "2026-03-10\t09:00:05\t" + pid + "\t(i)2580001\ta%0d%0ab%09c\xc3\xa9\t-\r\n");
}

TEST_F(LogRecordsTest, TerminatorIsTheConfiguredOne) {
    logger->setTerminatingCharacters(XoString(u"\n"));
    MavLogConfigPtr log = diagnostic();
    log->formatDiagnostic(XoString(u"x"), 1, 1, 1);
    const std::vector<std::string> lines = pending(*log);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "#Date: 2026-03-10\n");
    EXPECT_EQ(lines.back(), "2026-03-10\t09:00:05\t" + pid + "\t(i)0010001\tx\t-\n");
}

// Answers c-ip (16) alone, with a line break at its end that must come out as two blanks. It also
// checks that value1 arrives unchanged.
class Source : public MavLogFieldSource {
public:
    bool getField(int32_t, int32_t field, XoString& out, void* value1, void*, void*,
                  void*) override {
        EXPECT_EQ(value1, this);
        if (field != 16) return false;
        out = XoString(u"1.2.3.4\r\n");
        return true;
    }
};

TEST_F(LogRecordsTest, EventRecordsFollowTheFieldListAndEventSet) {
    writeLoggerXml("<AuthEvent><Events>connect;play</Events>"
                   "<Fields>x-event;x-category;date;c-ip</Fields><Delimiter>','</Delimiter>"
                   "</AuthEvent>");
    logger->configureAuthEvent(confFolder());
    MavLogConfigPtr log = logger->getLog(XoString(u"_authEvent"));
    ASSERT_TRUE(log);
    Source source;
    // Queues no record, but as the first call it still brings the headers: they are handled before
    // the event set is consulted. The fields line ends in x-comment, which the XML does not list;
    // the source has no text for it, so records show a dash there.
    log->formatEvent(2, &source, &source, nullptr, nullptr, nullptr); // not in the set
    log->formatEvent(1, &source, &source, nullptr, nullptr, nullptr);
    log->formatEvent(7, &source, &source, nullptr, nullptr, nullptr);
    log->formatEvent(26, &source, &source, nullptr, nullptr, nullptr); // app-start: headers
    const std::vector<std::string> expected = {
        "#Date: 2026-03-10\r\n",
        "#Fields: x-event,x-category,date,c-ip,x-comment\r\n",
        "connect,session,2026-03-10,1.2.3.4  ,-\r\n",
        "play,stream,2026-03-10,1.2.3.4  ,-\r\n",
        "#Date: 2026-03-10\r\n",
        "#Fields: x-event,x-category,date,c-ip,x-comment\r\n",
    };
    EXPECT_EQ(pending(*log), expected);
}

TEST_F(LogRecordsTest, QuotingAndEscapingUseTheTemplatesSettings) {
    XoString text(u"a\"b");
    // With QuoteFields off, force adds no surrounding quotes and the answer is false, yet the
    // inner quote still gets its backslash.
    EXPECT_FALSE(logger->quoteField(text, true));
    EXPECT_EQ(narrow(text), "a\\\"b");
    XoString empty;
    EXPECT_FALSE(logger->quoteField(empty, true));
    XoString plain(u"a b");
    EXPECT_FALSE(logger->escapeField(plain));
    EXPECT_EQ(narrow(plain), "a b");

    writeLoggerXml("<Access><QuoteFields>enable</QuoteFields><EscapeFields>enable</EscapeFields>"
                   "</Access>");
    logger->configureServerAccess(confFolder());
    XoString spaced(u"a b");
    // Without force, only a text that needs it is quoted: the blank in "a b" is enough, while "ab"
    // stays bare.
    EXPECT_TRUE(logger->quoteField(spaced, false));
    EXPECT_EQ(narrow(spaced), "\"a b\"");
    XoString bare(u"ab");
    EXPECT_FALSE(logger->quoteField(bare, false));
    EXPECT_EQ(narrow(bare), "ab");
    XoString escaped(u"a b");
    EXPECT_TRUE(logger->escapeField(escaped));
    EXPECT_EQ(narrow(escaped), "a%20b");

    // Another QuoteFields text leaves quoting on.
    writeLoggerXml("<Access><QuoteFields>off</QuoteFields></Access>");
    logger->configureServerAccess(confFolder());
    EXPECT_TRUE(logger->getTemplate()->quoteFields);

    MavLogRecord record;
    record.setField(16, XoString(u"x y"), true);
    // 99 lies past the field table, so the call returns before touching the array.
    record.setField(99, XoString(u"ignored"), false);
    XoString out;
    // Field 17 was not set and the record has no fallback, so there is no text to give.
    EXPECT_FALSE(record.getField(1, 17, out, nullptr, nullptr, nullptr, nullptr));
}

} // namespace
