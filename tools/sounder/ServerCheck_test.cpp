/*
 * Checks the media server check's run object at three depths. The first tests call single steps
 * directly: option parsing, log layout, AMF0 reading and writing, and sending a clip or file into
 * a recording stream. One test then makes a whole run against a port where nothing listens, and
 * the last drives complete runs through a scripted engine that answers connections from its own
 * thread. The clock, sleeper, connection factory and release are static hooks of ServerCheck, so a
 * test that swaps one has to put it back or later tests inherit it. Log text can be compared byte
 * for byte because clock and time zone are pinned.
 */
#include "tools/sounder/ServerCheck.h"

#include "tools/sounder/CheckAmf0.h"
#include "tools/sounder/CheckClip.h"
#include "tools/sounder/ClientTime.h"
#include "tools/sounder/engine/ClosedPort_test.h"
#include "tools/sounder/engine/MavNetConnection.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

namespace sounder {

// Reaches the run object's fields and steps for the tests.
struct ServerCheckProbe {
    // The vector carries no closing null pointer, so the count alone tells the parser where the
    // words end. The strings are borrowed and have to stay alive during the call.
    static int parse(ServerCheck& c, std::vector<const char*> argv) {
        return c.parseOptions(static_cast<int>(argv.size()), argv.data());
    }
    static void setMode(ServerCheck& c, CheckMode m) { c.mode = m; }
    static CheckMode mode(ServerCheck& c) { return c.mode; }
    // Takes the place of run() where a test publishes a file directly: the flag is set to true
    // first. The loops that parse options or publish files put it back to false before their
    // object is destroyed.
    static void setRunning(ServerCheck& c, bool r) { c.running = r; }
    static void setPublishDuration(ServerCheck& c, int32_t d) { c.publishDuration = d; }
    static int32_t playStart(ServerCheck& c) { return c.playStart; }
    static int32_t playDuration(ServerCheck& c) { return c.playDuration; }
    static int32_t publishDuration(ServerCheck& c) { return c.publishDuration; }
    static std::string playName(ServerCheck& c) { return c.playName; }
    static std::string publishName(ServerCheck& c) { return c.publishName; }
    static std::string publishType(ServerCheck& c) { return c.publishType; }
    static uint32_t timeoutMs(ServerCheck& c) { return c.timeoutMs; }
    static void setTimeoutMs(ServerCheck& c, uint32_t ms) { c.timeoutMs = ms; }
    static int32_t staggerMs(ServerCheck& c) { return c.staggerMs; }
    static int32_t appsPhase(ServerCheck& c) { return c.appsPhase; }
};

namespace {

namespace fs = std::filesystem;

// 2009-01-02 03:04:05 UTC.
double fixedClock() {
    // The quarter second is there on purpose for the log: the expected lines still show 03:04:05,
    // so fractions must not reach the text.
    return 1230865445.25;
}

// Base fixture: pins time zone and clock and gives each test a directory of its own. Log tests
// write to response.log inside it, and the directory goes away with the test.
class ServerCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // The hook is static and shared by all run objects, so it is set before any is built;
        // TearDown puts nowSeconds back.
        ServerCheck::clock = &fixedClock;
        // Process id and test name together keep test programs running side by side, and tests
        // within one program, from sharing a log.
        dir = fs::temp_directory_path() /
              ("sounder_check_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        log = (dir / "response.log").string();
    }
    void TearDown() override {
        ServerCheck::clock = &nowSeconds;
        fs::remove_all(dir);
    }
    // Binary mode keeps the bytes as written, which the exact comparisons need. The callers
    // destroy the run object first, so it can no longer add to the log while it is read.
    std::string readLog() {
        std::ifstream in(log, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // A run object that parsed only --version (and a log): no test is started.
    std::unique_ptr<ServerCheck> idle(bool withLog = false) {
        // The path pointer from log.c_str() stays valid because the fixture outlives the object
        // built from it.
        std::vector<const char*> argv = {"sounder", "--version"};
        if (withLog) {
            argv.push_back("--logfile");
            argv.push_back(log.c_str());
        }
        ::testing::internal::CaptureStdout(); // the banner
        // The constructor itself parses the words and prints, so the capture has to begin before
        // it and end after it. Building the object outside the capture would put the banner into
        // the test output.
        auto check = std::make_unique<ServerCheck>(static_cast<int>(argv.size()), argv.data());
        EXPECT_NE(::testing::internal::GetCapturedStdout().find("Sounder Version 1.0.0 r15 "),
                  std::string::npos);
        return check;
    }
    fs::path dir;
    std::string log;
};

// Five lines, each starting with '#'. The run loop tests rely on that mark to tell header lines
// from event lines.
const char* const kHeader = "#Version 1.0.0 r15  \n"
                            "#2009-01-02 03:04:05 \n"
                            "#Software: Oradel Vantor Media Server Check 1.0.0 r15  \n"
                            "#2009-01-02 \n"
                            "#Fields: date    time        x-event  \t \t \t \t x-sname\n";

// The header and a result line, byte for byte: a run without --host ends with -1.
TEST_F(ServerCheckTest, LogHeaderAndResultLineAreExact) {
    const char* argv[] = {"sounder", "--logfile", log.c_str()};
    {
        // The inner scope ends the object, and with it all writing to the log, before readLog
        // opens the file.
        ServerCheck check(3, argv);
        EXPECT_EQ(check.getResult(), -1);
    }
    EXPECT_EQ(readLog(), std::string(kHeader) +
                             "2009-01-02     03:04:05     Invalid command line arguments \t -\n");
}

// The blank-and-tab groups before the second column follow the first column's length.
TEST_F(ServerCheckTest, EventLinesTakeGroupsByLength) {
    // The lengths lie on both sides of each step: 11 characters give four groups and 12 give
    // three, 18 three and 19 two, 26 two and 27 one. A null event counts as length 0 and still
    // gets its four groups, and a null or empty second column becomes "-".
    struct Case {
        const char* event;
        const char* second;
        const char* expected;
    } cases[] = {
        {"Connect", "rtmp://h:1935/live?a=1", "Connect \t \t \t \t rtmp://h:1935/live?a=1\n"},
        {"Success", "StreamCreated", "Success \t \t \t \t StreamCreated\n"},
        {"01234567890", "x", "01234567890 \t \t \t \t x\n"},
        {"Publish fail", nullptr, "Publish fail \t \t \t -\n"},
        {"Connection fail", "", "Connection fail \t \t \t -\n"},
        {"012345678901234567", "x", "012345678901234567 \t \t \t x\n"},
        {"NetStream.Play.Stop", "Stopped", "NetStream.Play.Stop \t \t Stopped\n"},
        {"NetStream.Publish.Start", "d", "NetStream.Publish.Start \t \t d\n"},
        {"01234567890123456789012345", "x", "01234567890123456789012345 \t \t x\n"},
        {"NetStream.Unpublish.Success", "d", "NetStream.Unpublish.Success \t d\n"},
        {"Program complete successful", nullptr, "Program complete successful \t -\n"},
        {nullptr, nullptr, " \t \t \t \t -\n"},
    };
    // All cases go through one object into one log, so the expected text grows line by line behind
    // a single header. That also shows the header is not repeated.
    std::string expected = kHeader;
    {
        auto check = idle(true);
        for (const Case& c : cases) {
            check->logEvent(c.event, c.second);
            expected += "2009-01-02     03:04:05     ";
            expected += c.expected;
        }
    }
    EXPECT_EQ(readLog(), expected);
}

TEST_F(ServerCheckTest, CommandLineWordsAndDefaults) {
    struct Case {
        std::vector<const char*> argv;
        CheckMode mode;
        const char* play;
        // Milliseconds, while the command line takes seconds: "10" "5" become 10000 and 5000.
        // Words map to negative values: "any" gives start -2000, "live" gives start -1000, and
        // "all" gives duration -1000. A start that is no number, such as "x7", ends as 0, and the
        // stray "9" after the port is not taken for a duration.
        int32_t start, duration;
        const char* publish;
        int32_t publishDuration;
        const char* type;
    } cases[] = {
        {{"--host", "h"}, CheckMode::Connect, "", 0, 1000, "check", -1000, "record"},
        {{"--host", "h", "--play", "clip", "10", "5"},
         CheckMode::Play,
         "clip",
         10000,
         5000,
         "check",
         -1000,
         "record"},
        {{"--host", "h", "--play", "clip", "any", "all"},
         CheckMode::Play,
         "clip",
         -2000,
         -1000,
         "check",
         -1000,
         "record"},
        {{"--host", "h", "--play", "clip", "live"},
         CheckMode::Play,
         "clip",
         -1000,
         1000,
         "check",
         -1000,
         "record"},
        {{"--host", "h", "--play", "clip", "x7", "--port", "1", "9"},
         CheckMode::Play,
         "clip",
         0,
         1000,
         "check",
         -1000,
         "record"},
        {{"--host", "h", "--publish", "s", "5", "append"},
         CheckMode::Publish,
         "",
         0,
         1000,
         "s",
         5000,
         "append"},
        {{"--host", "h", "--publish", "s", "all"},
         CheckMode::Publish,
         "",
         0,
         1000,
         "s",
         -1000,
         "record"},
        {{"--play", "a", "--publish", "b", "--host", "h"},
         CheckMode::Publish,
         "a",
         0,
         1000,
         "b",
         -1000,
         "record"},
    };
    for (const Case& c : cases) {
        // A fresh object for each case, since parsing writes into its fields and values left by an
        // earlier case would hide a wrong default. In the last case both tests are asked for: the
        // mode is Publish, yet the play name "a" is kept.
        auto check = idle();
        std::vector<const char*> argv = {"sounder"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        ASSERT_EQ(ServerCheckProbe::parse(*check, argv), 0) << c.argv.size();
        EXPECT_EQ(ServerCheckProbe::mode(*check), c.mode);
        EXPECT_EQ(ServerCheckProbe::playName(*check), c.play);
        EXPECT_EQ(ServerCheckProbe::playStart(*check), c.start);
        EXPECT_EQ(ServerCheckProbe::playDuration(*check), c.duration);
        EXPECT_EQ(ServerCheckProbe::publishName(*check), c.publish);
        EXPECT_EQ(ServerCheckProbe::publishDuration(*check), c.publishDuration);
        EXPECT_EQ(ServerCheckProbe::publishType(*check), c.type);
        EXPECT_EQ(ServerCheckProbe::timeoutMs(*check), 15000u);
        ServerCheckProbe::setRunning(*check, false);
    }
    auto check = idle();
    ASSERT_EQ(ServerCheckProbe::parse(
                  *check, {"sounder", "--host", "h", "--timeout", "0", "--stagger", "3"}),
              0);
    EXPECT_EQ(ServerCheckProbe::timeoutMs(*check), 0u);
    EXPECT_EQ(ServerCheckProbe::staggerMs(*check), 3000);
    // The largest whole seconds whose milliseconds fit a signed 32-bit field: 2147483 * 1000 =
    // 2147483000 stays under 2147483647, while 2147484 seconds would pass it. The error test below
    // takes that next value on both sides of zero.
    for (int seconds : {2147483, -2147483}) {
        auto bound = idle();
        // A named string, because the parser is given a pointer into it; it has to live until the
        // parse has returned.
        const std::string option = "--stagger=" + std::to_string(seconds);
        ASSERT_EQ(ServerCheckProbe::parse(*bound, {"sounder", "--host", "h", option.c_str()}), 0);
        EXPECT_EQ(ServerCheckProbe::staggerMs(*bound), seconds * 1000);
    }
}

TEST_F(ServerCheckTest, CommandLineErrorsEndWithMinusOne) {
    // A user name of 1020 characters is expected to be refused as a command line error, not
    // shortened.
    const std::string longName(1020, 'u');
    const std::vector<std::vector<const char*>> cases = {
        {"sounder", "--host"},
        {"sounder", "--nosuch", "--host", "h"},
        {"sounder", "--host", "h", "--parallel", "-1"},
        {"sounder", "--host", "h", "--parallel", "x"},
        {"sounder", "--app", "a"},
        {"sounder", "--host", "h", "--logfile", "/nonexistent/dir/f.log"},
        {"sounder", "--host", "h", "--auser", longName.c_str(), "--apswd", "pw"},
        // Seconds whose milliseconds do not fit the 32-bit field.
        {"sounder", "--host", "h", "--stagger", "2147484"},
        {"sounder", "--host", "h", "--stagger=-2147484"},
        // The all-applications test publishes: without a stream name nothing would be sent.
        {"sounder", "--host", "h", "--allapps", "--auser", "u", "--apswd", "p"},
    };
    for (const auto& argv : cases) {
        ::testing::internal::CaptureStderr();
        // The whole constructor runs here, not parseOptions alone, so the error has to come out
        // through getResult() as -1.
        ServerCheck check(static_cast<int>(argv.size()), argv.data());
        const std::string console = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(check.getResult(), -1) << argv[1] << " " << argv.size();
        EXPECT_FALSE(check.endsAtOnce());
        // In the cases with their own message, "--host h" fills words 1 and 2, so word 3 is the
        // option under test. Shorter command lines give an empty string and skip both message
        // checks.
        const std::string third = argv.size() > 3 ? argv[3] : "";
        // A prefix match, so that "--stagger" with a separate value and "--stagger=-2147484" in
        // one word are both covered.
        if (third.rfind("--stagger", 0) == 0) {
            EXPECT_NE(console.find("--stagger takes at most 2147483 seconds"), std::string::npos);
        }
        if (third == "--allapps") {
            EXPECT_NE(console.find("--allapps needs --publish"), std::string::npos) << console;
        }
    }
    // Help is the counterpart to the errors: endsAtOnce() is true and the result 0, whereas a bad
    // command line gives false and -1. The "(=15)" in the text is the same default that the parse
    // test sees as 15000 ms.
    const char* help[] = {"sounder", "--host", "h", "--help"};
    ::testing::internal::CaptureStdout();
    ServerCheck check(4, help);
    const std::string text = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(text.rfind("Usage: sounder [options]\nAllowed options", 0), 0u) << text;
    EXPECT_NE(text.find("--timeout arg (=15)"), std::string::npos) << text;
    EXPECT_TRUE(check.endsAtOnce());
    EXPECT_EQ(check.getResult(), 0);
}

// Encodes an AMF0 value tree written as bytes.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    // Taking ints lets numbers and character literals stand in one list without casts; each is
    // narrowed to a byte as it is copied.
    return {list.begin(), list.end()};
}

// A property name as AMF0 stores it: two length bytes, high byte first, then the text, with no
// type marker. "app3" becomes 0, 4, 'a', 'p', 'p', '3'. Only lengths up to 65535 fit.
void putName(std::vector<uint8_t>& b, const std::string& s) {
    b.push_back(uint8_t(s.size() >> 8));
    b.push_back(uint8_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

void putString(std::vector<uint8_t>& b, const std::string& s) {
    b.push_back(2);
    putName(b, s);
}

void putEnd(std::vector<uint8_t>& b) {
    // An object ends with an empty name, two zero length bytes, followed by the end marker 9.
    b.insert(b.end(), {0, 0, 9});
}

// Decides which parts of an answer count as application instances. Strings under digit names are
// taken, at any depth the samples use; "app3" under "x", the number under "3" and the second
// "app1/inst1" are dropped. The nested object under "more" still adds its "nested/one", so a name
// without digits bars a string but not the search below it.
TEST_F(ServerCheckTest, InstanceListFromTheFirstValue) {
    // An ECMA array with 0, 1 and x; a repeated value; a nested object under a non-digit name.
    std::vector<uint8_t> ecma = {8, 0, 0, 0, 3};
    putName(ecma, "0");
    putString(ecma, "app1/inst1");
    putName(ecma, "1");
    putString(ecma, "app2/inst2");
    putName(ecma, "x");
    putString(ecma, "app3");
    putName(ecma, "2");
    putString(ecma, "app1/inst1");
    putName(ecma, "3");
    // The count in the array's head says 3 while six entries follow. The expected list includes
    // the sixth, so the reader has to go on to the end marker and not stop at the count.
    ecma.insert(ecma.end(), {0, 0x40, 0, 0, 0, 0, 0, 0, 0}); // a number under a digit name
    putName(ecma, "more");
    ecma.push_back(3);
    putName(ecma, "7");
    putString(ecma, "nested/one");
    putEnd(ecma);
    putEnd(ecma);

    // The status object of the administration service's answer, its data nested.
    std::vector<uint8_t> status = {3};
    putName(status, "level");
    putString(status, "status");
    putName(status, "code");
    putString(status, "NetConnection.Call.Success");
    putName(status, "timestamp");
    // A date: marker 11, eight bytes of a double and two bytes of time zone. If the reader took a
    // wrong length here, it would lose its place and never reach "data".
    status.insert(status.end(), {11, 0x42, 0x7A, 0, 0, 0, 0, 0, 0, 0, 0});
    putName(status, "data");
    status.insert(status.end(), ecma.begin(), ecma.end());
    putEnd(status);

    // A null value ends the object and everything around it.
    std::vector<uint8_t> cut = {3};
    putName(cut, "0");
    putString(cut, "first");
    putName(cut, "n");
    // Marker 5 is null. "first" was read before it and stays; "never" comes after it and must not
    // appear.
    cut.push_back(5);
    putName(cut, "1");
    putString(cut, "never");
    putEnd(cut);

    // A strict array has no names, so its string cannot stand under a digit name and the list
    // stays empty. The phase still moves to 1, because an answer was decoded.
    std::vector<uint8_t> strict = {10, 0, 0, 0, 1};
    putString(strict, "a");

    struct Case {
        std::vector<uint8_t> answer;
        std::vector<std::string> apps;
        // 1 once a first value was decoded, even one without applications; 0 when nothing could be
        // decoded, as with an empty answer or a number cut after two of its eight bytes.
        int phase;
    } cases[] = {
        {ecma, {"app1/inst1", "app2/inst2", "nested/one"}, 1},
        {status, {"app1/inst1", "app2/inst2", "nested/one"}, 1},
        {cut, {"first"}, 1},
        {strict, {}, 1},
        {bytes({5}), {}, 1},
        {bytes({2, 0, 1, 'a'}), {}, 1},
        {bytes({0, 1, 2}), {}, 0}, // a number cut short: not decodable
        {bytes({}), {}, 0},
        {bytes({3, 0, 1}), {}, 1}, // an object cut short is still an object
    };
    for (const Case& c : cases) {
        auto check = idle();
        ServerCheckProbe::setMode(*check, CheckMode::AllApps);
        check->readFirstValue(c.answer.data(), c.answer.size());
        EXPECT_EQ(check->pendingAppList(), c.apps) << c.answer.size();
        EXPECT_EQ(ServerCheckProbe::appsPhase(*check), c.phase) << c.answer.size();
        // Later answers do not change the list.
        check->readFirstValue(ecma.data(), ecma.size());
        // Where the phase stayed at 0 no first value has been taken yet, so nothing is claimed
        // about the list after the second answer.
        if (c.phase == 1) {
            EXPECT_EQ(check->pendingAppList(), c.apps);
        }
        ServerCheckProbe::setMode(*check, CheckMode::Connect);
    }
}

TEST_F(ServerCheckTest, AmfReaderStaysInsideHostileInput) {
    // Deep nesting, huge counts and lengths past the end.
    std::vector<uint8_t> deep;
    // Each turn opens another object inside the one before, four bytes a level, 40000 bytes in all
    // and none of them closed. A reader that recursed for each level without a limit could run out
    // of stack.
    for (int i = 0; i < 10000; ++i) {
        deep.push_back(3);
        putName(deep, "0");
    }
    std::vector<std::vector<uint8_t>> inputs = {
        deep,
        bytes({10, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}),
        bytes({2, 0xFF, 0xFF, 'a'}),
        bytes({8, 0, 0}),
        bytes({11, 0, 0, 0}),
        bytes({17}),
        bytes({12, 0, 0, 0, 4}),
    };
    for (const auto& in : inputs) {
        // The reader moves cursor and remaining together. Whatever the input, their sum has to
        // stay the end of the buffer and remaining must not go below zero; otherwise the next read
        // would start outside the data.
        const uint8_t* cursor = in.data();
        ptrdiff_t remaining = static_cast<ptrdiff_t>(in.size());
        std::unique_ptr<Amf0Item> value;
        const int marker = readAmf0Value(cursor, remaining, value);
        EXPECT_GE(remaining, 0);
        EXPECT_EQ(cursor + remaining, in.data() + in.size());
        // Marker 17 is reported as 6, the AMF0 marker for undefined.
        if (in[0] == 17) {
            EXPECT_EQ(marker, 6);
        }
        // The length field says 65535 but one byte follows, so the text is cut to "a" and not read
        // past the end.
        if (in[0] == 2) { // the length lowered to what remains
            ASSERT_TRUE(value);
            EXPECT_EQ(value->text, "a");
        }
    }
}

// A short string takes three bytes beyond its text, so 13 characters fill the 16-byte buffer
// exactly and 14 would need 17 and return 0. The return value is the position after the string,
// not the number of bytes written.
TEST_F(ServerCheckTest, AmfWriterBoundsItsBuffer) {
    uint8_t buffer[16];
    EXPECT_EQ(writeAmf0String("abc", buffer, sizeof buffer, 0), 6u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 6), bytes({2, 0, 3, 'a', 'b', 'c'}));
    EXPECT_EQ(writeAmf0String(std::string(14, 'x'), buffer, sizeof buffer, 0), 0u);
    EXPECT_EQ(writeAmf0String(std::string(13, 'x'), buffer, sizeof buffer, 0), 16u);
    std::vector<uint8_t> big(70000);
    // 65536 characters no longer fit a two-byte length, so the long form is used: marker 12 and
    // four length bytes, here 0, 1, 0, 0. Starting at offset 1, the string ends at 1 + 5 + 65536,
    // the 65536 + 6 expected.
    EXPECT_EQ(writeAmf0String(std::string(65536, 'y'), big.data(), big.size(), 1), 65536u + 6);
    EXPECT_EQ(std::vector<uint8_t>(big.begin() + 1, big.begin() + 6), bytes({12, 0, 1, 0, 0}));
}

// Keeps what the run object answers to a server's call. The bytes are copied, so they can be
// compared after onServerCall has returned.
struct RecordedAnswer : IRetValue {
    void setResult(const uint8_t* b, size_t n) override { result.assign(b, b + n); }
    void setError(const char* level, const char* code, const char* description,
                  const char* details) override {
        // Joining the four parts lets one comparison check them all, and an empty last part shows
        // as a trailing bar. None of them may be null here, since each is turned into a string.
        error = std::string(level) + "|" + code + "|" + description + "|" + details;
    }
    std::vector<uint8_t> result;
    std::string error;
};

TEST_F(ServerCheckTest, ServerCallsAreAnswered) {
    auto check = idle();
    auto answer = [&](const char* name) {
        RecordedAnswer a;
        check->onServerCall(name, nullptr, 0, &a);
        return a;
    };
    // The expected answer as an AMF0 string: marker 2, length 19, then the 19 characters. The
    // lookup is by exact case, so "goodmorning" gets the error.
    std::vector<uint8_t> morning = {2, 0, 19};
    for (char c : std::string("Top of the morning!"))
        morning.push_back(uint8_t(c));
    EXPECT_EQ(answer("GoodMorning").result, morning);
    EXPECT_EQ(answer("GoodEvening").result.size(), 3u + 35);
    EXPECT_EQ(answer("GoodNight").result.size(), 3u + 19);
    EXPECT_EQ(answer("goodmorning").error, "HandleOnCommand|goodmorning|can't find|");
    EXPECT_EQ(answer("onBWDone").error, "HandleOnCommand|onBWDone|can't find|");
    check->onServerCall("GoodMorning", nullptr, 0, nullptr); // no answer expected
}

// A stream that says yes to every request and keeps the media tags it is given, for the tests that
// call the publishing steps without a connection.
struct RecordedStream : INetStream {
    bool closeStream() override { return true; }
    bool publish(const char*, const char*) override { return true; }
    bool unpublish() override { return true; }
    bool play(const char*, double, double, bool, bool) override { return true; }
    bool seek(double) override { return true; }
    bool pause(bool) override { return true; }
    bool receiveMessages(int, bool) override { return true; }
    bool setBufferTime(double) override { return true; }
    double getBufferTime() override { return 0; }
    double getTime() override { return 0; }
    bool send(const char*, const uint8_t*, size_t) override { return true; }
    // Copies the tag's bytes, so that they can be compared once the publisher has returned,
    // whatever it does with its own buffer.
    bool writeMedia(double timestamp, uint8_t type, const uint8_t* b, size_t n) override {
        tags.push_back({timestamp, type, std::vector<uint8_t>(b, b + n)});
        return true;
    }
    struct Tag {
        double timestamp;
        uint8_t type;
        std::vector<uint8_t> data;
    };
    std::vector<Tag> tags;
};

// An FLV file: header, then tags of the given timestamps and data sizes.
std::vector<uint8_t> flv(const std::vector<std::pair<uint32_t, uint32_t>>& tags) {
    // Nine header bytes and a four-byte zero in place of a previous tag size: the 13 bytes the
    // tests step over to reach the first tag.
    std::vector<uint8_t> b = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
    for (auto [timestamp, size] : tags) {
        // The eleven bytes of a tag header. The timestamp is split: its low 24 bits come first and
        // its top byte after them, so 86400000 (0x05265C00) is stored as 26 5C 00 05. A reader
        // that ignored the last byte would see large timestamps wrongly.
        b.insert(b.end(), {8, uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size),
                           uint8_t(timestamp >> 16), uint8_t(timestamp >> 8), uint8_t(timestamp),
                           uint8_t(timestamp >> 24), 0, 0, 0});
        for (uint32_t i = 0; i < size; ++i)
            b.push_back(uint8_t(i * 7 + timestamp));
        // The size repeated after each tag counts the 11 header bytes too, but not its own four.
        const uint32_t previous = size + 11;
        b.insert(b.end(), {uint8_t(previous >> 24), uint8_t(previous >> 16), uint8_t(previous >> 8),
                           uint8_t(previous)});
    }
    return b;
}

TEST_F(ServerCheckTest, ClipIsPublishedTagByTag) {
    auto check = idle();
    RecordedStream stream;
    EXPECT_TRUE(check->publishClip(checkClip, checkClipLength, &stream));
    ASSERT_GT(stream.tags.size(), 60u);
    EXPECT_EQ(stream.tags[0].type, 18); // onMetaData
    // Starts from the 13 bytes ahead of the first tag; each tag adds 11 bytes of header, its data
    // and 4 bytes of size. Reaching exactly checkClipLength shows that no tag was skipped and
    // nothing was left over.
    size_t sum = 13;
    for (const auto& t : stream.tags)
        sum += 11 + t.data.size() + 4;
    EXPECT_EQ(sum, checkClipLength); // every tag, the last one ending the clip

    // A truncated last tag and a big one that needs a larger buffer.
    std::vector<uint8_t> file = flv({{0, 10}, {40, 9000}, {80, 30}});
    // Five bytes remove the last tag's four-byte size and one byte of its data. The tag is then
    // incomplete and must not be sent, so two tags are left and the call still counts as a
    // success.
    file.resize(file.size() - 5);
    RecordedStream cut;
    EXPECT_TRUE(check->publishClip(file.data(), file.size(), &cut));
    ASSERT_EQ(cut.tags.size(), 2u);
    EXPECT_EQ(cut.tags[1].timestamp, 40);
    // Where the second tag's data begins: 13 bytes of header, 25 for the first tag (11 + 10 + 4)
    // and 11 for the second tag's own header, so byte 49.
    EXPECT_EQ(cut.tags[1].data, std::vector<uint8_t>(file.begin() + 13 + 25 + 11,
                                                     file.begin() + 13 + 25 + 11 + 9000));
    RecordedStream none;
    EXPECT_FALSE(check->publishClip(file.data(), 12, &none));
    EXPECT_TRUE(none.tags.empty());
}

// The tag that reaches the duration is still sent, then the publishing stops. With duration 1 the
// tag at 0 has not reached it, the one at 20 has and is the last. A duration of -1000 sets no end.
TEST_F(ServerCheckTest, FileIsPublishedUpToTheDuration) {
    std::vector<uint8_t> bytes = flv({{0, 5}, {20, 5}, {40, 5}});
    struct Case {
        int32_t duration;
        std::vector<double> timestamps;
    } cases[] = {
        {-1000, {0, 20, 40}},
        {40, {0, 20, 40}},
        {20, {0, 20}},
        {1, {0, 20}},
    };
    for (const Case& c : cases) {
        auto check = idle();
        ServerCheckProbe::setRunning(*check, true);
        ServerCheckProbe::setPublishDuration(*check, c.duration);
        // A FILE over the bytes in memory. publishFile leaves it open, and the test closes it.
        FILE* f = fmemopen(bytes.data(), bytes.size(), "rb");
        RecordedStream stream;
        EXPECT_TRUE(check->publishFile(f, &stream));
        std::fclose(f);
        std::vector<double> seen;
        for (const auto& t : stream.tags)
            seen.push_back(t.timestamp);
        EXPECT_EQ(seen, c.timestamps) << c.duration;
        EXPECT_EQ(check->getResult(), 0);
        ServerCheckProbe::setRunning(*check, false);
    }
    // A file shorter than its header sends nothing and sets no result.
    auto check = idle();
    FILE* f = fmemopen(bytes.data(), 12, "rb");
    RecordedStream stream;
    EXPECT_FALSE(check->publishFile(f, &stream));
    std::fclose(f);
    EXPECT_TRUE(stream.tags.empty());
    EXPECT_EQ(check->getResult(), 0);
}

// The file publisher's sleeps, counted instead of slept.
std::atomic<uint64_t> sleptMs{0};
// A plain function, because the sleeper hook is a function pointer and cannot carry a captured
// counter; hence the counter at namespace scope.
void countSleep(uint32_t ms) {
    sleptMs += ms;
}

// A file is paced by its timestamps and sent whole however long it is, but a tag that lies
// further than the timeout from the ones before it ends the publishing there: nothing more is
// sent, no result is set (the silence ends the run as a timeout), and no wait is longer.
TEST_F(ServerCheckTest, FilePublishingStopsAtATagThatCannotBePaced) {
    // The head of an MP4 file as ffmpeg writes it: its box headers read as a tag stamped
    // 0x69736f6d ms (about 20 days).
    const std::vector<uint8_t> mp4 = {
        0,   0,   0,   32,  'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0,   0,   2,   0, 'i',
        's', 'o', 'm', 'i', 's', 'o', '2', 'a', 'v', 'c', '1', 'm', 'p', '4', '1', 0, 0,
        0,   8,   'f', 'r', 'e', 'e', 0,   0,   0,   9,   'm', 'd', 'a', 't', 0};
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t timeoutMs;
        bool sent;
        std::vector<double> timestamps;
        // The sum of all sleeps asked for. The even gaps give 600 * 3 = 1800. The 60000 ms gap
        // adds nothing to the 20 already slept, and neither does the step back from 1800 to 500,
        // whose 1300 ms are more than the limit of 1000.
        uint64_t waited;
    } cases[] = {
        {"ordinary gaps, longer than the timeout together",
         flv({{0, 5}, {0, 5}, {600, 5}, {1200, 5}, {1800, 5}}),
         1000,
         true,
         {0, 0, 600, 1200, 1800},
         1800},
        {"a gap longer than the timeout",
         flv({{0, 5}, {20, 5}, {60020, 5}, {60040, 5}}),
         1000,
         false,
         {0, 20},
         20},
        {"a step back longer than the timeout",
         flv({{0, 5}, {900, 5}, {1800, 5}, {500, 5}}),
         1000,
         false,
         {0, 900, 1800},
         1800},
        {"an MP4 file", mp4, 15000, false, {}, 0},
    };
    // Restored after the loop. The loop uses EXPECT checks, which go on after a failure; an ASSERT
    // would leave the test early and the counting sleeper in place.
    void (*saved)(uint32_t) = ServerCheck::sleeper;
    ServerCheck::sleeper = &countSleep;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto check = idle();
        ServerCheckProbe::setRunning(*check, true);
        ServerCheckProbe::setTimeoutMs(*check, c.timeoutMs);
        sleptMs = 0;
        FILE* f = fmemopen(c.bytes.data(), c.bytes.size(), "rb");
        RecordedStream stream;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(check->publishFile(f, &stream), c.sent);
        const std::string console = ::testing::internal::GetCapturedStderr();
        std::fclose(f);
        std::vector<double> seen;
        for (const auto& t : stream.tags)
            seen.push_back(t.timestamp);
        EXPECT_EQ(seen, c.timestamps);
        EXPECT_EQ(sleptMs.load(), c.waited);
        EXPECT_EQ(check->getResult(), 0);
        // Compares two truths: the console explains the stop exactly when the file was not sent
        // whole.
        EXPECT_EQ(console.find("more than the timeout") != std::string::npos, !c.sent) << console;
        ServerCheckProbe::setRunning(*check, false);
    }
    ServerCheck::sleeper = saved;
}

// The administration connection fails: the run ends with -3 and says why on the console and
// in the log; the password reaches neither.
TEST_F(ServerCheckTest, FailedAdminConnectionEndsWithMinusThreeAndHidesThePassword) {
    sounder::test::ClosedPort closed;
    ASSERT_GT(closed.port, 0);
    const std::string port = std::to_string(closed.port);
    // Sixteen words, the count given to the constructor below. "--publish" is needed even though
    // no publishing is reached, since --allapps without it is refused with -1 before any
    // connection.
    const char* argv[] = {"sounder",     "--allapps",  "--host",    "127.0.0.1",
                          "--ahostport", port.c_str(), "--auser",   "u",
                          "--apswd",     "Zq9secret",  "--logfile", log.c_str(),
                          "--timeout",   "5",          "--publish", "check"};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    {
        ServerCheck check(16, argv);
        EXPECT_EQ(check.optionResult(), 0);
        check.run();
        EXPECT_EQ(check.getResult(), -3);
    }
    const std::string console =
        ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    const std::string text = readLog();
    EXPECT_EQ(text.find("Zq9secret"), std::string::npos) << text;
    EXPECT_EQ(console.find("Zq9secret"), std::string::npos) << console;
    EXPECT_NE(console.find("sounder: the administration service at 127.0.0.1:" + port +
                           " failed: NetConnection.Connect.Failed: Connection failed (host:" +
                           "127.0.0.1 port:" + port + ")"),
              std::string::npos)
        << console;
    // No "Connect" line for the administration connection; its failure is logged twice.
    EXPECT_EQ(text.find("Connect \t"), std::string::npos) << text;
    // The search is repeated from one character past the first hit, so that it can only succeed on
    // a second line.
    const std::string failed = "NetConnection.Connect.Failed \t Connection failed\n";
    const size_t first = text.find(failed);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find(failed, first + 1), std::string::npos) << text;
    const std::string last = "     Connection fail \t \t \t -\n";
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
}

