// The test peers as programs: admin_client and fake_server_process against the RTMP test
// endpoint and an IPC queue opened here, and the service-control stand-in.

#include "core/XoCommand.h"
#include "core/XoMessage.h"
#include "core/XoString.h"
#include "platform/PlPortTestSupport_test.h"
#include "runtime/XoIpcQueue.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Shared-memory objects of this run are its own (set before any is opened).
const bool shmNamespaceSet = [] {
    ::setenv("ZYM_SHM_NAMESPACE", ("testpeers" + std::to_string(::getpid())).c_str(), 1);
    // The value itself is not used; initializing the constant is what runs setenv before the
    // tests. Child copies the environment, so the started programs share this namespace, and the
    // pid in it keeps parallel runs apart.
    return true;
}();

// A program with pipes on stdin and stdout; killed and reaped when still running at the end.
class Child {
public:
    // args[0] has to be a path, because execve does not search PATH. Entries of env have the form
    // NAME=value and take the place of inherited ones with the same name.
    Child(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        // Everything the child needs is made before the fork.
        std::vector<std::string> environment = env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            // The name keeps its '=', so that an inherited ZYM_CONTROL_EXIT= is not taken as
            // replaced by a given ZYM_CONTROL_EXIT_IS_ACTIVE=3.
            const std::string name = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const std::string& given : env)
                replaced = replaced || given.compare(0, name.size(), name) == 0;
            if (!replaced) environment.push_back(entry);
        }
        // These hold pointers into the strings of environment and arguments, so neither vector may
        // change between here and execve.
        std::vector<char*> envp, argv;
        for (std::string& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> arguments = args;
        for (std::string& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int in[2], out[2];
        // Close-on-exec keeps these pipe ends out of programs started later. A second child
        // holding the write end of this stdin would keep closeStdin() from giving the first one
        // its end of file. The copies that dup2 makes at 0 and 1 do not carry the flag.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        pid = ::fork();
        // The test process may have other threads, so the child makes only system calls here and
        // allocates nothing. When execve fails, wait() reports 127.
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The parent has closed its copies of the child's ends; with the write end of out still
        // open here, reading output would never reach the end of file.
        input = in[1];
        output = out[0];
    }
    ~Child() {
        closeStdin();
        // A status of 0 or more means wait() has already reaped the child. Its pid may then belong
        // to another process, so no signal is sent.
        if (pid > 0 && status < 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (output >= 0) ::close(output);
    }

    void write(const std::string& line) {
        const std::string text = line + "\n";
        EXPECT_EQ(::write(input, text.data(), text.size()), ssize_t(text.size()));
    }
    void closeStdin() {
        // Resetting the descriptor makes a second call harmless; the destructor calls this again
        // after a test did.
        if (input >= 0) ::close(input);
        input = -1;
    }

    // The next line that holds every one of the texts, within ms; empty when none came.
    std::string lineWith(const std::vector<std::string>& texts, int ms = 10000) {
        // The search consumes what it reads: lines that do not match leave the buffer too. Tests
        // therefore have to ask for lines in the order in which the program prints them.
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            size_t newline;
            while ((newline = buffer.find('\n')) != std::string::npos) {
                std::string line = buffer.substr(0, newline);
                buffer.erase(0, newline + 1);
                // Kept before the comparison, so allOutput() returns matched and skipped lines
                // alike.
                lines.push_back(line);
                bool all = true;
                for (const std::string& t : texts)
                    all = all && line.find(t) != std::string::npos;
                if (all) return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            pollfd p{output, POLLIN, 0};
            // The check of left comes first because poll takes a negative timeout as waiting
            // without end.
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return {};
            char chunk[4096];
            const ssize_t n = ::read(output, chunk, sizeof chunk);
            // At the end of the output a last piece without a newline stays in buffer, where
            // allOutput() picks it up.
            if (n <= 0) return {};
            buffer.append(chunk, static_cast<size_t>(n));
        }
    }
    // Every line read so far, and what follows until the program ends (within ms).
    std::string allOutput(int ms = 10000) {
        // A text that the programs are not expected to print, so the call reads on until the
        // output ends or the time is up.
        lineWith({"\x01never"}, ms);
        std::string all;
        for (const std::string& l : lines)
            all += l + "\n";
        return all + buffer;
    }

    // Exit code, 128 + signal for a signal, -1 when it did not end within ms.
    int wait(int ms = 20000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        // Polls every 10 ms instead of blocking, which keeps the limit. The result stays in
        // status, so a later call returns it at once. A child ended by signal 6 gives 134.
        while (status < 0 && Clock::now() < deadline) {
            int s = 0;
            if (::waitpid(pid, &s, WNOHANG) == pid)
                status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status;
    }

    // Public because tests address IPC messages and signals to the process by it.
    pid_t pid = -1;

private:
    int input = -1;
    int output = -1;
    // Exit code as wait() returns it, or -1 as long as the child has not been reaped.
    int status = -1;
    std::string buffer;
    std::vector<std::string> lines;
};

// A scratch folder per test.
class TestPeers : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The pid and the test name keep runs in parallel apart; removing the folder first clears
        // what an earlier run with the same pid may have left.
        dir = fs::temp_directory_path() /
              ("testpeers_" + std::to_string(::getpid()) + "_" + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Starts the RTMP test endpoint with its log in a file; its port.
    int startServer(std::vector<std::string> args) {
        args.insert(args.begin(), {ZYM_RTMP_TEST_SERVER, "--json", "--timeout", "60", "--log",
                                   (dir / "server.log").string()});
        // Assigning a new Child destroys the one before it, which kills an endpoint that is still
        // running.
        server = std::make_unique<Child>(args);
        // Waiting for this line means that the endpoint has its port before a client is started.
        // The port is what follows the last colon; without the line the result is 0.
        const std::string line = server->lineWith({"listening on 127.0.0.1:"});
        EXPECT_FALSE(line.empty());
        return line.empty() ? 0 : std::atoi(line.substr(line.rfind(':') + 1).c_str());
    }
    // The endpoint's log once it holds every one of the texts on one line (empty after 10 s).
    std::string serverLogLine(const std::vector<std::string>& texts) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        // Reads the file from the start on each round, every 20 ms, and consumes nothing. Unlike
        // with lineWith(), the order of the calls does not matter, but a line from earlier in the
        // same file matches as well.
        while (Clock::now() < deadline) {
            std::ifstream in(dir / "server.log");
            std::string line;
            while (std::getline(in, line)) {
                bool all = true;
                for (const std::string& t : texts)
                    all = all && line.find(t) != std::string::npos;
                if (all) return line;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return {};
    }
    // Takes the log as it is now, without waiting, so the tests call it after the endpoint has
    // ended and its log is complete.
    std::string serverLog() {
        std::ifstream in(dir / "server.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    fs::path dir;
    std::unique_ptr<Child> server;
};

TEST_F(TestPeers, AdminClientConnectsCallsAndPlays) {
    const int port = startServer({"--connections", "1"});
    // The connect takes transaction id 1, ping 2 and createStream 3, while play is sent with 0.
    // The blank and the quote in the password test the escaping on the way into the log.
    Child client({ZYM_ADMIN_CLIENT, "--port", std::to_string(port), "--user", "bob", "--password",
                  "p w\"d", "--step", "call ping 5 \"x\" k=v", "--step", "createStream", "--step",
                  "play /logs/system", "--step", "waitfor NetStream.Play.Start", "--step",
                  "close"});
    // The output is read only after the exit, so it has to fit into the pipe; a client that filled
    // it would block until the wait gives up.
    EXPECT_EQ(client.wait(), 0);
    const std::string out = client.allOutput();
    EXPECT_NE(out.find(R"({"cmd":"_result","txn":1,"stream":0,"type":20,)"), std::string::npos)
        << out;
    EXPECT_NE(out.find(R"("code":"NetConnection.Connect.Success")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"({"cmd":"_result","txn":2,"stream":0,"type":20,"object":null,)"
                       R"("args":[{"name":"ping","answer":42}]})"),
              std::string::npos)
        << out;
    // The result 1 of createStream becomes the client's stream, which is why the status below and
    // the play in the log carry stream 1.
    EXPECT_NE(out.find(R"({"cmd":"_result","txn":3,"stream":0,"type":20,"object":null,)"
                       R"("args":[1]})"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(R"({"cmd":"onStatus","txn":0,"stream":1,)"), std::string::npos) << out;

    EXPECT_EQ(server->wait(), 0);
    const std::string log = serverLog();
    EXPECT_NE(log.find(R"("tcUrl":"rtmp://127.0.0.1:)" + std::to_string(port) + R"(/admin")"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(R"("args":["bob","p w\"d"]})"), std::string::npos) << log;
    EXPECT_NE(log.find(R"({"cmd":"ping","txn":2,"stream":0,"type":20,"object":null,)"
                       R"("args":[5,"x",{"k":"v"}]})"),
              std::string::npos)
        << log;
    // The step named only the stream; the client added the start value -1 itself.
    EXPECT_NE(log.find(R"({"cmd":"play","txn":0,"stream":1,"type":20,"object":null,)"
                       R"("args":["/logs/system",-1]})"),
              std::string::npos)
        << log;
}

TEST_F(TestPeers, AdminClientExitCodes) {
    // A reserved port that nobody listens on; a listener that closes every connection at once.
    const int closedPort = porttest::reservePort();
    // Bound to port 0, so the system picks a free port, which getsockname reads back.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int closingPort = ntohs(address.sin_port);
    // Takes one connection and closes it at once. The limit of 20 s on poll lets the join below
    // return even when the client never connects.
    std::thread closer([listener] {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 20000) == 1) ::close(::accept(listener, nullptr, nullptr));
    });

    Child refused({ZYM_ADMIN_CLIENT, "--port", std::to_string(closedPort), "--step", "close"});
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_NE(refused.allOutput().find(R"({"event":"connect-failed")"), std::string::npos);
    Child closed({ZYM_ADMIN_CLIENT, "--port", std::to_string(closingPort), "--step", "close"});
    EXPECT_EQ(closed.wait(), 1);
    // Here the TCP connect succeeds and the failure comes one stage later, yet the exit code is
    // the same 1.
    EXPECT_NE(closed.allOutput().find("handshake"), std::string::npos);
    // The thread uses the listener's descriptor, so it has to end before that is closed.
    closer.join();
    ::close(listener);

    // Steps read from stdin; a message that never comes is a timeout.
    const int port = startServer({"--connections", "1"});
    // Without --step and --script the client takes its steps from stdin.
    Child waiting({ZYM_ADMIN_CLIENT, "--port", std::to_string(port)});
    waiting.write("call getServerStats");
    EXPECT_NE(waiting.lineWith({R"("txn":2)", R"("name":"getServerStats")"}), "");
    waiting.write("waitfor neverSent 300");
    EXPECT_NE(waiting.lineWith({R"({"event":"timeout","detail":"waitfor neverSent 300"})"}), "");
    // Its stdin is still open at this point: the timed-out step alone ends the client, with code
    // 2.
    EXPECT_EQ(waiting.wait(), 2);
}

TEST_F(TestPeers, FakeServerProcessAnswersByScriptAndPushes) {
    // The endpoint sends three commands, which get the transaction ids 1, 2 and 3 in this order;
    // the checks below tell the answers apart by them.
    const int port = startServer(
        {"--connections", "1", "--send",
         R"(getServerStats --object={"auser":"bob","apswd":"pw","level":"server","reqid":17})",
         "--send", "getApps --object={reqid:18} [1,2]", "--send",
         "gc --object={reqid:19,level:\"vhost\"}"});
    const fs::path script = dir / "rules";
    // GETAPPS has to match getApps regardless of case, or the last rule would answer that command.
    // gc has no rule of its own and falls to "*".
    std::ofstream(script) << "# per command\n"
                             "getServerStats reply --delay=150 code=ok data={\"cpus\":4}\n"
                             "GETAPPS ignore\n"
                             "* reply --name=onResult --object={\"extra\":true} [\"a\"]\n";
    // The inner quotes make the pid a JSON string: the connect is expected to carry "4711", while
    // the ready line and the replies carry the number 4711.
    Child fake({ZYM_FAKE_SERVER_PROCESS, "--port", std::to_string(port), "--pid", "\"4711\"",
                "--scope", "_defaultRoot_:_defaultVHost_:live:room1:", "--script",
                script.string()});
    EXPECT_NE(fake.lineWith({R"({"ready":true,"pid":4711,)", R"("connected":true)"}), "");
    // The forwarded commands as the process sees them.
    EXPECT_NE(
        fake.lineWith({R"({"cmd":"getServerStats","txn":1,)",
                       R"("object":{"auser":"bob","apswd":"pw","level":"server","reqid":17})"}),
        "");
    EXPECT_NE(fake.lineWith({R"({"cmd":"gc","txn":3,)", R"("level":"vhost")"}), "");
    // Two forms of onLog: a level followed by free text, which becomes an object for the stream
    // /logs/system, and a JSON object, which is sent as given.
    fake.write("onLog warning disk \"almost\" full");
    fake.write("onLog {\"stream\":\"/logs/access\",\"n\":1}");
    // The short form live/room1 is expanded with the default root and virtual host to a full URI;
    // the rtmps URL on the next line already has a scheme and stays unchanged.
    fake.write("onAppLoad live/room1 /srv/apps/live");
    fake.write("onAppUnload rtmps://a/b/c/d/e");
    EXPECT_NE(fake.lineWith({R"({"sent":"onAppUnload"})"}), "");

    // This transaction id 1 is the process's own count, separate from the id 1 that the endpoint
    // gave getServerStats.
    EXPECT_NE(serverLogLine({R"(received {"cmd":"connect","txn":1,)",
                             R"("object":{"scope":"_defaultRoot_:_defaultVHost_:live:room1:",)"
                             R"("pid":"4711"})"}),
              "");
    // Each reply carries the request's transaction id and reqid and the process's pid.
    EXPECT_NE(serverLogLine({R"({"cmd":"_result","txn":1,"stream":0,"type":20,)"
                             R"("object":{"reqid":17,"pid":4711},)"
                             R"("args":[{"code":"ok","data":{"cpus":4}}]})"}),
              "");
    // The object given in the rule is merged with reqid and pid instead of replacing them. The
    // array is a single argument, hence the double brackets.
    EXPECT_NE(serverLogLine({R"({"cmd":"onResult","txn":3,"stream":0,"type":20,)"
                             R"("object":{"reqid":19,"pid":4711,"extra":true},"args":[["a"]]})"}),
              "");
    EXPECT_NE(serverLogLine({R"("object":{"stream":"/logs/system","level":"warning",)"
                             R"("text":"disk \"almost\" full"})"}),
              "");
    EXPECT_NE(serverLogLine(
                  {R"({"cmd":"onLog","txn":0,)", R"("object":{"stream":"/logs/access","n":1})"}),
              "");
    EXPECT_NE(
        serverLogLine({R"({"cmd":"onAppLoad","txn":0,"stream":0,"type":20,)"
                       R"("object":{"appuri":"rtmp://_defaultRoot_/_defaultVHost_/live/room1",)"
                       R"("appdir":"/srv/apps/live"})"}),
        "");
    EXPECT_NE(serverLogLine({R"("object":{"appuri":"rtmps://a/b/c/d/e"})"}), "");
    // The end of stdin is what makes the process finish with code 0.
    fake.closeStdin();
    EXPECT_EQ(fake.wait(), 0);
    EXPECT_EQ(server->wait(), 0);
    // getApps was ignored: no answer under its transaction id.
    EXPECT_EQ(serverLog().find(R"("txn":2,)"), std::string::npos) << serverLog();
}

TEST_F(TestPeers, FakeServerProcessActions) {
    // An answer normally repeats the request's reqid 5; --reqid=0 and --pid=12 override both
    // values, and --no-object sends null instead. A crash is seen as 128 plus the signal number,
    // so 134 where SIGABRT is 6.
    const struct {
        const char* rule;
        int exitCode;
        const char* output;    // a line of the process
        const char* serverLog; // a line of the endpoint
    } cases[] = {
        {"ping crash", 128 + SIGABRT, R"({"event":"crash"})", "closed by peer"},
        {"ping disconnect --delay=50", 0, R"({"event":"disconnected"})", "closed by peer"},
        {"ping reply --no-object --name=_error x=1", 0, R"({"sent":"_error"})",
         R"({"cmd":"_error","txn":1,"stream":0,"type":20,"object":null,"args":[{"x":1}]})"},
        {"ping reply --reqid=0 --pid=12", 0, R"({"sent":"_result"})",
         R"("object":{"reqid":0,"pid":12},"args":[]})"},
    };
    for (const auto& c : cases) {
        const int port = startServer({"--connections", "1", "--send", "ping --object={reqid:5}"});
        Child fake({ZYM_FAKE_SERVER_PROCESS, "--port", std::to_string(port), "--on", c.rule});
        EXPECT_NE(fake.lineWith({c.output}), "") << c.rule;
        EXPECT_NE(serverLogLine({c.serverLog}), "") << c.rule;
        // After a disconnect or a reply the process keeps running until its stdin ends; the
        // crashed one is already gone.
        fake.closeStdin();
        EXPECT_EQ(fake.wait(), c.exitCode) << c.rule;
        EXPECT_EQ(server->wait(), 0);
        if (c.exitCode != 0) {
            EXPECT_EQ(serverLog().find("_result"), std::string::npos) << c.rule;
        }
        // Two successive rules wait for "closed by peer". With the old log in place,
        // serverLogLine() could find the line of the round before.
        fs::remove(dir / "server.log");
    }
}

// The test's own registration on the service's queue: keeps what it receives.
class TestQueue : public XoIpcQueue {
public:
    TestQueue()
        : XoIpcQueue(XoString(u"__MAV__"), 100 * 1024, 100, 4, XoString(u"Admin"), -1, nullptr, 0,
                     0) {}
    // Detaches while the object is still a TestQueue; once this destructor is done, a virtual call
    // no longer reaches the onMessage below.
    ~TestQueue() override { detach(); }
    // Messages to the test itself are dropped; what counts here is the process's output and the
    // registrations in the queue.
    void onMessage(int32_t, int32_t, int32_t, const void*, uint32_t) override {}
};

TEST_F(TestPeers, FakeServerProcessReceivesIpcMessagesAndReconnectsOn103) {
    TestQueue queue;
    // The queue is up before the process starts, whose ready line has to say that it registered.
    // Both use the same shared-memory namespace, which the child gets through its environment.
    ASSERT_TRUE(queue.start());
    // Two connections, because the process connects a second time after message 103.
    const int port = startServer({"--connections", "2"});
    Child fake({ZYM_FAKE_SERVER_PROCESS, "--port", std::to_string(port), "--role", "2", "--name",
                "Core", "--ipc-value", "1", "--reconnect"});
    EXPECT_NE(fake.lineWith({R"("connected":true)", R"("registered":true})"}), "");
    EXPECT_EQ(queue.getProcessState(fake.pid), 1);
    EXPECT_EQ(queue.getProcessName(fake.pid), XoString(u"Core"));
    std::list<int32_t> byRoleValue;
    // Looks the process up by the pair given on its command line, --role 2 and --ipc-value 1; one
    // pid is expected.
    EXPECT_EQ(queue.getPidsByRoleValue(2, 1, byRoleValue), 1);

    const std::string from = std::to_string(queue.getPid());
    // Addressed by role and without a payload, so the process reports size 0 and this test's pid
    // as the sender.
    queue.sendToRole(2, 111, 0, nullptr, 0);
    EXPECT_NE(fake.lineWith({R"({"ipc":111,"value":0,"from":)" + from + R"(,"size":0})"}), "");
    // The payload is an encoded data message without its header. The process decodes it and prints
    // the name and the arguments as one list under "amf".
    XoCommand stop;
    stop.setName("StopCore");
    stop.addArg(XoAmfValue(4711));
    XoMessagePtr body = stop.toDataMessage();
    EXPECT_TRUE(queue.sendToPid(fake.pid, 110, 3, body->getPayloadData(), body->getLength()));
    // Two fragments rather than the whole line, which leaves the size between them open.
    EXPECT_NE(fake.lineWith(
                  {R"({"ipc":110,"value":3,"from":)" + from + ",", R"("amf":["StopCore",4711]})"}),
              "");

    // Dropped by the process itself, then asked back by message 103.
    fake.write("disconnect");
    EXPECT_NE(fake.lineWith({R"({"event":"disconnected"})"}), "");
    // The message has no payload; its number alone asks for the new connection, and --reconnect
    // was given at the start.
    EXPECT_TRUE(queue.sendToPid(fake.pid, 103, 0, nullptr, 0));
    EXPECT_NE(fake.lineWith({R"({"ipc":103,)"}), "");
    EXPECT_NE(fake.lineWith({R"({"event":"reconnected"})"}), "");
    // The endpoint's own log confirms a second TCP connection, not just the event that the process
    // printed.
    EXPECT_NE(serverLogLine({"accepted connection 2"}), "");

    // SIGTERM ends it cleanly: the registration is gone.
    ::kill(fake.pid, SIGTERM);
    // Code 0 rather than 143 (128 + 15) shows that the process handled SIGTERM and left by a
    // normal exit, which gives it the chance to remove its registration.
    EXPECT_EQ(fake.wait(), 0);
    EXPECT_EQ(queue.getProcessState(fake.pid), 0);
}

TEST_F(TestPeers, ServiceControlStubRecordsAndExits) {
    const std::string record = (dir / "calls").string();
    // A variable named after the command wins over the general ZYM_CONTROL_EXIT: enable returns 0
    // although the general value is 1. One for another command has no effect, so stop returns 5
    // and not 3. In the name, is-active becomes IS_ACTIVE.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int exitCode;
    } cases[] = {
        {{"daemon-reload"}, {}, 0},
        {{"is-active", "--quiet", "ZymAdmin"}, {"ZYM_CONTROL_EXIT_IS_ACTIVE=3"}, 3},
        {{"stop", "ZymAdmin"}, {"ZYM_CONTROL_EXIT=5", "ZYM_CONTROL_EXIT_IS_ACTIVE=3"}, 5},
        {{"enable", "a b"}, {"ZYM_CONTROL_EXIT=1", "ZYM_CONTROL_EXIT_ENABLE=0"}, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{ZYM_SERVICE_CONTROL_STUB};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<std::string> env = c.env;
        // The four runs share one record file, so the stub has to append to it.
        env.push_back("ZYM_CONTROL_RECORD=" + record);
        Child stub(args, env);
        // Each run is waited for before the next one starts, which fixes the order of the recorded
        // lines.
        EXPECT_EQ(stub.wait(), c.exitCode) << c.args[0];
    }
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    // Arguments are joined by single blanks without quoting, so "a b" looks like two words in the
    // record.
    EXPECT_EQ(text.str(), "daemon-reload\nis-active --quiet ZymAdmin\nstop ZymAdmin\nenable a b\n");
}

} // namespace
