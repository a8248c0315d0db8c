/*
 * Checks how logger settings become log configurations, from the built-in defaults to the folders
 * made on disk. Some tests write a logger XML, run one of the logger's configure calls and look
 * the log up by its key; others parse a small fragment and hand it straight to the read methods of
 * a new log. In the first kind the XML has to be written before the configure call, and each
 * rewrite is followed by another one. Expected paths start from the fixture's dir, whose bin
 * folder is the base for relative directories.
 */
#include "config/MavLogConfig.h"
#include "config/MavLogNames.h"
#include "config/MavLogServer.h"
#include "config/MavLogTestSupport_test.h"
#include "config/MavLogger.h"

#include <gtest/gtest.h>

using namespace logtest;

namespace {

class LogConfigTest : public LoggerFixture {
protected:
    // Looks the log up anew on every call, so a test sees what the last configure call left. The
    // key is fixed and differs from the name passed to configureDiagnostic; the pointer is empty
    // when the log has been removed.
    MavLogConfigPtr diagnostic() { return logger.getLog(XoString(u"_diagnostic")); }
};

TEST_F(LogConfigTest, DefaultsOfANewLog) {
    MavLogConfig log;
    EXPECT_EQ(narrow(log.directory), "logs");
    EXPECT_EQ(narrow(log.pattern), "access.[YYYYMMDDNN].log");
    EXPECT_EQ(log.maxSize, 10240u);
    EXPECT_EQ(log.rotationInterval, 1440u);
    EXPECT_EQ(log.history, 5u);
    EXPECT_TRUE(log.rename);
    EXPECT_EQ(narrow(log.delimiter), "\t");
    EXPECT_EQ(narrow(log.terminator), "\r\n");
    EXPECT_EQ(log.maxQueueSize.load(), 20);
    EXPECT_EQ(log.rotationType, MavLogConstants::kRotateDaily);
    // Events are a set, so their order plays no part. Fields are a vector whose order is the
    // column order, with the category (1) ahead of the event (0).
    EXPECT_EQ(log.events,
              (std::set<int32_t>{0, 1, 2, 4, 5, 7, 9, 10, 15, 16, 17, 24, 25, 31, 32, 33, 34, 39}));
    EXPECT_EQ(log.fields,
              (std::vector<int32_t>{1, 0, 2, 3, 15, 16, 24, 25, 26, 27, 34, 35, 38, 39, 40}));
    // Just the time of day is compared, because the day held in scheduleTime is not part of the
    // default being checked.
    zym::util::XoTimeValue schedule(log.scheduleTime);
    EXPECT_EQ(schedule.getHour(), 0);
    EXPECT_EQ(schedule.getMinute(), 0);
}

TEST_F(LogConfigTest, WithoutLoggerXmlTheLogsGoToTheProgramFoldersLogs) {
    logger.configureDiagnostic(XoString(u"admin"), confFolder());
    MavLogConfigPtr log = diagnostic();
    ASSERT_TRUE(log);
    EXPECT_EQ(narrow(log->directory), (dir / "bin" / "logs").string());
    EXPECT_TRUE(fs::is_directory(logs()));
    // The tabs and the line end are the default delimiter and terminator, so changing either
    // default changes this text as well.
    EXPECT_EQ(narrow(log->fieldsHeader),
              "#Fields: date\ttime\tx-pid\tx-status\tx-ctx\tx-comment\r\n");
    EXPECT_EQ(narrow(log->stateFileName), "admin.rot");
}

TEST_F(LogConfigTest, DiagnosticSectionIsRead) {
    // The Schedule type "duration" selects the interval kind and its number is a count of minutes:
    // 3 here means a rotation every 180 seconds.
    writeLoggerXml("<Diagnostic><Directory>diag/here</Directory><Time>UTC</Time>"
                   "<Rotation><MaxSize>7</MaxSize><Schedule type=\"duration\">3</Schedule>"
                   "<History>9</History><Rename>no</Rename></Rotation>"
                   "<MaxQueueSize>-4</MaxQueueSize></Diagnostic>");
    logger.configureDiagnostic(XoString(u"admin"), confFolder());
    MavLogConfigPtr log = diagnostic();
    ASSERT_TRUE(log);
    EXPECT_EQ(narrow(log->directory), (dir / "bin" / "diag" / "here").string());
    EXPECT_TRUE(fs::is_directory(dir / "bin" / "diag" / "here"));
    EXPECT_TRUE(log->utc);
    EXPECT_EQ(log->maxSize, 7u);
    EXPECT_EQ(log->rotationType, MavLogConstants::kRotateInterval);
    EXPECT_EQ(log->rotationInterval, 3u);
    EXPECT_EQ(log->history, 9u);
    EXPECT_FALSE(log->rename);
    // A negative queue size is refused and the default of 20 stays.
    EXPECT_EQ(log->maxQueueSize.load(), 20);
    // A diagnostic log ends up with no events, although a newly built log starts with the default
    // set.
    EXPECT_TRUE(log->events.empty());
}

TEST_F(LogConfigTest, DirectoryWithDotDotLeavesTheProgramFolder) {
    writeLoggerXml("<Diagnostic><Directory>../elsewhere</Directory></Diagnostic>");
    logger.configureDiagnostic(XoString(u"admin"), confFolder());
    // The path would resolve to dir/elsewhere, outside bin. The whole setting is dropped, not just
    // its dot-dot part, which leaves bin itself as the log folder.
    EXPECT_EQ(narrow(diagnostic()->directory), (dir / "bin").string());
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST_F(LogConfigTest, AbsoluteDirectoryIsTakenUnchanged) {
    writeLoggerXml("<Diagnostic><Directory>" + (dir / "abs").string() +
                   "</Directory></Diagnostic>");
    logger.configureDiagnostic(XoString(u"admin"), confFolder());
    EXPECT_EQ(narrow(diagnostic()->directory), (dir / "abs").string());
    EXPECT_TRUE(fs::is_directory(dir / "abs"));
}

TEST_F(LogConfigTest, EmptyFolderRemovesTheLogAndALaterOneMakesAFreshCopy) {
    logger.configureDiagnostic(XoString(u"admin"), confFolder());
    MavLogConfigPtr first = diagnostic();
    ASSERT_TRUE(first);
    // An empty configuration folder takes the log out of the logger. Configuring again then builds
    // a different object, so a pointer kept from before does not follow the new settings.
    logger.configureDiagnostic(XoString(u"admin"), XoString());
    EXPECT_FALSE(diagnostic());
    logger.configureDiagnostic(XoString(u"admin"), confFolder());
    ASSERT_TRUE(diagnostic());
    EXPECT_NE(diagnostic().get(), first.get());
}

TEST_F(LogConfigTest, ReadersFollowTheirRules) {
    struct Case {
        std::string rotation;
        std::string delimiter;
        std::string expectedDelimiter;
        int hour, minute;
        int32_t type;
        bool rename;
    };
    // Quotes around a single character are stripped, so ',' gives a comma and ' ' a space, while
    // two characters, a lone quote and a dash fall back to the tab. The schedule type ignores
    // case. A time of 24:60 is out of range and leaves 00:00, and an unknown type or a malformed
    // cron text leaves the daily kind (0).
    const Case cases[] = {
        {"<Schedule type=\"Daily\">00:30</Schedule>", "','", ",", 0, 30, 0, true},
        {"<Schedule type=\"DAILY\">13:00</Schedule><Rename>TRUE</Rename>", "ab", "\t", 13, 0, 0,
         true},
        {"<Schedule type=\"Daily\">24:60</Schedule><Rename>false</Rename>", "'", "\t", 0, 0, 0,
         false},
        {"<Schedule type=\"Cron\">not cron</Schedule>", "' '", " ", 0, 0, 0, true},
        {"<Schedule type=\"Cron\">30 4 * * *</Schedule>", "-", "\t", 0, 0, 2, true},
        {"<Schedule type=\"other\">5</Schedule>", ";", ";", 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rotation + " / " + c.delimiter);
        // A new log for each case keeps a value set by one case from passing as the result of the
        // next.
        MavLogConfig log;
        XoConfigNodePtr section =
            XoConfigNode::parse(wide("<Access><Rotation>" + c.rotation + "</Rotation><Delimiter>" +
                                     c.delimiter + "</Delimiter></Access>"));
        ASSERT_TRUE(section);
        log.readRotation(section);
        log.readDelimiter(section);
        zym::util::XoTimeValue schedule(log.scheduleTime);
        EXPECT_EQ(schedule.getHour(), c.hour);
        EXPECT_EQ(schedule.getMinute(), c.minute);
        EXPECT_EQ(log.rotationType, c.type);
        EXPECT_EQ(log.rename, c.rename);
        EXPECT_EQ(narrow(log.delimiter), c.expectedDelimiter);
        EXPECT_EQ(log.maxSize, 10240u);
    }
    // The cron text is stored even when it is malformed, but the kind stays daily. Since
    // scheduleNextRotation goes by the kind, the stored text is then not used.
    MavLogConfig log;
    XoConfigNodePtr invalidCron = XoConfigNode::parse(
        wide("<A><Rotation><Schedule type=\"Cron\">x y</Schedule></Rotation></A>"));
    log.readRotation(invalidCron);
    EXPECT_EQ(narrow(log.cronExpression), "x y");
    EXPECT_EQ(log.rotationType, MavLogConstants::kRotateDaily);
}

TEST_F(LogConfigTest, EventsAndFieldsSettings) {
    struct Case {
        std::string events;
        std::set<int32_t> expected;
    };
    // Blanks around names are trimmed and unknown names skipped, so the first case leaves 1 and 7.
    // The name seek stands for two events, 13 and 14. If no name is known, the default set stays.
    const Case eventCases[] = {
        {"connect; play ;nosuch", {1, 7}},
        {"seek", {13, 14}},
        {"nosuch;other", {0, 1, 2, 4, 5, 7, 9, 10, 15, 16, 17, 24, 25, 31, 32, 33, 34, 39}},
    };
    for (const Case& c : eventCases) {
        MavLogConfig log;
        log.readEvents(XoConfigNode::parse(wide("<A><Events>" + c.events + "</Events></A>")));
        EXPECT_EQ(log.events, c.expected) << c.events;
    }
    MavLogConfig all;
    all.readEvents(XoConfigNode::parse(wide("<A><Events>*</Events></A>")));
    EXPECT_EQ(all.events.size(), 40u);

    MavLogConfig log;
    log.readFields(XoConfigNode::parse(wide("<A><Fields>date;time;c-ip</Fields></A>")));
    // The comment field, 42, is appended although the setting does not list it.
    EXPECT_EQ(log.fields, (std::vector<int32_t>{2, 3, 16, 42}));
    log.readFields(XoConfigNode::parse(wide("<A><Fields>*</Fields></A>")));
    // With the star, 42 is already among the 54 fields and is not added again, so the last entry
    // is 53.
    EXPECT_EQ(log.fields.size(), 54u);
    EXPECT_EQ(log.fields.back(), 53);
    // Each read replaces the previous list. Without a Fields element just the comment field is
    // left, not the default list.
    log.readFields(XoConfigNode::parse(wide("<A/>")));
    EXPECT_EQ(log.fields, (std::vector<int32_t>{42}));

    // A lookup by name returns a single index, 14 for seek; adding 13 as well is left to
    // readEvents.
    EXPECT_EQ(mavFindEvent(XoString(u"seek")), 14);
    EXPECT_EQ(mavFindEvent(XoString()), 30);
    EXPECT_EQ(mavFindField(XoString(u"x-smax-rec-duration")), 53);
    EXPECT_EQ(narrow(mavEventCategory(39)), "authorization");
}

TEST_F(LogConfigTest, AccessLogsAndVirtualHostFolders) {
    // The pattern is refused because a year needs four letters and this one has two. The enable
    // attribute is accepted in upper case.
    writeLoggerXml(
        "<Access><Directory>acc</Directory><FileName enable=\"TRUE\">x.[YYMMDD].log</FileName>"
        "<QuoteFields>enable</QuoteFields><Fields>date;c-ip</Fields></Access>");
    logger.configureServerAccess(confFolder());
    MavLogConfigPtr server = logger.getTemplate();
    EXPECT_TRUE(server->quoteFields);
    EXPECT_TRUE(server->fileEnabled);
    // The refused pattern keeps its text and gets the built-in tokens.
    EXPECT_EQ(narrow(server->pattern), "x.[YYMMDD].log");
    ASSERT_EQ(server->tokens.size(), 6u);
    EXPECT_EQ(narrow(server->tokens[0].second), "access.");
    // The appended comment field shows up in the header line too, after the two configured
    // columns.
    EXPECT_EQ(narrow(server->fieldsHeader), "#Fields: date\tc-ip\tx-comment\r\n");

    // A virtual host log takes the configured directory and adds its key as a subfolder, so acc
    // becomes acc/_defaultVHost_.
    logger.configureVHostAccess(XoString(u"_defaultVHost_"), confFolder());
    MavLogConfigPtr vhost = logger.getLog(XoString(u"_defaultVHost_"));
    ASSERT_TRUE(vhost);
    EXPECT_EQ(narrow(vhost->directory), (dir / "bin" / "acc" / "_defaultVHost_").string());
    EXPECT_TRUE(fs::is_directory(dir / "bin" / "acc" / "_defaultVHost_"));

    // A key that climbs out of the folder is refused.
    logger.configureVHostAccess(XoString(u"../up"), confFolder());
    EXPECT_EQ(narrow(logger.getLog(XoString(u"../up"))->directory), (dir / "bin" / "acc").string());

    // With path="absolute" the key is not added as a subfolder, yet a relative directory is still
    // placed under bin.
    writeLoggerXml("<Access><Directory path=\"absolute\">acc</Directory></Access>");
    logger.configureVHostAccess(XoString(u"abs"), confFolder());
    EXPECT_EQ(narrow(logger.getLog(XoString(u"abs"))->directory), (dir / "bin" / "acc").string());
}

TEST_F(LogConfigTest, ApplicationLogFolderFollowsTheKey) {
    // The first three parts of the key do not appear in the folder. What follows them, inst/x:y,
    // becomes nested folders under logs, with the colon replaced by an underscore.
    logger.configureApplication(XoString(u"_defaultRoot_/_defaultVHost_/app/inst/x:y"),
                                confFolder());
    MavLogConfigPtr log = logger.getLog(XoString(u"_defaultRoot_/_defaultVHost_/app/inst/x:y"));
    ASSERT_TRUE(log);
    EXPECT_EQ(narrow(log->directory), (logs() / "inst" / "x_y").string());
    EXPECT_TRUE(fs::is_directory(logs() / "inst" / "x_y"));
    EXPECT_EQ(narrow(log->stateFileName), "application.rot");
}

TEST_F(LogConfigTest, LogServerElement) {
    writeLoggerXml(
        "<Diagnostic><admin><LogServer enable=\"true\" type=\"TCP\">"
        "<HostPort>127.0.0.1:9</HostPort><ServerID>srv</ServerID>"
        "<DisplayFieldsHeader>-1</DisplayFieldsHeader></LogServer></admin></Diagnostic>");
    logger.configureDiagnostic(XoString(u"admin"), confFolder());
    MavLogConfigPtr log = diagnostic();
    ASSERT_TRUE(log->logServer);
    EXPECT_EQ(log->logServer->getKind(), MavLogConstants::kServerStream);
    EXPECT_EQ(std::string(log->logServer->getHost().c_str()), "127.0.0.1");
    EXPECT_EQ(log->logServer->getPort(), 9);
    EXPECT_EQ(std::string(log->logServer->getServerId().c_str()), "srv");
    // A header interval of -1 is refused in favour of the default, 100.
    EXPECT_EQ(log->headerInterval, 100);

    writeLoggerXml("<Diagnostic><admin><LogServer enable=\"true\"/></admin></Diagnostic>");
    logger.configureDiagnostic(XoString(u"admin"), confFolder());
    // The log is not looked up again: configuring an existing log changes the same object. Type,
    // host and port left out of the new element return to their defaults and do not keep the
    // earlier TCP values.
    EXPECT_EQ(log->logServer->getKind(), MavLogConstants::kServerDatagram);
    EXPECT_EQ(std::string(log->logServer->getHost().c_str()), "localhost");
    EXPECT_EQ(log->logServer->getPort(), 1935);

    // A disabled element leaves the log server in place.
    MavLogServer* kept = log->logServer.get();
    writeLoggerXml("<Diagnostic><admin><LogServer enable=\"no\"/></admin></Diagnostic>");
    logger.configureDiagnostic(XoString(u"admin"), confFolder());
    EXPECT_EQ(log->logServer.get(), kept);
}

} // namespace