// A read error in the middle of the file ends the test with -2 rather than starting over.
TEST_F(ServerCheckTest, ReadErrorEndsThePublishing) {
    struct Source {
        std::vector<uint8_t> data;
        size_t at = 0;
    } source{flv({{0, 5}, {10, 5}, {20, 5}})};
    // 13 bytes of file header, 20 for the first tag (11 + 5 + 4) and 6 of the second tag's 11
    // header bytes.
    source.data.resize(13 + 20 + 6); // the second tag's header is cut by an error
    cookie_io_functions_t io{};
    io.read = [](void* cookie, char* buffer, size_t size) -> ssize_t {
        auto* s = static_cast<Source*>(cookie);
        // A cookie read function returns 0 for the end of the file and -1 for an error. Returning
        // 0 here would look like a file that merely ends early, which is a different case for the
        // publisher.
        if (s->at >= s->data.size()) return -1;
        size_t n = std::min(size, s->data.size() - s->at);
        std::memcpy(buffer, s->data.data() + s->at, n);
        s->at += n;
        return static_cast<ssize_t>(n);
    };
    auto check = idle(true);
    ServerCheckProbe::setRunning(*check, true);
    // The other functions in io are null, so the stream cannot be rewound and closing it leaves
    // the source alone.
    FILE* f = fopencookie(&source, "rb", io);
    ASSERT_NE(f, nullptr);
    // Without a buffer, the publisher's reads reach the source as it makes them, so the error
    // falls inside the second tag's header. This has to come before the first read.
    std::setvbuf(f, nullptr, _IONBF, 0);
    RecordedStream stream;
    EXPECT_FALSE(check->publishFile(f, &stream));
    std::fclose(f);
    EXPECT_EQ(stream.tags.size(), 1u);
    EXPECT_EQ(check->getResult(), -2);
    check.reset();
    const std::string text = readLog();
    const std::string last = "     File could not be read \t \t -\n";
    EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
}

