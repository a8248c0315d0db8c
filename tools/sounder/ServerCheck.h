#pragma once
// The run object of the check tool: its options, the connection and stream tests, the
// administration query, the response log and the result code.
#include "tools/sounder/ClientLock.h"
#include "tools/sounder/ClientThread.h"
#include "tools/sounder/engine/NetInterfaces.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sounder {

enum class CheckMode : int { Connect = 1, Play = 2, Publish = 4, AllApps = 5 };

enum CheckState : uint8_t {
    Failed = 0,
    Connecting = 1,
    Ready = 2,
    Requested = 3,
    PlaybackRequested = 4,
    Playing = 5,
    Publishing = 6,
};

class ServerCheck;
struct Amf0Item;

// The connection's callback object.
class MyNCSink : public INetConnectionSink {
public:
    explicit MyNCSink(ServerCheck& check) : check(check) {}
    void onStatus(const char* code, const char* level, const char* description,
                  const char* details) override;
    void onCommand(const char* name, const uint8_t* bytes, size_t length, IRetValue* ret) override;
    INetConnection* connection = nullptr;

private:
    ServerCheck& check;
};

// The callback object of the getActiveInstances call.
class MyResultHandler : public OnResultHandler {
public:
    explicit MyResultHandler(ServerCheck& check) : check(check) {}
    void onResult(const uint8_t* bytes, size_t length) override;
    void onStatus(const char* code, const char* level, const char* description) override;

private:
    ServerCheck& check;
};

// A stream's callback object.
class MyNSSink : public INetStreamSink {
public:
    MyNSSink(ServerCheck& check, INetConnection* connection)
        : check(check), connection(connection) {}
    void onStatus(const char* code, const char* level, const char* description,
                  const char* details) override;
    void onData(const char* name, const uint8_t* bytes, size_t length) override;
    void onMessage(uint32_t timestamp, uint8_t type, const uint8_t* bytes, size_t length) override;

private:
    ServerCheck& check;
    INetConnection* connection;
};

// One connection that the run opened and its test's progress. A record lives until the
// teardown; its state is changed by the connection's callbacks and read by the publishing
// thread.
struct CheckConnection {
    std::atomic<uint8_t> state{Failed};
    // All-applications mode: the application tested (empty on the administration
    // connection), and whether that test has ended; events after its end change nothing.
    std::string application;
    bool admin = false;
    std::atomic<bool> ended{false};
    // The publish was ended and the media were sent (they are sent once per publish);
    // publishing-thread turns left for the server to confirm the end of the publish.
    std::atomic<bool> mediaSent{false};
    std::atomic<int> unpublishWait{0};
    INetConnection* connection = nullptr;
    INetStream* playStream = nullptr;
    INetStream* publishStream = nullptr;
    std::unique_ptr<MyNCSink> connectionSink;
    std::unique_ptr<MyNSSink> playSink;
    std::unique_ptr<MyNSSink> publishSink;
    std::unique_ptr<MyResultHandler> resultHandler;
};

class ServerCheck {
public:
    static constexpr const char* kVersionText = "Version 1.0.0 r15 ";
    // The connect and call arguments are built in buffers of this size.
    static constexpr size_t kArgumentBuffer = 1024;

    // Initialises the fields, parses the options and starts the first test.
    ServerCheck(int argc, const char* const* argv);
    // Releases every connection record and joins the publishing thread.
    ~ServerCheck();
    ServerCheck(const ServerCheck&) = delete;
    ServerCheck& operator=(const ServerCheck&) = delete;

    // The loop: returns when running becomes false, or in the all-applications mode when the
    // instance list is empty.
    void run();
    int getResult() const { return result.load(); }
    // What the option parsing gave (0 or -1): a test that ends while main looks must not
    // read as an option error.
    int optionResult() const { return options; }
    // True after --help, or --version without --host: the process ends with 0.
    bool endsAtOnce() const { return exitAtOnce; }

    // Longest --stagger in seconds: its milliseconds fit the 32-bit field.
    static constexpr int kMaxStaggerSeconds = 2147483;
    // Publishing-thread turns (about a second each) that the server has, after the end of
    // a publish, to confirm it before the stream is closed.
    static constexpr int kUnpublishWaitTurns = 3;

    // The clock of the log lines (tests fix it).
    static double (*clock)();
    // The engine's connection factory and release, and the sleeps of the run (tests put a
    // scripted engine and shorter sleeps in their place).
    static INetConnection* (*connectionFactory)(INetConnectionSink* sink);
    static void (*connectionRelease)(INetConnection* connection);
    static void (*sleeper)(uint32_t ms);

    // Callbacks (engine threads).
    void onConnectionStatus(const char* code, const char* level, const char* description,
                            const char* details, INetConnection* connection);
    void onServerCall(const char* name, const uint8_t* bytes, size_t length, IRetValue* ret);
    void onQueryResult(const uint8_t* bytes, size_t length);
    void onQueryStatus(const char* code, const char* level, const char* description);
    void onStreamStatus(const char* code, const char* level, const char* description,
                        const char* details, INetConnection* connection);
    void onStreamData(const char* name, const uint8_t* bytes, size_t length);
    void onStreamMessage(uint32_t timestamp, uint8_t type, const uint8_t* bytes, size_t length);

