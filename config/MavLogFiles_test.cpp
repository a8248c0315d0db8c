/*
 * Exercises how a log config turns a file name pattern into files: parsing the pattern, building
 * names, rotating by size or schedule, and keeping a small state file beside the logs. The naming
 * tests use a bare MavLogConfig. The rotation tests configure a MavLogger from XML, queue lines
 * and flush them, then read the log folder back. Time comes from a fake clock that is set before
 * the logger is made; moving fakeNow later is what makes a scheduled rotation due.
 */
#include "config/MavLogConfig.h"
#include "config/MavLogTestSupport_test.h"
#include "config/MavLogger.h"

#include <gtest/gtest.h>

using namespace logtest;

namespace {

using Tokens = std::vector<std::pair<int32_t, std::string>>;

// Token kind 0 is fixed text, 1 the year, 2 the month, 3 the day and 4 the sequence number.
Tokens tokensOf(const MavLogConfig& log) {
    Tokens out;
    for (const auto& [kind, text] : log.tokens)
        out.emplace_back(kind, narrow(text));
    return out;
}

TEST(LogFileNames, PatternsParseIntoTokens) {
    struct Case {
        std::string pattern;
        Tokens tokens;
        std::string placeholder;
    };
    // A sequence token is in each result, even without N in the pattern: [yyyymmdd] still ends in
    // %02d, and a name without brackets gets the number in front. The placeholder has one dash for
    // each N and is empty when there is none.
    const Case cases[] = {
        {"access.[YYYYMMDDNN].log",
         {{0, "access."}, {1, "%04d"}, {2, "%02d"}, {3, "%02d"}, {4, "%02d"}, {0, ".log"}},
         "--"},
        {"admin.[NN].log", {{0, "admin."}, {4, "%02d"}, {0, ".log"}}, "--"},
        {"access.[yyyymmdd].log",
         {{0, "access."}, {1, "%04d"}, {2, "%02d"}, {3, "%02d"}, {4, "%02d"}, {0, ".log"}},
         ""},
        {"server.log", {{4, "%02d"}, {0, "server.log"}}, ""},
        {"x.[NNN].log", {{0, "x."}, {4, "%03d"}, {0, ".log"}}, "---"},
    };
    for (const Case& c : cases) {
        MavLogConfig log;
        log.pattern = wide(c.pattern);
        EXPECT_TRUE(log.parseFileNamePattern()) << c.pattern;
        EXPECT_EQ(tokensOf(log), c.tokens) << c.pattern;
        EXPECT_EQ(narrow(log.placeholder), c.placeholder) << c.pattern;
    }
    // Refused are a year of two digits, a month of three, a character in the brackets other than
    // Y, M, D or N, and brackets in the wrong order.
    for (const char* refused :
         {"x.[YYMMDD].log", "x.[YYYYMMMDD].log", "x.[YYYY-MM].log", "x.]YYYY[.log"}) {
        MavLogConfig log;
        log.pattern = wide(refused);
        EXPECT_FALSE(log.parseFileNamePattern()) << refused;
    }
    MavLogConfig log;
    log.pattern = XoString(u"admin.[NN].log");
    ASSERT_TRUE(log.parseFileNamePattern());
    // A failed parse must leave the earlier tokens whole: 251 units are refused, yet the tokens
    // still describe admin.[NN].log although pattern already holds the new text.
    log.pattern = wide(std::string(251, 'a'));
    EXPECT_FALSE(log.parseFileNamePattern());
    EXPECT_EQ(tokensOf(log), (Tokens{{0, "admin."}, {4, "%02d"}, {0, ".log"}}));
}

TEST(LogFileNames, NamesForATimeAndSequence) {
    MavLogConfig log;
    ASSERT_TRUE(log.parseFileNamePattern());
    const double day = localTime(2009, 4, 24, 12, 0);
    XoString name;
    log.buildFileName(name, day, 3);
    EXPECT_EQ(narrow(name), "access.2009042403.log");
    log.buildFileName(name, day, -1);
    EXPECT_EQ(narrow(name), "access.20090424--.log");
    log.pattern = XoString(u"x.[NNN].log");
    ASSERT_TRUE(log.parseFileNamePattern());
    // %03d sets a least width, not a limit, so 1234 keeps all four digits.
    log.buildFileName(name, day, 1234);
    EXPECT_EQ(narrow(name), "x.1234.log");
}

class LogFilesTest : public LogTest {
protected:
    // The diagnostic log of a new logger (made on the clock in force), configured from
    // the given Diagnostic section.
    MavLogConfigPtr configure(const std::string& section) {
        // Replaces the fixture's previous logger. The XML has to be written before
        // configureDiagnostic, whose settings come from it.
        logger = std::make_unique<MavLogger>();
        logger->setBaseFolder(baseFolder());
        writeLoggerXml("<Diagnostic>" + section + "</Diagnostic>");
        logger->configureDiagnostic(XoString(u"admin"), confFolder());
        return logger->getLog(XoString(u"_diagnostic"));
    }
    // formatDiagnostic only queues a line. The flush writes the whole batch, and a rotation that
    // is due happens before the batch goes out.
    void writeLines(MavLogConfig& log, int count, const std::string& text) {
        for (int i = 0; i < count; ++i)
            log.formatDiagnostic(wide(text + std::to_string(i)), 1, 258, 1173);
        log.flush(0, 0, -1);
    }
    std::string file(const char* name) { return readFile(logs() / name); }