// What a scripted server does for one application (or for the administration service).
enum class Script {
    Passes,          // connect, publish, recording and play-back all answer
    ConnectFails,    // nothing listens
    Closes,          // connected, then closed (administration: before it answers)
    StreamMissing,   // the play-back finds no stream
    PublishRefused,  // the publish is refused
    Silent,          // connected, then nothing more
    NoRecordStop,    // takes the unpublish for a new publish; closing the stream ends it
    ClosesAfterward, // passes, then closes the connection
    Refuses,         // administration: the login is refused
};

// The names stand in the order of the enumerators and are picked by value. A new script needs its
// name at the same place, or the index points at the wrong name or past the end.
const char* nameOf(Script s) {
    static const char* const names[] = {"passes",         "connect-fails",    "closes",
                                        "stream-missing", "publish-refused",  "silent",
                                        "no-record-stop", "closes-afterward", "refuses"};
    return names[static_cast<int>(s)];
}

class ScriptedConnection;

// An engine in place of the real one: each connection answers as its application's script
// says, on a thread of its own as the engine's reader thread does.
class ScriptedEngine {
public:
    // Everything the worker touches has to exist before it starts, which holds because the thread
    // is the last member declared. The static pointer is set afterwards; the loop does not use it.
    ScriptedEngine(Script admin, std::vector<std::pair<std::string, Script>> apps)
        : admin(admin), apps(std::move(apps)), worker([this] { loop(); }) {
        current = this;
    }
    // The worker leaves only when the queue is empty, so events still waiting are run or dropped
    // first. The join comes before any member is destroyed, and the connections outlive every
    // event that points at them.
    ~ScriptedEngine() {
        {
            std::lock_guard<std::mutex> hold(mutex);
            stopping = true;
        }
        wake.notify_all();
        worker.join();
        current = nullptr;
    }

