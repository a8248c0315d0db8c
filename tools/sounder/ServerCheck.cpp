/*
 * Parses the command line, starts the first test and then polls about once a second until a result
 * is set or the tests fall silent for too long. In the all-applications mode the run loop starts a
 * first batch from pendingApps, and each test that ends is counted by appEnded, with
 * finishWhenDone closing the run once nothing is pending or running. Callbacks and the run loop
 * share the lists, counts and log file under one lock, while atomic flags decide races such as a
 * test ending just as it times out. setResult is the common end: its first call fixes the code,
 * writes the last log line and stops the loop.
 */
#include "tools/sounder/ServerCheck.h"

#include "tools/sounder/ClientTime.h"
#include "tools/sounder/engine/MavNetConnection.h"

#include <boost/program_options.hpp>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace po = boost::program_options;

namespace sounder {

namespace {

constexpr const char* kSuccess = "Program complete successful";
constexpr const char* kInvalidArguments = "Invalid command line arguments";

void sleepMs(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Refuses a command line that cannot run: the reason on the console, -1.
void refuse(const char* reason) {
    std::cerr << "sounder: " << reason << "\n";
}

// Call this only after map.count(name) has shown the option is present, and only for options
// declared as string lists. A repeated option yields its first value.
std::string first(const po::variables_map& map, const char* name) {
    return map[name].as<std::vector<std::string>>().front();
}

// The option's own values, then the positional words that follow it on the command line up
// to the next named option.
void collectOptionTokens(const po::parsed_options& parsed, const po::variables_map& map,
                         const char* option, std::vector<std::string>& list) {
    if (map.count(option)) list = map[option].as<std::vector<std::string>>();
    bool inside = false;
    for (const po::option& o : parsed.options) {
        // Named options carry a negative position_key and free words a key of 0 or more. For
        // "--play clip 5 10" the parser gives play the value "clip", and the loop then adds "5"
        // and "10".
        if (o.position_key < 0 && !o.string_key.empty()) {
            if (inside) break;
            inside = o.string_key == option;
            continue;
        }
        if (inside && !o.value.empty()) list.push_back(o.value.front());
    }
}

} // namespace

double (*ServerCheck::clock)() = &nowSeconds;
INetConnection* (*ServerCheck::connectionFactory)(INetConnectionSink*) = &createNetConnection;
void (*ServerCheck::connectionRelease)(INetConnection*) = &releaseNetConnection;
void (*ServerCheck::sleeper)(uint32_t) = &sleepMs;

// startTime is set before any option is read, so elapsed times count from construction. The first
// test starts here, not in run, so callbacks may arrive before the loop begins.
ServerCheck::ServerCheck(int argc, const char* const* argv) : startTime(nowSeconds()) {
    running = true;
    publishRequested = false;
    filePublishing = false;
    options = parseOptions(argc, argv);
    if (options == 0) {
        if (exitAtOnce) return;
        // Parsing has left the mode at Publish, because --allapps requires --publish; it is
        // replaced here before the administration connection opens.
        if (allApps) {
            adminQueryPending = true;
            mode = CheckMode::AllApps;
        }
        if (mode == CheckMode::AllApps)
            startAdminTest();
        else
            startTest();
        return;
    }
    // setResult clears logFile when it closes the log, so the file is not closed a second time
    // here.
    ClientLockGuard hold(lock);
    if (logFile) {
        std::fclose(logFile);
        logFile = nullptr;
    }
}

int ServerCheck::parseOptions(int argc, const char* const* argv) {
    po::options_description description("Allowed options", 80);
    using Texts = std::vector<std::string>;
    // clang-format off
    description.add_options()
        ("help,h", "produce help message")
        ("version,v", "print version string")
        ("auser", po::value<Texts>(), "admin server user name")
        ("apswd", po::value<Texts>(), "admin server password")
        ("ahostport", po::value<Texts>(), "admin server port number")
        ("allapps", "all applications")
        ("app", po::value<Texts>(), "application name")
        ("host", po::value<Texts>(), "hostname")
        ("logfile", po::value<Texts>(), "output response to file")
        ("parallel", po::value<int>(), "play multiple applications at the same time")
        ("play", po::value<Texts>(), "<file name> [start [duration]]")
        ("port", po::value<Texts>(), "host port number is optional")
        ("publish", po::value<Texts>(), "<name> <duration> [record|append]")
        ("pubfile", po::value<Texts>(), "file name to be published")
        ("query", po::value<Texts>(), "append the connection string")
        ("stagger", po::value<int>(), "wait number of seconds before the next test")
        ("timeout", po::value<int>()->default_value(15), "seconds");
    // clang-format on
    po::variables_map map;
    // Kept beyond the try block because --play and --publish later read their free words from it;
    // the variables map does not hold those.
    std::unique_ptr<po::parsed_options> parsed;
    try {
        parsed = std::make_unique<po::parsed_options>(
            po::command_line_parser(argc, argv).options(description).run());
        po::store(*parsed, map);
        po::notify(map);
    } catch (const std::exception&) {
        // The log is not open yet at this point, so the result is stored directly and no result
        // line is written.
        running = false;
        result = -1;
        return -1;
    }

    // Help is handled before the log file is opened, so --help together with --logfile neither
    // creates nor truncates a file.
    if (map.count("help")) {
        std::cout << "Usage: sounder [options]\n" << description;
        std::cout.flush();
        exitAtOnce = true;
        running = false;
        return 0;
    }
    if (map.count("logfile")) {
        logFileName = first(map, "logfile");
        FILE* f = std::fopen(logFileName.c_str(), "w+");
        if (!f) {
            setResult(-1, kInvalidArguments);
            return -1;
        }
        {
            ClientLockGuard hold(lock);
            logFile = f;
        }
        // Must follow the assignment of logFile: logRaw and logLine silently drop their text while
        // it is null.
        writeLogHeader();
    }
    const bool version = map.count("version") > 0;
    if (version) {
        std::cout << "\n"
                  << "Sounder"
                  << " " << kVersionText << " - "
                  << "Utility to diagnose and check the server status."
                  << "\n";
        std::cout << "Checks a media server over RTMP: connect, play, publish and record."
                  << "\n";
        std::cout << "Result codes -1 to -6 leave the process as exit codes 255 to 250."
                  << "\n\n";
        std::cout.flush();
    }
    // --version alone ends with 0, but together with --host the text is printed and the checks go
    // on.
    if (!map.count("host")) {
        if (version) {
            exitAtOnce = true;
            running = false;
            return 0;
        }
        setResult(-1, kInvalidArguments);
        return -1;
    }
    host = first(map, "host");
    if (map.count("allapps")) allApps = true;
    if (map.count("app")) app = first(map, "app");
    if (map.count("auser")) adminUser = first(map, "auser");
    if (map.count("apswd")) adminPassword = first(map, "apswd");
    if (map.count("ahostport")) adminPort = first(map, "ahostport");
    // Each string takes its marker and a 16-bit length besides its bytes.
    if (adminUser.size() + adminPassword.size() + 6 > kArgumentBuffer) {
        std::cerr << "sounder: the admin user name and password together must not exceed "
                  << kArgumentBuffer - 6 << " bytes\n";
        running = false;
        setResult(-1, kInvalidArguments);
        return -1;
    }
    if (map.count("parallel")) {
        parallel = map["parallel"].as<int>();
        if (parallel < 0) {
            running = false;
            setResult(-1, kInvalidArguments);
            return -1;
        }
    }
    if (map.count("play")) {
        std::vector<std::string> words;
        collectOptionTokens(*parsed, map, "play", words);
        if (words.empty()) {
            setResult(-1, kInvalidArguments);
            return -1;
        }
        playName = words[0];
        // Times are given in seconds and kept in milliseconds, so "clip 5 10" becomes a start of
        // 5000 and a duration of 10000. The words any, live and all become negative values that
        // mark special cases; an omitted word keeps the field's default.
        if (words.size() > 1) {
            if (words[1] == "any")
                playStart = -2000;
            else if (words[1] == "live")
                playStart = -1000;
            else
                playStart = static_cast<int32_t>(std::atol(words[1].c_str()) * 1000);
        }
        if (words.size() > 2)
            playDuration = words[2] == "all"
                               ? -1000
                               : static_cast<int32_t>(std::atol(words[2].c_str()) * 1000);
        mode = CheckMode::Play;
    }
    if (map.count("port")) port = first(map, "port");
    if (map.count("publish")) {
        std::vector<std::string> words;
        collectOptionTokens(*parsed, map, "publish", words);
        if (!words.empty()) publishName = words[0];
        if (words.size() > 1)
            publishDuration = words[1] == "all"
                                  ? -1000
                                  : static_cast<int32_t>(std::atol(words[1].c_str()) * 1000);
        if (words.size() > 2) publishType = words[2];
        // Set after the --play block, so a command line with both options runs the publish test.
        mode = CheckMode::Publish;
        publishThread.start(&ServerCheck::publishThreadRoutine, this, 0);
    }
    if (map.count("pubfile")) pubFile = first(map, "pubfile");
    if (map.count("query")) query = first(map, "query");
    if (map.count("stagger")) {
        const int seconds = map["stagger"].as<int>();
        // 2147483 seconds make 2147483000 ms, which still fits int32_t, while one second more
        // would overflow. A negative value passes and means no pause, since run sleeps only for a
        // positive stagger.
        if (seconds > kMaxStaggerSeconds || seconds < -kMaxStaggerSeconds) {
            refuse("--stagger takes at most 2147483 seconds");
            running = false;
            setResult(-1, kInvalidArguments);
            return -1;
        }
        staggerMs = seconds * 1000;
    }
    // The option has a default value, so this runs even when it is not given, and 15000 ms
    // replaces the field's initial 10000.
    if (map.count("timeout")) timeoutMs = static_cast<uint32_t>(map["timeout"].as<int>()) * 1000;
    // Every application is given the publish test, whose media the publishing thread sends.
    if (allApps && !map.count("publish")) {
        refuse("--allapps needs --publish (the stream name that each application records)");
        running = false;
        setResult(-1, kInvalidArguments);
        return -1;
    }
    return 0;
}

// Reads nowSeconds directly, not the replaceable clock, so fixing the log's time does not freeze
// the timeout. Going through int64_t lets the value wrap after about 49.7 days, and the unsigned
// difference taken in run stays right across the wrap.
uint32_t ServerCheck::elapsedMs() const {
    return static_cast<uint32_t>(static_cast<int64_t>((nowSeconds() - startTime) * 1000));
}

// Each pass sleeps first, so a result set by a callback ends the loop only after the current
// sleep, and a timeout is noticed up to about a second late.
void ServerCheck::run() {
    while (running) {
        sleeper(1000);
        // Silence counts only once timing is active, and not while a file is being published,
        // whose paced waits may be long.
        if (timingActive && elapsedMs() - lastActivityMs.load() > timeoutMs && !filePublishing) {
            bool testsLeft;
            {
                // The lock is held just for this look at the counts; the calls below take it
                // themselves and may open connections.
                ClientLockGuard hold(lock);
                testsLeft = !pendingApps.empty() || runningTests > 0;
            }
            if (mode == CheckMode::AllApps && appsPhase >= 1 && testsLeft) {
                // The silence is the whole run's: every running test is given up, and as
                // many further applications start (one at least).
                const int givenUp = giveUpRunningTests();
                bool started = false;
                // Two tests given up allow two new ones. With none given up, one is still tried,
                // so pending applications are not left waiting when nothing is running.
                for (int n = std::max(givenUp, 1); n > 0 && startNextApp(); --n)
                    started = true;
                if (!started) finishWhenDone();
            } else {
                setResult(-4, "Timeout");
                return;
            }
        }
        if (mode == CheckMode::AllApps && appsPhase == 1) {
            // Leaving phase 1 before the batch starts keeps the following passes from starting
            // another.
            appsPhase = 2;
            size_t count;
            {
                ClientLockGuard hold(lock);
                count = pendingApps.size();
            }
            // This return sets no result and writes no result line.
            if (count == 0) return;
            // The batch is limited by both values: parallel 3 with two applications starts two.
            // The list can also shrink meanwhile, because a test that ends may start the next one,
            // hence the check of startNextApp.
            for (int32_t n = std::min<int32_t>(parallel, static_cast<int32_t>(count)); n > 0; --n) {
                if (!startNextApp()) break;
                if (staggerMs > 0) sleeper(static_cast<uint32_t>(staggerMs));
            }
            // Every test of the batch may already have ended.
            finishWhenDone();
        }
    }
}

// Loops past applications whose connection cannot be made, recording each as a -3 failure, until
// one test starts or none may start. False therefore also means that the run is closing or already
// has its result.
bool ServerCheck::startNextApp() {
    for (;;) {
        std::string next;
        {
            ClientLockGuard hold(lock);
            if (closing || resultFixed || pendingApps.empty()) return false;
            // The shared app field may be overwritten by another thread once the lock is released,
            // so the test is started from the local copy.
            app = next = pendingApps.front();
            pendingApps.pop_front();
            // Counted under the same hold as the removal. Otherwise finishWhenDone could see an
            // empty list and no running test in between, and end the run too early.
            ++runningTests;
        }
        if (startTestOf(next)) return true;
        // No connection could be made for it.
        appEnded(next, -3, "Connection fail");
    }
}

void ServerCheck::nextApp() {
    if (!startNextApp()) finishWhenDone();
}

// May be called at any time and from several threads: it does nothing while work remains, and if
// two callers both find the run complete, setResult accepts only the first.
void ServerCheck::finishWhenDone() {
    int code;
    const char* text;
    {
        ClientLockGuard hold(lock);
        if (runningTests > 0 || !pendingApps.empty()) return;
        code = firstFailure;
        text = firstFailure ? firstFailureText : kSuccess;
    }
    setResult(code, text);
}

void ServerCheck::endAppTest(CheckConnection& record, int code, const char* text) {
    // Administration connections are not in runningTests and must not lower it. The exchange lets
    // just one caller end a test, be it a callback or the timeout.
    if (record.admin || record.ended.exchange(true)) return;
    appEnded(record.application, code, text);
}

// Expects the test to have been counted in runningTests and to be reported once. It only counts
// and logs; ending the run is left to finishWhenDone.
void ServerCheck::appEnded(const std::string& application, int code, const char* text) {
    {
        ClientLockGuard hold(lock);
        --runningTests;
        if (code != 0 && firstFailure == 0) {
            firstFailure = code;
            // The pointer is kept, not the text, so it must stay valid until the run's result is
            // logged.
            firstFailureText = text;
        }
    }
    const std::string event = "Application " + application;
    logEvent(event.c_str(), code == 0 ? "Passed" : text);
}

int ServerCheck::giveUpRunningTests() {
    // Records are gathered under the lock and ended after it is released. The pointers stay valid
    // because records live until the teardown.
    std::vector<CheckConnection*> silent;
    {
        ClientLockGuard hold(lock);
        for (auto& entry : connections) {
            CheckConnection& record = *entry.second;
            if (!record.admin && !record.application.empty() && !record.ended)
                silent.push_back(&record);
        }
    }
    int givenUp = 0;
    for (CheckConnection* record : silent) {
        // A callback may have ended this test since the list was built; it is then neither
        // reported again nor counted as given up.
        if (record->ended.exchange(true)) continue;
        appEnded(record->application, -4, "Timeout");
        ++givenUp;
    }
    return givenUp;
}

// Callable from any thread. The result is fixed even when no log is open, in which case the line
// is simply dropped.
void ServerCheck::setResult(int code, const char* text) {
    std::string date, time;
    getDateTime(date, time);
    std::string line = date;
    line.append(separator).append(time).append(separator).append(text);
    // The result line is the log's last: it is written and the log closed under one hold.
    ClientLockGuard hold(lock);
    if (resultFixed) return;
    resultFixed = true;
    result = code;
    // logLine takes the lock again while it is held here, so ClientLock has to allow re-entry by
    // the same thread.
    logLine(line, nullptr);
    running = false;
    if (logFile) {
        std::fclose(logFile);
        logFile = nullptr;
    }
}

std::vector<std::string> ServerCheck::pendingAppList() {
    ClientLockGuard hold(lock);
    return {pendingApps.begin(), pendingApps.end()};
}

// Response log.

void ServerCheck::getDateTime(std::string& date, std::string& time) {
    // The clock is read once for both strings, so a date and time taken around midnight belong
    // together.
    const double now = clock();
    date = formatTime(now, "%Y-%m-%d");
    time = formatTime(now, "%H:%M:%S");
}

void ServerCheck::logRaw(const std::string& text) {
    ClientLockGuard hold(lock);
    if (!logFile) return;
    std::fprintf(logFile, "%s \n", text.c_str());
    // Flushed after each line, so the file can be followed during the run and keeps its lines if
    // the process dies.
    std::fflush(logFile);
}

void ServerCheck::logLine(const std::string& firstColumn, const char* second) {
    ClientLockGuard hold(lock);
    if (!logFile) return;
    const char* column = second && *second ? second : "-";
    const size_t length = firstColumn.size();
    // Longer first columns get fewer tabs, to keep the second column roughly aligned. Date, time
    // and separators take 28 characters, so an 11-character event makes 39 and gets four tabs,
    // while 12 characters make 40 and get three.
    const char* groups = length < 40   ? " \t \t \t \t "
                         : length < 47 ? " \t \t \t "
                         : length < 55 ? " \t \t "
                                       : " \t ";
    std::fprintf(logFile, "%s%s%s\n", firstColumn.c_str(), groups, column);
    std::fflush(logFile);
}

void ServerCheck::logEvent(const char* event, const char* second) {
    std::string date, time;
    getDateTime(date, time);
    std::string line = date;
    line.append(separator).append(time).append(separator);
    if (event) line.append(event);
    logLine(line, second);
}

void ServerCheck::writeLogHeader() {
    std::string version = "#";
    version.append(kVersionText);
    logRaw(version);
    std::string date, time;
    getDateTime(date, time);
    std::string stamp = "#";
    stamp.append(date).append(" ").append(time);
    logRaw(stamp);
    std::string software = "#Software: ";
    software.append("Oradel Vantor Media Server Check").append(" ").append("1.0.0 r15 ");
    logRaw(software);
    std::string day = "#";
    day.append(date);
    logRaw(day);
    // Goes through logLine so that the heading is padded like the events: its 37 characters get
    // four tabs.
    logLine("#Fields: date    time        x-event ", "x-sname");
}

ServerCheck::~ServerCheck() {
    // No test starts from here on, and the publishing thread ends before the streams it
    // writes to go away.
    closing = true;
    running = false;
    // The thread works on this object, so a join that gives up after 2000 ms is repeated until the
    // thread has really ended.
    while (!publishThread.join(2000)) {
    }
    std::map<INetConnection*, std::unique_ptr<CheckConnection>> records;
    {
        ClientLockGuard hold(lock);
        // The records are moved out so that they can be released without holding the lock, which a
        // callback on an engine thread may be waiting for.
        records.swap(connections);
    }
    for (auto& entry : records)
        releaseCheckConnection(entry.second.get());
    // Closed after the connections are released, so events logged during their release can still
    // reach a log that is open.
    ClientLockGuard hold(lock);
    if (logFile) {
        std::fclose(logFile);
        logFile = nullptr;
    }
}

} // namespace sounder