    std::unique_ptr<MavLogger> logger;
};

TEST_F(LogFilesTest, SizeRotationKeepsTwoOlderFilesWithTheirHeaders) {
    useFakeClock(localTime(2026, 3, 10, 9, 0));
    MavLogConfigPtr log =
        configure("<Rotation><MaxSize>1</MaxSize><History>2</History></Rotation>");
    ASSERT_TRUE(log);
    const std::string filler(60, 'x');
    // A line is over 100 bytes, so 20 of them pass the 1 KB limit. Each round after the first
    // finds a file that is too big and rotates it: four rounds make three rotations, which leaves
    // round 3 in 00, round 2 in 01 and round 1 in 02.
    for (int round = 0; round < 4; ++round)
        writeLines(*log, 20, "round" + std::to_string(round) + filler);

    EXPECT_TRUE(fs::exists(logs() / "admin.00.log"));
    EXPECT_TRUE(fs::exists(logs() / "admin.01.log"));
    EXPECT_TRUE(fs::exists(logs() / "admin.02.log"));
    EXPECT_FALSE(fs::exists(logs() / "admin.03.log"));

    const std::string newest = file("admin.00.log");
    const std::vector<std::string> lines = splitLines(newest, "\r\n");
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "#Version: 1.0");
    EXPECT_EQ(lines[1], "#Start-Date: 2026-03-10 09:00:00");
    EXPECT_EQ(lines[2], "#Software: Oradel Vantor Media Server 3.5.2 r654");
    EXPECT_EQ(lines[3], "#Date: 2026-03-10");
    EXPECT_EQ(lines[4], "#Fields: date\ttime\tx-pid\tx-status\tx-ctx\tx-comment");
    EXPECT_NE(newest.find("round3"), std::string::npos);
    // Byte-exact terminators: no CR CR LF anywhere.
    EXPECT_EQ(newest.find("\r\r"), std::string::npos);
    EXPECT_EQ(newest.substr(newest.size() - 2), "\r\n");

    // The oldest kept file holds round 1, round 0 went with the last rotation.
    const std::string oldest = file("admin.02.log");
    EXPECT_NE(oldest.find("round1"), std::string::npos);
    EXPECT_EQ(oldest.find("round0"), std::string::npos);
    EXPECT_EQ(oldest.rfind("#End-Date: 2026-03-10 09:00:00\r\n"),
              oldest.size() - std::string("#End-Date: 2026-03-10 09:00:00\r\n").size());
    EXPECT_EQ(file("admin.01.log").rfind("#Version: 1.0\r\n", 0), 0u);

    const std::vector<std::string> state = splitLines(file("admin.rot"), "\n");
    ASSERT_EQ(state.size(), 5u);
    EXPECT_EQ(state[1], "admin.[NN].log");
    EXPECT_EQ(state[2], "admin.00.log");
    EXPECT_EQ(state[3], "admin.--.log");
    EXPECT_EQ(state[4], "0");
    // Daily at midnight: the next rotation is the next local midnight.
    EXPECT_DOUBLE_EQ(std::atof(state[0].c_str()), localTime(2026, 3, 11, 0, 0));
}

TEST_F(LogFilesTest, RenameOffCountsSequenceNumbersUp) {
    useFakeClock(localTime(2026, 3, 10, 9, 0));
    MavLogConfigPtr log = configure(
        "<Rotation><MaxSize>1</MaxSize><History>2</History><Rename>false</Rename></Rotation>");
    // Without renaming, each rotation moves on to the next number and older files keep theirs:
    // three rotations reach 03, and a history of 2 leaves 01 and 02 but removes 00.
    for (int round = 0; round < 4; ++round)
        writeLines(*log, 20, std::string(60, 'y'));
    EXPECT_FALSE(fs::exists(logs() / "admin.00.log"));
    EXPECT_TRUE(fs::exists(logs() / "admin.01.log"));
    EXPECT_TRUE(fs::exists(logs() / "admin.02.log"));
    EXPECT_TRUE(fs::exists(logs() / "admin.03.log"));
    EXPECT_EQ(log->sequence, 3u);
}