    static INetConnection* create(INetConnectionSink* sink);
    // No event reaches the connection's sinks once this returns.
    static void release(INetConnection* connection);

    // Can be called from any thread, including the worker while it runs an event, because the loop
    // gives up the mutex for that time.
    void post(ScriptedConnection* to, std::function<void()> event) {
        {
            std::lock_guard<std::mutex> hold(mutex);
            events.emplace_back(to, std::move(event));
        }
        wake.notify_all();
    }
    // "admin" stands for the administration service, so no application in a test may have that
    // name. An application that was not listed behaves as if nothing listened.
    Script scriptOf(const std::string& app) {
        if (app == "admin") return admin;
        for (const auto& a : apps)
            if (a.first == app) return a.second;
        return Script::ConnectFails;
    }
    // The answer to getActiveInstances: the applications under "0", "1", ...
    std::vector<uint8_t> instanceList() {
        // The count has one usable byte here, enough for up to 255 applications. The entries are
        // named by digits because the run object takes strings under such names.
        std::vector<uint8_t> b = {8, 0, 0, 0, static_cast<uint8_t>(apps.size())};
        for (size_t i = 0; i < apps.size(); ++i) {
            putName(b, std::to_string(i));
            putString(b, apps[i].first);
        }
        putEnd(b);
        return b;
    }

private:
    void loop();