    // One event line of the response log.
    void logEvent(const char* event, const char* second);

    // Exposed for the tests.
    std::vector<std::string> pendingAppList();
    static bool isAllDigits(const char* text);
    void readFirstValue(const uint8_t* bytes, size_t length);
    // Publishes an FLV clip held in memory, tag by tag without waits.
    bool publishClip(const uint8_t* bytes, size_t length, INetStream* stream);
    // Publishes an open FLV file paced by its timestamps; false when the file is shorter
    // than its header, cannot be read, or has a tag that cannot be paced within the timeout.
    bool publishFile(FILE* file, INetStream* stream);

private:
    friend struct ServerCheckProbe;

    // Options, run loop and result.
    int parseOptions(int argc, const char* const* argv);
    // Starts the next pending application; with none left and no test running, ends the
    // run with the first failing application's result (0 when every one passed).
    void nextApp();
    // Takes the next pending application and starts its test; false when none is pending.
    bool startNextApp();
    void finishWhenDone();
    // An application's test ended with code (0 passed): counted and logged once.
    void endAppTest(CheckConnection& record, int code, const char* text);
    void appEnded(const std::string& application, int code, const char* text);
    // Gives up every running application test as timed out; how many there were.
    int giveUpRunningTests();
    // The administration connection failed: -3 with the service's words on the console.
    void adminFailed(const char* code, const char* description, const char* details);
    // The first result set ends the run; later ones change nothing.
    void setResult(int code, const char* text);
    uint32_t elapsedMs() const;
    void touch() { lastActivityMs = elapsedMs(); }
    bool isRunning() const { return running.load(); }

    // Response log.
    void writeLogHeader();
    void getDateTime(std::string& date, std::string& time);
    void logRaw(const std::string& text);
    void logLine(const std::string& first, const char* second);

    // Connection tests and the administration query.
    // A record entered with what other threads read of it already set.
    CheckConnection* newCheckConnection(const std::string& application, bool admin);
    // Opens the application connection for app; startTestOf for the application given.
    void startTest();
    bool startTestOf(const std::string& application);
    void startAdminTest();
    void connectApp(INetConnection* connection, const std::string& application);
    void connectAdmin(INetConnection* connection);
    void queryActiveInstances(INetConnection* connection, OnResultHandler* handler);
    void createStreams(INetConnection* connection);
    void allAppsConnectionStatus(CheckConnection& record, const char* code, const char* level,
                                 const char* description, const char* details);
    CheckConnection* findRecord(INetConnection* connection);
    size_t adminArguments(uint8_t* buffer, size_t size);
    void collectApps(int marker, const Amf0Item* value, int depth);
    void addApp(const std::string& text);
    void releaseCheckConnection(CheckConnection* record);

    // Stream tests and publishing.
    void playTest(CheckConnection& record, const char* code, const char* level,
                  const char* description);
    void publishTest(CheckConnection& record, const char* code, const char* level,
                     const char* description);
    static void publishThreadRoutine(void* self);
    void publishLoop();
    void publishPending();
    // A publish whose end the server did not confirm in time: its stream is closed and the
    // recording played back.
    void closeUnconfirmedPublishes();
    void playRecording(CheckConnection& record);
    bool sendPublishData(INetStream* stream);
    // Sleeps ms milliseconds in short steps, ending early once the run stopped.
    void pause(uint32_t ms);

    std::atomic<int> result{0};
    std::atomic<bool> resultFixed{false};
    std::atomic<bool> running{false};
    std::string host;
    std::string port = "1935";
    std::string app;
    std::string playName;
    std::string publishName = "check";
    std::string publishType = "record";
    std::string pubFile;
    std::string adminUser;
    std::string adminPassword;
    std::string adminPort = "1111";
    std::string query;
    std::string logFileName;
    std::string separator = "     ";
    int32_t playStart = 0;
    int32_t playDuration = 1000;
    int32_t publishDuration = -1000;
    std::atomic<CheckMode> mode{CheckMode::Connect};
    // Also the longest wait of the file publisher (publishing thread).
    std::atomic<uint32_t> timeoutMs{10000};
    // Guards connections, pendingApps, app, the test counts and the log file.
    ClientLock lock;
    std::map<INetConnection*, std::unique_ptr<CheckConnection>> connections;
    std::list<std::string> pendingApps;
    // All-applications mode: tests started and not yet ended, and the first failure.
    int runningTests = 0;
    int firstFailure = 0;
    const char* firstFailureText = nullptr;
    double startTime;
    std::atomic<uint32_t> lastActivityMs{0};
    bool allApps = false;
    std::atomic<bool> timingActive{false};
    std::atomic<bool> adminQueryPending{false};
    std::atomic<int32_t> appsPhase{0};
    int32_t parallel = 1;
    int32_t staggerMs = 1000;
    FILE* logFile = nullptr;
    std::atomic<bool> publishRequested{false};
    std::atomic<bool> filePublishing{false};
    ClientThread publishThread;
    // Set by the teardown: no further test starts.
    std::atomic<bool> closing{false};
    bool exitAtOnce = false;
    int options = 0;
};

} // namespace sounder