TEST_F(LogFilesTest, RotationByDurationDailyTimeAndCron) {
    struct Case {
        std::string schedule;
        double start;
        double before; // no rotation yet
        double after;  // rotation due
        double next;   // the next rotation time after it
    };
    const double base = localTime(2026, 3, 10, 9, 0);
    // Duration counts minutes: 2 is due 120 seconds after the start, so 110 is too early and 121
    // late enough. The cron line means minute 15 of each hour, hence 09:15 and then 10:15.
    const Case cases[] = {
        {"<Schedule type=\"Duration\">2</Schedule>", base, base + 110, base + 121, base + 241},
        {"<Schedule type=\"Daily\">10:30</Schedule>", base, localTime(2026, 3, 10, 10, 29),
         localTime(2026, 3, 10, 10, 31), localTime(2026, 3, 11, 10, 30)},
        {"<Schedule type=\"Cron\">15 * * * *</Schedule>", base, localTime(2026, 3, 10, 9, 14),
         localTime(2026, 3, 10, 9, 16), localTime(2026, 3, 10, 10, 15)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.schedule);
        // Files of the previous case would otherwise carry over, and an old admin.01.log would
        // fail the check that nothing has rotated yet.
        fs::remove_all(logs());
        useFakeClock(c.start);
        MavLogger fresh;
        fresh.setBaseFolder(baseFolder());
        writeLoggerXml("<Diagnostic><Rotation>" + c.schedule + "</Rotation></Diagnostic>");
        fresh.configureDiagnostic(XoString(u"admin"), confFolder());
        MavLogConfigPtr log = fresh.getLog(XoString(u"_diagnostic"));
        writeLines(*log, 1, "first");
        fakeNow = c.before;
        writeLines(*log, 1, "second");
        EXPECT_FALSE(fs::exists(logs() / "admin.01.log"));
        fakeNow = c.after;
        writeLines(*log, 1, "third");
        EXPECT_TRUE(fs::exists(logs() / "admin.01.log"));
        EXPECT_NE(file("admin.01.log").find("second"), std::string::npos);
        EXPECT_NE(file("admin.00.log").find("third"), std::string::npos);
        const std::vector<std::string> state = splitLines(file("admin.rot"), "\n");
        ASSERT_EQ(state.size(), 5u);
        // The seconds of the moment the template was made stay in a daily schedule.
        EXPECT_NEAR(std::atof(state[0].c_str()), c.next, 1.0);
    }
}

TEST_F(LogFilesTest, FileAtTheSizeLimitIsRotatedOneByteLessIsNot) {
    useFakeClock(localTime(2026, 3, 10, 9, 0));
    MavLogConfigPtr log = configure("<Rotation><MaxSize>2</MaxSize></Rotation>");
    writeLines(*log, 1, "start");
    const fs::path current = logs() / "admin.00.log";
    // 2 KB is 2048 bytes. The short file is stretched to 2047, so the next line still joins it.
    fs::resize_file(current, 2 * 1024 - 1);
    writeLines(*log, 1, "below");
    EXPECT_FALSE(fs::exists(logs() / "admin.01.log"));
    // The last write took the file past the limit; cutting it back to exactly 2048 shows that
    // reaching the limit is enough.
    fs::resize_file(current, 2 * 1024);
    writeLines(*log, 1, "at");
    EXPECT_TRUE(fs::exists(logs() / "admin.01.log"));
}

TEST_F(LogFilesTest, StateFileNamesThatLeaveTheFolderAreRefused) {
    useFakeClock(localTime(2026, 3, 10, 9, 0));
    MavLogConfigPtr log = configure("");
    // The state file takes effect with the first write, not in configure, so it can be planted
    // here. Nothing has been written yet, so the folder may not exist.
    fs::create_directories(logs());
    writeFile(dir / "bin" / "outside.log", "keep\n");
    // A state file naming a file outside the log folder, with another day so that the
    // named file would receive the end-date line.
    writeFile(logs() / "admin.rot", "0.000000\nadmin.[NN].log\n../outside.log\n../x--.log\n4\n");
    writeLines(*log, 1, "line");
    EXPECT_EQ(readFile(dir / "bin" / "outside.log"), "keep\n");
    EXPECT_TRUE(fs::exists(logs() / "admin.00.log"));
    EXPECT_NE(file("admin.rot").find("\nadmin.00.log\n"), std::string::npos);
}

TEST_F(LogFilesTest, EmptyExistingFileGetsTheHeaderAndTheEmptyThirdLineShiftsTheState) {
    useFakeClock(localTime(2026, 3, 10, 9, 0));
    MavLogConfigPtr log = configure("");
    fs::create_directories(logs());
    // Empty lines are skipped: the date name takes the current-file position.
    writeFile(logs() / "admin.rot", "9999999999.0\nadmin.[NN].log\n\nadmin.--.log\n");
    writeFile(logs() / "admin.00.log", "");
    log->sequence = 0;
    writeLines(*log, 1, "line");
    // The shifted name lands in currentFile only: the line itself still goes to admin.00.log,
    // which counts as new because it is empty.
    EXPECT_EQ(narrow(log->currentFile), "admin.--.log");
    EXPECT_EQ(file("admin.00.log").rfind("#Version: 1.0\r\n#Start-Date: ", 0), 0u);
}

} // namespace