    // The factory and release hooks are plain function pointers, so they find the engine through
    // this. One engine can be in use at a time.
    static ScriptedEngine* current;
    Script admin;
    std::vector<std::pair<std::string, Script>> apps;
    // Guards the event queue, busy, stopping, the list of connections and each connection's
    // released flag.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::pair<ScriptedConnection*, std::function<void()>>> events;
    // The connection whose event is running at the moment, or null; release waits on it.
    ScriptedConnection* busy = nullptr;
    bool stopping = false;
    // Connections are kept until the engine ends, even after their release, so pointers in queued
    // events do not go stale.
    std::vector<std::unique_ptr<ScriptedConnection>> connections;
    std::thread worker;
};

ScriptedEngine* ScriptedEngine::current = nullptr;

class ScriptedStream : public INetStream {
public:
    ScriptedStream(ScriptedConnection& connection, INetStreamSink* sink)
        : connection(connection), sink(sink) {}
    void status(const char* code, const char* level, const char* description);
    bool closeStream() override;
    bool publish(const char*, const char* type) override;
    bool unpublish() override;
    bool play(const char*, double, double, bool, bool) override;
    bool seek(double) override { return true; }
    bool pause(bool) override { return true; }
    bool receiveMessages(int, bool) override { return true; }
    bool setBufferTime(double) override { return true; }
    double getBufferTime() override { return 0; }
    double getTime() override { return 0; }
    bool send(const char*, const uint8_t*, size_t) override { return true; }
    bool writeMedia(double, uint8_t, const uint8_t*, size_t) override { return true; }

private:
    ScriptedConnection& connection;
    INetStreamSink* sink;
    // Set by publish when the type is "live". Neither that publish nor its unpublish then gets any
    // status event.
    bool live = false;
};

class ScriptedConnection : public INetConnection {
public:
    ScriptedConnection(ScriptedEngine& engine, INetConnectionSink* sink)
        : engine(engine), sink(sink) {}
    void status(const char* code, const char* level, const char* description,
                const char* details = nullptr) {
        // The event captures the bare pointers, not the text, and runs later on the worker. The
        // callers here pass string literals, which live long enough; a temporary string would not.
        engine.post(this, [=, this] { sink->onStatus(code, level, description, details); });
    }
    void closed() { status("NetConnection.Connect.Closed", "status", nullptr); }
    bool connect(const char* url, const uint8_t*, size_t) override {
        const std::string u = url;
        app = u.substr(u.rfind('/') + 1);
        script = engine.scriptOf(app);
        if (script == Script::ConnectFails) {
            // Failures too are delivered as events on the worker, while connect returns true at
            // once. The run object thus has to learn the outcome from its sink.
            status("NetConnection.Connect.Failed", "error", "Connection failed", "host:h port:1");
        } else if (script == Script::Refuses) {
            status("NetConnection.Connect.Rejected", "error",
                   "Administrator login failed: unknown user or wrong password.");
            closed();
        } else {
            status("NetConnection.Connect.Success", "status", "Connection succeeded.");
            // An application closes right behind its success. The administration connection waits
            // for the call, so that it closes after being asked and before the list is sent.
            if (script == Script::Closes && app != "admin") closed();
        }
        return true;
    }
    bool call(const char*, const uint8_t*, size_t, OnResultHandler* handler) override {
        if (script == Script::Closes) {
            closed();
            return true;
        }
        // The list is built now and moved into the event by value, so the bytes live as long as
        // the callback runs and no longer. Which method was called makes no difference.
        engine.post(this, [this, handler, list = engine.instanceList()] {
            handler->onResult(list.data(), list.size());
        });
        return true;
    }
    INetStream* createStream(INetStreamSink* to) override {
        // The connection owns the stream, and the caller gets a plain pointer. The created event
        // is queued before the return, so on another thread it can arrive before the caller has
        // stored that pointer.
        streams.push_back(std::make_unique<ScriptedStream>(*this, to));
        streams.back()->status("Success", "status", "StreamCreated");
        return streams.back().get();
    }
    bool close() override { return true; }
    bool setConnectProperty(const char*, const char*) override { return true; }
    bool getUri(char*, size_t& size) override {
        size = 0;
        return false;
    }
    void setAudioCodecs(int) override {}
    void setVideoCodecs(int) override {}
    bool isConnected() override { return true; }
    bool deleteStream(INetStream*) override { return true; }
    ISharedObject* getSharedObject(const char*, int, ISharedObjectSink*) override {
        return nullptr;
    }
    bool releaseSharedObject(ISharedObject*) override { return false; }
    bool reservedOperation(void*, void*, void*) override { return false; }

    ScriptedEngine& engine;
    INetConnectionSink* sink;
    std::string app;
    Script script = Script::Passes;
    bool released = false; // under the engine's mutex
    std::vector<std::unique_ptr<ScriptedStream>> streams;
};

void ScriptedStream::status(const char* code, const char* level, const char* description) {
    // Posted under the connection, not the stream, so releasing the connection also silences its
    // streams.
    connection.engine.post(&connection,
                           [=, this] { sink->onStatus(code, level, description, nullptr); });
}

bool ScriptedStream::publish(const char*, const char* type) {
    // Silent and live publishes return true with no event behind them; for a silent server that
    // leaves the run waiting until it times out.
    live = std::strcmp(type, "live") == 0;
    if (live || connection.script == Script::Silent) return true;
    if (connection.script == Script::PublishRefused)
        status("NetStream.Publish.BadName", "error", "Already publishing");
    else
        status("NetStream.Publish.Start", "status", "Start publishing");
    return true;
}

bool ScriptedStream::unpublish() {
    if (live) return true;
    if (connection.script == Script::NoRecordStop)
        status("NetStream.Publish.Start", "status", "Start publishing");
    else
        status("NetStream.Record.Stop", "status", "Recording stopped");
    return true;
}

bool ScriptedStream::closeStream() {
    // Only this script confirms the recording on closing. Its unpublish was answered with another
    // start, so the stop can come from nowhere else.
    if (connection.script == Script::NoRecordStop) {
        status("NetStream.Unpublish.Success", "status", "Stop publishing");
        status("NetStream.Record.Stop", "status", "Recording stopped");
    }
    return true;
}

bool ScriptedStream::play(const char*, double, double, bool, bool) {
    if (connection.script == Script::StreamMissing) {
        status("NetStream.Play.StreamNotFound", "error", "No such stream");
        return true;
    }
    status("NetStream.Play.Start", "status", "Start playing");
    status("NetStream.Play.Stop", "status", "Stop playing");
    // Queued behind start and stop, so the play-back has its result before the connection goes.
    if (connection.script == Script::ClosesAfterward) connection.closed();
    return true;
}

INetConnection* ScriptedEngine::create(INetConnectionSink* sink) {
    std::lock_guard<std::mutex> hold(current->mutex);
    current->connections.push_back(std::make_unique<ScriptedConnection>(*current, sink));
    return current->connections.back().get();
}

void ScriptedEngine::release(INetConnection* connection) {
    std::unique_lock<std::mutex> hold(current->mutex);
    auto* c = static_cast<ScriptedConnection*>(connection);
    c->released = true;
    // Once released is set, the loop drops this connection's queued events; the wait covers the
    // one event that may already be running. It must not be called from one of that connection's
    // own events, because the worker would then wait for itself.
    current->wake.wait(hold, [&] { return current->busy != c; });
}

void ScriptedEngine::loop() {
    std::unique_lock<std::mutex> hold(mutex);
    for (;;) {
        wake.wait(hold, [this] { return stopping || !events.empty(); });
        // Stopping takes effect only when the queue is empty; until then waiting events are still
        // handled in order.
        if (events.empty()) return;
        auto [to, event] = std::move(events.front());
        events.pop_front();
        if (to->released) continue;
        busy = to;
        // The event runs without the mutex, since the run object may connect, create streams or
        // post from inside it, and each of those takes the mutex again.
        hold.unlock();
        event();
        hold.lock();
        busy = nullptr;
        // Wakes a release that is waiting for this connection's event to end.
        wake.notify_all();
    }
}

// Sleeps of the run shortened twentyfold: a loop turn takes 50 ms.
void shortSleep(uint32_t ms) {
    // Whole division: anything under 20 ms becomes no sleep at all.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms / 20));
}

// Adds the scripted engine and the shortened sleep to the base fixture. The hooks are set for the
// whole test, but an engine has to exist before a run makes its first connection.
class RunLoopTest : public ServerCheckTest {
protected:
    void SetUp() override {
        ServerCheckTest::SetUp();
        ServerCheck::connectionFactory = &ScriptedEngine::create;
        ServerCheck::connectionRelease = &ScriptedEngine::release;
        ServerCheck::sleeper = &shortSleep;
    }
    void TearDown() override {
        ServerCheck::connectionFactory = &createNetConnection;
        ServerCheck::connectionRelease = &releaseNetConnection;
        ServerCheck::sleeper = saved;
        ServerCheckTest::TearDown();
    }
    // Read when the fixture is built, which is before SetUp replaces the hook.
    void (*saved)(uint32_t) = ServerCheck::sleeper;
};

// The lines of a log after their date and time.
std::vector<std::string> events(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    // The date and time take 28 characters: 10, 5 blanks, 8, 5 blanks. A shorter line without '#'
    // would make substr throw.
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') lines.push_back(line.substr(28));
    return lines;
}

// For each mix of what the servers do: the exit code, the log's last line (which always
// tells the same result) and one line per application with its outcome.
TEST_F(RunLoopTest, ResultOfEachMixOfOutcomes) {
    const std::string file = (dir / "s.flv").string();
    // Its third tag lies a day after the second.
    const std::string gapFile = (dir / "gap.flv").string();
    // Each output stream is a temporary and closes at the end of its statement, so both files are
    // complete on disk before the first run opens one.
    for (const auto& [name, media] :
         {std::pair{file, flv({{0, 5}, {20, 5}})},
          std::pair{gapFile, flv({{0, 5}, {20, 5}, {86400000, 5}, {86400020, 5}})}})
        std::ofstream(name, std::ios::binary)
            .write(reinterpret_cast<const char*>(media.data()),
                   static_cast<std::streamsize>(media.size()));
    using S = Script;
    const std::vector<const char*> allApps = {"--allapps", "--publish", "check", "--auser",
                                              "u",         "--apswd",   "p"};
    auto with = [&](std::vector<const char*> more) {
        std::vector<const char*> args = allApps;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const char* success = "Program complete successful \t -";
    const char* passed = "Passed";
    // One run: its extra options, the scripts for the administration service and the applications,
    // and what has to come out. Outcomes are given for the runs over all applications; a null
    // console text means the console is not checked.
    struct Row {
        std::vector<const char*> options;
        Script admin;
        std::vector<std::pair<std::string, Script>> apps;
        // With several applications each row expects the lowest code among them: -6 beside -3 ends
        // as -6, and 0, -4 and -5 together end as -5, whichever application came first.
        int result;
        const char* lastLine;
        std::vector<std::pair<std::string, const char*>> outcomes;
        const char* console;
    } rows[] = {
        // A close after the result changes nothing.
        {{"--app", "live"}, S::Passes, {{"live", S::Closes}}, 0, success, {}, nullptr},
        {{"--app", "vod", "--play", "clip"},
         S::Passes,
         {{"vod", S::ClosesAfterward}},
         0,
         success,
         {},
         nullptr},
        {{"--app", "vod", "--play", "clip"},
         S::Passes,
         {{"vod", S::StreamMissing}},
         -5,
         "Play fail \t \t \t \t -",
         {},
         nullptr},
        // The unpublish goes unconfirmed: the stream is closed and the recording played.
        {{"--app", "rec", "--publish", "s", "--pubfile", file.c_str()},
         S::Passes,
         {{"rec", S::NoRecordStop}},
         0,
         success,
         {},
         nullptr},
        // The publishing stops at a tag that cannot be paced: the run times out.
        {{"--app", "rec", "--publish", "s", "--pubfile", gapFile.c_str()},
         S::Passes,
         {{"rec", S::Passes}},
         -4,
         "Timeout \t \t \t \t -",
         {},
         "lies more than the timeout from the tags before it"},
        {allApps,
         S::Passes,
         {{"a", S::Passes}, {"b", S::Passes}},
         0,
         success,
         {{"a", passed}, {"b", passed}},
         nullptr},
        {allApps,
         S::Passes,
         {{"a", S::Passes}, {"b", S::StreamMissing}},
         -5,
         "Play fail \t \t \t \t -",
         {{"a", passed}, {"b", "Play fail"}},
         nullptr},
        {allApps,
         S::Passes,
         {{"a", S::PublishRefused}, {"b", S::ConnectFails}},
         -6,
         "Publish fail \t \t \t -",
         {{"a", "Publish fail"}, {"b", "Connection fail"}},
         nullptr},
        {allApps,
         S::Passes,
         {{"a", S::ConnectFails}, {"b", S::ConnectFails}},
         -3,
         "Connection fail \t \t \t -",
         {{"a", "Connection fail"}, {"b", "Connection fail"}},
         nullptr},
        {allApps,
         S::Passes,
         {{"a", S::Closes}, {"b", S::Passes}},
         -3,
         "Connection fail \t \t \t -",
         {{"a", "Connection fail"}, {"b", passed}},
         nullptr},
        {allApps,
         S::Passes,
         {{"a", S::Silent}, {"b", S::Passes}},
         -4,
         "Timeout \t \t \t \t -",
         {{"a", "Timeout"}, {"b", passed}},
         nullptr},
        {allApps,
         S::Passes,
         {{"a", S::NoRecordStop}, {"b", S::ClosesAfterward}},
         0,
         success,
         {{"a", passed}, {"b", passed}},
         nullptr},
        // Tests side by side: the run ends when the last one has ended.
        {with({"--parallel", "3"}),
         S::Passes,
         {{"a", S::Passes}, {"b", S::Passes}, {"c", S::Passes}},
         0,
         success,
         {{"a", passed}, {"b", passed}, {"c", passed}},
         nullptr},
        {with({"--parallel", "2"}),
         S::Passes,
         {{"a", S::Passes}, {"b", S::Silent}, {"c", S::StreamMissing}},
         -5,
         "Play fail \t \t \t \t -",
         {{"a", passed}, {"b", "Timeout"}, {"c", "Play fail"}},
         nullptr},
        // The administration service refuses, cannot be reached, or closes unanswered.
        {allApps,
         S::Refuses,
         {{"a", S::Passes}},
         -3,
         "Connection fail \t \t \t -",
         {},
         "failed: NetConnection.Connect.Rejected: Administrator login failed: unknown user or "
         "wrong password.\n"},
        {allApps,
         S::ConnectFails,
         {{"a", S::Passes}},
         -3,
         "Connection fail \t \t \t -",
         {},
         "failed: NetConnection.Connect.Failed: Connection failed (host:h port:1)\n"},
        {allApps,
         S::Closes,
         {{"a", S::Passes}},
         -3,
         "Connection fail \t \t \t -",
         {},
         "failed: NetConnection.Connect.Closed: the connection closed before the instance "
         "list came\n"},
    };
    for (const Row& row : rows) {
        std::vector<const char*> argv = {"sounder",   "--host",    "h", "--logfile",
                                         log.c_str(), "--stagger", "0"};
        argv.insert(argv.end(), row.options.begin(), row.options.end());
        std::string trace = std::string("admin ") + nameOf(row.admin);
        for (const char* o : row.options)
            trace.append(" ").append(o);
        for (const auto& a : row.apps)
            trace.append(" ").append(a.first).append("=").append(nameOf(a.second));
        SCOPED_TRACE(trace);
        ::testing::internal::CaptureStderr();
        {
            // The engine comes before the run object so that it is destroyed after it: connections
            // released while the run object goes still need the engine.
            ScriptedEngine engine(row.admin, row.apps);
            ServerCheck check(static_cast<int>(argv.size()), argv.data());
            EXPECT_EQ(check.optionResult(), 0);
            // Set after the constructor, which has parsed the options and filled in 15000, and
            // before run(). The rows with a silent server or an unpaced tag then end much sooner.
            ServerCheckProbe::setTimeoutMs(check, 1000);
            check.run();
            EXPECT_EQ(check.getResult(), row.result);
        }
        const std::string console = ::testing::internal::GetCapturedStderr();
        if (row.console) {
            EXPECT_NE(console.find(row.console), std::string::npos) << console;
        }
        const std::vector<std::string> lines = events(readLog());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), row.lastLine);
        size_t appLines = 0;
        // All rows write to the same log path, so this count comes out right only if each run
        // starts the log afresh.
        for (const std::string& line : lines)
            if (line.rfind("Application ", 0) == 0) ++appLines;
        EXPECT_EQ(appLines, row.outcomes.size());
        for (const auto& [name, outcome] : row.outcomes) {
            // The blank and tab after the name keep "a" from matching a longer name that begins
            // with it.
            const std::string first = "Application " + name + " \t";
            size_t found = 0;
            for (const std::string& line : lines)
                if (line.rfind(first, 0) == 0) {
                    ++found;
                    // The outcome is what follows the last tab group, however many groups the
                    // length of the name calls for.
                    EXPECT_EQ(line.substr(line.rfind(" \t ") + 3), outcome) << line;
                }
            EXPECT_EQ(found, 1u) << name;
        }
    }
}

} // namespace
} // namespace sounder
